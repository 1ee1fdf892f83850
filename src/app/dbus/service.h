// The D-Bus front-end: the timer's four operations as methods of
// "quorvel.Dozewick.Controller" at "/quorvel/Dozewick" under the well-known
// name "quorvel.Dozewick", the timer's events as signals, and the object's
// exact introspection document.
//
// Every call to the object, and to any other path of ours, is answered here,
// so the replies (the standard errors included) are exactly ours whatever
// the bus library would say; sd-bus answers org.freedesktop.DBus.Peer
// itself. Each call goes through the operations' Submit: one that arrives
// during a firing is answered when the firing ends, in arrival order, and the
// signals a call causes go out after its reply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/errors.h"
#include "app/operations.h"
#include "base/error.h"
#include "base/log.h"
#include "bus/connection.h"
#include "bus/object.h"
#include "wire/names.h"

namespace hushmere::app {

inline constexpr const char* kDBusBusName = wire::kBusName;
inline constexpr const char* kDBusObjectPath = wire::kObjectPath;
inline constexpr const char* kDBusInterface = wire::kInterface;
// Do not queue: fail at once when another connection owns the name.
inline constexpr uint32_t kDBusNameFlags = 4;

// The document served by Introspect at the object path. Made once; it never
// changes.
const std::string& DBusIntrospectionDocument();

class DBusService : public std::enable_shared_from_this<DBusService> {
 public:
  // operations carry the D-Bus words (kDBusWords).
  DBusService(std::shared_ptr<base::Logger> logger, std::shared_ptr<Operations> operations);
  ~DBusService();
  DBusService(const DBusService&) = delete;
  DBusService& operator=(const DBusService&) = delete;

  // Exports the object (and the answers for every other path), requests the
  // name (waiting for the bus: start-up only), then lets the engine's events
  // out as signals.
  base::Error Register(const bus::ConnectionPtr& connection);
  // Lets no more events out as signals and logs "D-Bus controller closed"
  // (again on a second call). The name and the objects stay until the
  // connection is closed; calls are still answered.
  base::Error Close();

 private:
  void dispatch(bus::MethodCall call);
  void serve(bus::MethodCall& call);
  void emit(Event event) noexcept;

  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<Operations> operations_;
  bus::ConnectionPtr connection_;
  std::optional<uint64_t> subscription_;
  bool registered_ = false;  // the name is ours: Close logs
  bus::ObjectSlot object_;
  // Every other path: the fallback, and the paths on the way to the object,
  // which the bus library would otherwise answer itself.
  std::vector<bus::ObjectSlot> elsewhere_;
};

// Builds the front-end; starts nothing.
std::shared_ptr<DBusService> NewDBusService(std::shared_ptr<base::Logger> logger,
                                            std::shared_ptr<Operations> operations);

}  // namespace hushmere::app
