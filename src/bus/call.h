// Method calls on remote objects with a deadline of their own.
#pragma once

#include <chrono>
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
};

// One object on the bus: a connection, a destination and an object path.
struct RemoteObject {
  Connection connection;
  std::string destination;
  std::string path;

  // Calls iface.member with args (a tuple, or null for none; a floating
  // reference is consumed) and waits at most timeout for the reply. No header
  // flags are set: a reply is expected and the bus may start the service.
  Reply Call(const std::string& iface, const std::string& member, GVariant* args,
             Timeout timeout = kDefaultTimeout) const;
};

}  // namespace hushmere::bus
