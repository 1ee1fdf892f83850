// Method calls on remote objects, asynchronous on the loop, each with a time
// limit of its own. A call belongs to whoever holds its handle: dropping the
// handle cancels the call, and its handler never runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "base/sd.h"
#include "bus/connection.h"
#include "bus/variant.h"

namespace hushmere::bus {

// How long a call waits for its reply.
using Timeout = std::chrono::milliseconds;
// The D-Bus library's default reply timeout (25 s).
inline constexpr Timeout kDefaultTimeout{-1};

// The outcome of one call. On success body holds the reply's arguments as a
// tuple (the empty tuple for a reply without arguments). On failure body is
// null and err says why; for an error reply errorName holds its D-Bus error
// name and err's text is the reply's first argument when that is a string,
// else the error name. The time limit and a lost connection come as error
// replies too (org.freedesktop.DBus.Error.NoReply, "Method call timed out").
struct Reply {
  Variant body;
  base::Error err;
  std::string errorName;
  // The unique name of the peer that answered (the reply's or error reply's
  // sender); empty when no answer came.
  std::string sender;
};

using ReplyHandler = std::function<void(Reply)>;

// Header flags of one call.
struct CallOptions {
  // False sets NO_AUTO_START: a service that is not running is not started
  // for this call, and the bus answers ServiceUnknown instead.
  bool autoStart = true;
};

// A call in flight. Move-only; dropping it cancels the call.
class PendingCall {
 public:
  PendingCall() = default;
  explicit PendingCall(base::SlotPtr slot) : slot_(std::move(slot)) {}
  // A call that could not be sent: its failure is reported on the loop.
  explicit PendingCall(base::Source failure) : failure_(std::move(failure)) {}
  bool InFlight() const { return slot_ != nullptr || failure_.Pending(); }
  void Cancel() {
    slot_.reset();
    failure_.Cancel();
  }

 private:
  base::SlotPtr slot_;
  base::Source failure_;
};

// One object on the bus: a connection, a destination and an object path.
struct RemoteObject {
  ConnectionPtr connection;
  std::string destination;
  std::string path;

  // Sends iface.member with args (a tuple, or null for none; a floating
  // reference is consumed) and returns at once. done gets the reply on a
  // later iteration of the loop, never from within Call; a call that cannot
  // even be sent is reported the same way. A reply is expected; unless
  // options say otherwise, the bus may start the service.
  [[nodiscard]] PendingCall Call(const std::string& iface, const std::string& member, GVariant* args, Timeout timeout,
                                 ReplyHandler done, CallOptions options = {}) const;
};

// Calls in flight on behalf of one owner, forgotten as each one ends.
// Destroying the set (or Clear) cancels all that are left.
class CallSet {
 public:
  CallSet() = default;
  CallSet(const CallSet&) = delete;
  CallSet& operator=(const CallSet&) = delete;

  void Call(const RemoteObject& object, const std::string& iface, const std::string& member, GVariant* args,
            Timeout timeout, ReplyHandler done);
  size_t InFlight() const { return calls_.size(); }
  void Clear() { calls_.clear(); }

 private:
  uint64_t next_ = 0;
  std::map<uint64_t, PendingCall> calls_;
};

}  // namespace hushmere::bus
