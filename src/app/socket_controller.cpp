/*
 * Serves timer commands over a stream socket, one task per connection: Register starts a task that
 * accepts connections, admits only root or the daemon's own user, and starts a handle task for
 * each admitted one. Each handle task reads lines, answers each one through handleCommand, and
 * writes the answer back. Timer events come in through callbacks registered with the timer and are
 * written to every open connection. All connection tasks and the accept task are counted in wg_,
 * so Wait returns only when they have all ended. mu_ guards conns_, closed_ and callbacks_, and
 * each client's own mutex keeps its responses and events from interleaving.
 */
#include "app/socket_controller.h"

#include <unistd.h>

#include "app/socket_protocol.h"

namespace hushmere::app {

SocketController::SocketController(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
                                   SocketControllerOptions options)
    : logger_(std::move(logger)),
      timer_(std::move(timer)),
      ops_(logger_, timer_, std::move(options.now), kSocketWords),
      writeTimeout_(options.writeTimeout) {}

std::shared_ptr<SocketController> NewSocketController(std::shared_ptr<base::Logger> logger,
                                                      std::shared_ptr<timer::Timer> timer,
                                                      SocketControllerOptions options) {
  return std::make_shared<SocketController>(std::move(logger), std::move(timer), std::move(options));
}

base::Error SocketController::CancelTimer() { return ops_.CancelTimer(); }

base::Error SocketController::CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) {
  return ops_.CreateTimer(fireInSeconds, waitForTrackFinish, maxWaitSeconds);
}

// Neither query can fail: the error half is always empty.
base::Result<dto::DBusTimerConfig, base::Error> SocketController::GetTimer() { return {ops_.GetTimer(), {}}; }

base::Result<bool, base::Error> SocketController::HasTimer() { return {ops_.HasTimer(), {}}; }

// The first non-null listener among the arguments is used, and any others are ignored. Calling
// this again replaces the earlier callbacks on the timer and clears closed_.
base::Error SocketController::Register(const std::vector<std::any>& arguments) {
  std::shared_ptr<daemon::Listener> listener;
  for (const std::any& a : arguments) {
    if (const auto* l = std::any_cast<std::shared_ptr<daemon::Listener>>(&a); l && *l) {
      listener = *l;
      break;
    }
  }
  if (!listener) return base::Error::New("you must pass socket listener as one of the arguments");

  // The hooks hold the controller weakly: the engine's record must not keep
  // a dropped front-end alive.
  std::weak_ptr<SocketController> weak = weak_from_this();
  // Each hook runs broadcastEvent on a task of its own, so the timer's callback returns without
  // writing to any client.
  auto hook = [weak](const char* event) {
    return [weak, event] {
      if (std::shared_ptr<SocketController> self = weak.lock()) {
        base::Go([self, event] { self->broadcastEvent(event); });
      }
    };
  };
  auto callbacks = std::make_shared<timer::Callbacks>();
  callbacks->OnFired = hook(kEventTimerFired);
  callbacks->OnTimerRemoved = hook(kEventTimerRemoved);
  callbacks->OnConfigured = hook(kEventTimerConfigured);

  {
    std::lock_guard lock(mu_);
    listener_ = listener;
    closed_ = false;
    if (timer_) {
      if (callbacks_) timer_->RemoveCallbacks(callbacks_);
      timer_->AddCallbacks(callbacks);
    }
    callbacks_ = callbacks;
  }

  // Counted before the task starts, so a Wait that begins now cannot return before accept ends.
  wg_.Add();
  std::shared_ptr<SocketController> self = shared_from_this();
  base::Go([self, listener] { self->accept(listener); });
  logger_->Info("Socket controller registered");
  return {};
}

bool SocketController::admit(daemon::Conn& conn) {
  // Only this daemon's own user (or root) may drive it: the directory mode
  // does not protect a path chosen by the environment.
  auto [uid, err] = conn.PeerUid();
  if (err) {
    logger_->Warn("Rejected socket connection", {{"error", err}});
    return false;
  }
  // For example, with the daemon running as uid 1000, a peer with uid 1000 or 0 is admitted, and a
  // peer with uid 1001 is refused and its uid is logged.
  if (uid != 0 && uid != ::getuid()) {
    logger_->Warn("Rejected socket connection", {{"uid", static_cast<int64_t>(uid)}});
    return false;
  }
  return true;
}

// Runs until Accept fails. Close does not close the listener, so after Close this loop keeps
// closing every connection it admits until the listener is closed elsewhere.
void SocketController::accept(std::shared_ptr<daemon::Listener> listener) {
  for (;;) {
    auto [conn, err] = listener->Accept();
    if (err) {
      if (!base::Is(err, daemon::ErrClosed)) {
        std::lock_guard lock(mu_);
        if (!closed_) logger_->Error("Failed accepting socket connection", {{"error", err}});
      }
      break;
    }
    if (!admit(*conn)) {
      (void)conn->Close();
      continue;
    }
    auto client = std::make_shared<Client>();
    client->conn = conn;
    {
      std::lock_guard lock(mu_);
      // Checked after admit, which runs without the lock, so a connection accepted during Close is
      // not added to a set that Close has already walked.
      if (closed_) {
        (void)conn->Close();
        continue;
      }
      conns_.insert(client);
    }
    wg_.Add();
    std::shared_ptr<SocketController> self = shared_from_this();
    base::Go([self, client] { self->handle(client); });
  }
  wg_.Done();
}

void SocketController::handle(const std::shared_ptr<Client>& client) {
  std::shared_ptr<daemon::Conn> conn = client->conn;
  LineReader reader([conn](char* buf, size_t size) { return conn->Read(buf, size); });
  for (;;) {
    auto [line, err] = reader.ReadLine();
    if (err) {
      // End of input and a connection closed by Close or write end the task quietly; any other
      // read failure is logged.
      if (!base::Is(err, ErrEndOfStream) && !base::Is(err, daemon::ErrClosed)) {
        logger_->Warn("Failed reading socket command", {{"error", err}});
      }
      break;
    }
    SocketResponse response = handleCommand(*this, *logger_, line);
    // A failed write ends this client's task, because the connection cannot carry any more
    // answers.
    if (base::Error werr = write(*client, EncodeJsonLine(ToJson(response)))) {
      logger_->Warn("Failed writing socket response", {{"error", werr}});
      break;
    }
  }
  removeConn(client);
  wg_.Done();
}

void SocketController::removeConn(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mu_);
  conns_.erase(client);
  (void)client->conn->Close();
}

base::Error SocketController::write(Client& client, std::string_view line) {
  std::lock_guard lock(client.mu);
  // The first write error is kept, so every later write to this client, whether an answer or an
  // event, fails with it and nothing else is sent on the connection.
  if (client.writeErr) return client.writeErr;
  base::Error err = client.conn->Write(line, writeTimeout_);
  if (err) {
    client.writeErr = err;
    // A peer that takes nothing any more: shut it down so its connection
    // task ends and removes it. Its own failures end it already.
    if (base::Is(err, daemon::ErrWriteTimeout)) (void)client.conn->Close();
  }
  return err;
}

// The clients are copied under mu_ and written to outside it, so a slow write does not block
// accept, removeConn or Close.
void SocketController::broadcastEvent(const std::string& name) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    // After Close every connection is closed: writing would only fail.
    if (closed_) return;
    clients.assign(conns_.begin(), conns_.end());
  }
  // Encoded once: the same line goes to every client.
  const std::string line = EncodeJsonLine(ToJson(SocketEvent{name}));
  for (const std::shared_ptr<Client>& client : clients) {
    base::Error err = write(*client, line);
    // A client whose connection went meanwhile has simply left.
    if (err && !base::Is(err, daemon::ErrClosed)) {
      logger_->Warn("Failed writing socket event", {{"event", name}, {"error", err}});
    }
  }
}

// Calling Close a second time does nothing. Closing each connection makes its handle task's read
// fail, so that task removes the connection and ends.
base::Error SocketController::Close() {
  base::Error first;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (callbacks_ && timer_) {
      timer_->RemoveCallbacks(callbacks_);
      callbacks_ = nullptr;
    }
    for (const std::shared_ptr<Client>& client : conns_) {
      base::Error err = client->conn->Close();
      if (err && !first) first = err;
    }
  }
  logger_->Info("Socket controller closed");
  // A connection that is already closed does not count as a failure. Only the first error is kept,
  // and later ones are not reported.
  if (base::Is(first, daemon::ErrClosed)) return {};
  return first;
}

void SocketController::Wait() { wg_.Wait(); }

size_t SocketController::ClientCount() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace hushmere::app
