// The socket front-end: serves the line protocol on a listening Unix socket,
// one task per connection, and pushes the timer's events to every client.
//
// Locks: mu_ (the controller lock) guards listener_, closed_, conns_ and
// callbacks_; it may be held while the engine lock is taken (Close), never the
// other way round, and never while a client is written to. Each client has a
// write lock held for one JSON line. Tasks hold the controller by shared
// ownership, so they may outlive Close and the hook's own reference.
#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller.h"
#include "app/json.h"
#include "app/timer_operations.h"
#include "app/types.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "base/time.h"
#include "daemon/socket_file.h"
#include "timer/timer.h"

namespace hushmere::app {

// A write that cannot complete in this time fails for good and the client's
// connection is shut down: a client that stops reading holds nobody up longer.
inline constexpr base::Duration kSocketWriteTimeout = std::chrono::seconds(5);

struct SocketControllerOptions {
  base::Clock now = base::SystemNow;
  base::Duration writeTimeout = kSocketWriteTimeout;
};

class SocketController : public Controller<base::Error>, public std::enable_shared_from_this<SocketController> {
 public:
  // Use NewSocketController.
  SocketController(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
                   SocketControllerOptions options);

  base::Error CancelTimer() override;
  base::Error Close() override;
  base::Error CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) override;
  base::Result<dto::DBusTimerConfig, base::Error> GetTimer() override;
  base::Result<bool, base::Error> HasTimer() override;
  // Takes the first std::shared_ptr<daemon::Listener> among arguments.
  base::Error Register(const std::vector<std::any>& arguments) override;

  // Returns once the accept task and every connection task have ended.
  void Wait();

  // The number of connections being served, for tests and diagnostics.
  size_t ClientCount();

 private:
  // One accepted connection.
  struct Client {
    std::shared_ptr<daemon::Conn> conn;
    std::mutex mu;        // the write lock: held for one line
    base::Error writeErr;  // guarded by mu; once set, every write fails with it
  };

  void accept(std::shared_ptr<daemon::Listener> listener);
  void handle(const std::shared_ptr<Client>& client);
  void removeConn(const std::shared_ptr<Client>& client);
  // Writes one encoded JSON line (EncodeJsonLine) with one write call.
  base::Error write(Client& client, std::string_view line);
  void broadcastEvent(const std::string& name);
  bool admit(daemon::Conn& conn);

  const std::shared_ptr<base::Logger> logger_;
  const std::shared_ptr<timer::Timer> timer_;
  TimerOperations ops_;
  const base::Duration writeTimeout_;

  std::mutex mu_;
  std::shared_ptr<daemon::Listener> listener_;    // guarded by mu_
  std::shared_ptr<timer::Callbacks> callbacks_;   // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
  std::set<std::shared_ptr<Client>> conns_;       // guarded by mu_
  base::WaitGroup wg_;  // the accept task and the connection tasks
};

// Builds the front-end; starts nothing.
std::shared_ptr<SocketController> NewSocketController(std::shared_ptr<base::Logger> logger,
                                                      std::shared_ptr<timer::Timer> timer,
                                                      SocketControllerOptions options = {});

}  // namespace hushmere::app
