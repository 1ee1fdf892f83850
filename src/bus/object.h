// Serving on the bus: objects whose method calls come to one handler each,
// the well-known name, and signals. Handlers run on the loop. sd-bus answers
// org.freedesktop.DBus.Peer itself, for every path; everything else that
// reaches an object is the handler's to answer, Introspect included, so the
// replies are exactly ours.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sd.h"
#include "bus/connection.h"
#include "bus/variant.h"

namespace hushmere::bus {

// One incoming method call, answered once: the first Return or ReturnError
// sends the reply, any later one does nothing. A call dropped without an
// answer is answered with org.freedesktop.DBus.Error.Failed, so that no
// caller is left waiting for its time limit. It may be kept and answered
// later (move it).
class MethodCall {
 public:
  explicit MethodCall(sd_bus_message* call);  // takes a reference of its own
  ~MethodCall();
  MethodCall(MethodCall&&) = default;
  MethodCall& operator=(MethodCall&&) = delete;

  std::string_view Path() const;
  std::string_view Interface() const;  // empty when the call names none
  std::string_view Member() const;
  std::string_view Signature() const;  // of the arguments; "" for none
  // The arguments as one tuple; null when they cannot be read.
  GVariant* Parameters();

  // A method return; out is a tuple (consumed if floating, else only read)
  // or null for none.
  void Return(GVariant* out = nullptr);
  // An error reply named name whose body holds the given strings, in order;
  // an empty body gives a reply without body and signature.
  void ReturnError(const std::string& name, const std::vector<std::string>& body);
  // An org.freedesktop.DBus.Error.Failed reply with message; never throws.
  void ReturnFailure(const char* message) noexcept;

 private:
  void send(sd_bus_message* reply) noexcept;

  base::MessagePtr call_;
  Variant parameters_;
};

using MethodHandler = std::function<void(MethodCall call)>;

// An exported object; dropping it withdraws it.
class ObjectSlot {
 public:
  ObjectSlot() = default;
  explicit ObjectSlot(base::SlotPtr slot) : slot_(std::move(slot)) {}

 private:
  base::SlotPtr slot_;
};

// Every method call to exactly path goes to handler.
base::Result<ObjectSlot> AddObject(const ConnectionPtr& connection, const std::string& path, MethodHandler handler);
// Every method call to prefix or a path below it that no object at its exact
// path took goes to handler ("/" takes every path).
base::Result<ObjectSlot> AddFallback(const ConnectionPtr& connection, const std::string& prefix,
                                     MethodHandler handler);

// Asks the bus for a well-known name with the given flags and gives the bus's
// reply code (1 primary owner, 2 in queue, 3 exists, 4 already owner). Waits
// for the reply: for start-up only.
base::Result<uint32_t> RequestName(const ConnectionPtr& connection, const std::string& name, uint32_t flags);

// Emits a signal without arguments and without destination. Never waits: the
// message goes out behind everything sent on the connection before it.
base::Error EmitSignal(const ConnectionPtr& connection, const char* path, const char* interface,
                       const char* member);

}  // namespace hushmere::bus
