// The D-Bus front-end: the timer's four operations as methods of
// "quorvel.Dozewick.Controller" at "/quorvel/Dozewick" under the well-known
// name "quorvel.Dozewick", the timer's events as signals, and the object's
// exact introspection document.
//
// Everything runs on the daemon's loop: Register from the loop thread (GDBus
// then dispatches the methods there), each call is handed to the engine's
// Submit (a call that arrives during a firing is answered when the firing
// ends, in arrival order), and the signals are emitted in the order the engine
// produced its events, after the reply of the call that caused them.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "app/controller.h"
#include "app/errors.h"
#include "app/timer_operations.h"
#include "base/log.h"
#include "base/time.h"
#include "bus/connection.h"
#include "timer/timer.h"
#include "wire/names.h"

namespace hushmere::bus {
class ExportedObject;
class MethodCall;
}  // namespace hushmere::bus

namespace hushmere::app {

inline constexpr const char* kDBusBusName = wire::kBusName;
inline constexpr const char* kDBusObjectPath = wire::kObjectPath;
inline constexpr const char* kDBusInterface = wire::kInterface;
// Do not queue: fail at once when another connection owns the name.
inline constexpr uint32_t kDBusNameFlags = 4;

// The document served by Introspect at the object path. Made once; it never
// changes.
const std::string& DBusIntrospectionDocument();

class DBusSignalOutbox;

class DBusController : public Controller<OptionalDBusError>, public std::enable_shared_from_this<DBusController> {
 public:
  DBusController(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer, base::Clock now);
  // Withdraws the objects; destroy on the loop thread.
  ~DBusController() override;

  OptionalDBusError CancelTimer() override;
  // Removes the registered callbacks and logs "D-Bus controller closed". The
  // name and the objects stay until the connection is closed; a second Close
  // removes (to no effect) and logs again.
  base::Error Close() override;
  OptionalDBusError CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) override;
  base::Result<dto::DBusTimerConfig, OptionalDBusError> GetTimer() override;
  base::Result<bool, OptionalDBusError> HasTimer() override;
  // The connection is the first argument that holds a non-null
  // bus::Connection (std::shared_ptr<GDBusConnection>); anything else,
  // including a null connection, is skipped. Exports the controller and its
  // introspection object, requests the name, then registers the callbacks.
  // Call it on the loop thread: the methods are dispatched on the context
  // that is thread-default there.
  base::Error Register(const std::vector<std::any>& arguments) override;

  // Hooks that emit the matching signal on connection, at once or, while
  // this controller is answering a call, right after its reply.
  std::shared_ptr<timer::Callbacks> createCallbacks(const bus::Connection& connection);

 private:
  // Hands one bus call to the engine; it is served now or when the firing in
  // progress has ended.
  void dispatch(bus::MethodCall call);
  // Runs the call's operation and answers it, then lets out the signals the
  // operation caused.
  void serve(bus::MethodCall& call);

  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<timer::Timer> timer_;
  // Set by Register once the name is owned; Register and Close run on the
  // loop thread only, like everything else here, so no lock is needed.
  std::shared_ptr<timer::Callbacks> callbacks_;
  base::Clock now_;
  TimerOperations operations_;
  // Shared with the hooks in the engine, which may outlive the controller.
  std::shared_ptr<DBusSignalOutbox> outbox_;

  // Kept for the life of the controller; the objects go away with the
  // connection, or with the controller when that is dropped first.
  std::unique_ptr<bus::ExportedObject> controllerObject_;
  std::unique_ptr<bus::ExportedObject> introspectionObject_;
};

// Builds the front-end on the engine; starts nothing.
std::shared_ptr<Controller<OptionalDBusError>> NewDBusController(std::shared_ptr<base::Logger> logger,
                                                                 std::shared_ptr<timer::Timer> timer,
                                                                 base::Clock now = base::SystemNow);

}  // namespace hushmere::app
