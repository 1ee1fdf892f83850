// Method calls on remote objects, asynchronous on the daemon's loop, each with
// a time limit of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "bus/connection.h"
#include "bus/gptr.h"

namespace hushmere::bus {

// How long a call waits for its reply.
using Timeout = std::chrono::milliseconds;
// The D-Bus library's default reply timeout (25 s).
inline constexpr Timeout kDefaultTimeout{-1};

// The outcome of one call. On success body holds the reply's arguments as a
// tuple (the empty tuple for a reply without arguments). On failure body is
// null and err says why; for an error reply from the peer errorName holds its
// D-Bus error name and err's text is the reply's first argument when that is a
// string, else the error name.
struct Reply {
  GUniquePtr<GVariant> body;
  base::Error err;
  std::string errorName;
  // The unique name of the peer that answered (the reply's or error reply's
  // sender); empty when no answer came.
  std::string sender;
};

// Gets the outcome of a call; runs once, on the default main context.
using ReplyHandler = std::function<void(Reply)>;

// One object on the bus: a connection, a destination and an object path.
struct RemoteObject {
  Connection connection;
  std::string destination;
  std::string path;

  // Sends iface.member with args (a tuple, or null for none; a floating
  // reference is consumed) and returns at once. done gets the reply, the error
  // reply, the expiry of timeout ("Timeout was reached") or the connection's
  // failure, always on a later iteration of the default GMainContext, never
  // from within Call. No header flags are set: a reply is expected and the bus
  // may start the service. A reply after the timeout is dropped.
  void Call(const std::string& iface, const std::string& member, GVariant* args, Timeout timeout,
            ReplyHandler done) const;
};

}  // namespace hushmere::bus
