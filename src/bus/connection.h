// A connection to a message bus on sd-bus, read and written on the loop
// itself: no thread of its own. Shared by the media service, the D-Bus
// front-end and the wind-down features; main owns it and closes it last.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/loop.h"
#include "base/sd.h"

namespace hushmere::bus {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Connects to the bus at address and attaches to loop. Returns once the bus
  // has registered us (our unique name is known): waits for it, which is for
  // start-up only.
  static base::Result<std::shared_ptr<Connection>> Open(base::Loop& loop, const std::string& address);
  // The session bus: DBUS_SESSION_BUS_ADDRESS unless it is empty or
  // "autolaunch:", else $XDG_RUNTIME_DIR/bus when that is a socket.
  static base::Result<std::shared_ptr<Connection>> OpenSession(base::Loop& loop);
  static base::Result<std::string> SessionAddress();
  // The system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket),
  // opened while serving: it does not wait for the bus's registration, calls
  // queue until it is done. UniqueName stays empty.
  static base::Result<std::shared_ptr<Connection>> OpenSystem(base::Loop& loop);
  static std::string SystemAddress();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sd_bus* Raw() const { return bus_.get(); }
  base::Loop& Loop() const { return loop_; }
  const std::string& UniqueName() const { return uniqueName_; }
  // False once the bus went away or Close ran.
  bool Connected() const;

  // fn runs once, on the loop, when the bus goes away under us; not after
  // Close. Calls still waiting fail (each with its own error) around then.
  void OnLost(std::function<void(const base::Error&)> fn);

  // Hands what is queued to the bus and closes. Waits for the socket to take
  // it: for shutdown only. Every call still waiting is dropped unanswered.
  void Close();

  // The unique name that owns the well-known name now, as far as the bus
  // has told us; empty while unknown or unowned. Followed from the first
  // Follow until the last Unfollow (bus/signal uses it to check senders).
  const std::string& OwnerOf(const std::string& name) const;
  void Follow(const std::string& name);
  void Unfollow(const std::string& name);

 private:
  Connection(base::Loop& loop, base::BusPtr bus);
  static base::Result<std::shared_ptr<Connection>> open(base::Loop& loop, const std::string& address, bool wait);
  void lost(const base::Error& err);

  struct followed {
    int users = 0;
    std::string owner;
    base::SlotPtr changes;  // NameOwnerChanged for the name
    base::SlotPtr query;    // GetNameOwner, until answered
  };

  base::Loop& loop_;
  base::BusPtr bus_;
  std::string uniqueName_;
  base::SlotPtr disconnected_;
  std::function<void(const base::Error&)> onLost_;
  bool closed_ = false;
  std::map<std::string, followed> followed_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// The error of a libsystemd call that returned -code: "op: <the system's
// words>", keeping the code reachable (net::IsErrno-style) through Errno.
base::Error SdError(const std::string& op, int code);

}  // namespace hushmere::bus
