// Exporting objects on a bus connection. GDBus dispatches a method call on the
// GMainContext that was thread-default when the object was registered; the
// daemon registers from its loop thread, so every call is handled on the
// daemon's loop, one after the other, with no thread of its own. GDBus itself
// checks the arguments against the interface description (InvalidArgs),
// answers unknown methods (UnknownMethod) and the Peer interface before a
// handler is ever called.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "bus/connection.h"
#include "bus/gptr.h"

namespace hushmere::bus {

// One incoming method call, answered once: the first Return or ReturnError
// sends the reply, any later one does nothing. A call dropped without an
// answer is answered with org.freedesktop.DBus.Error.Failed, so that no
// caller is left waiting for its timeout.
class MethodCall {
 public:
  explicit MethodCall(GDBusMethodInvocation* invocation);  // takes over one reference
  ~MethodCall();
  MethodCall(MethodCall&&) = default;
  MethodCall& operator=(MethodCall&&) = delete;

  // The method's name; valid for the life of the call.
  const char* Method() const;
  // The call's arguments as one tuple, already checked against the method's
  // in signature; owned by the call.
  GVariant* Parameters() const;

  // A method return; out is a tuple (consumed if floating, else only read)
  // or null for none.
  void Return(GVariant* out = nullptr);
  // An error reply named name whose body holds the given strings, in order;
  // an empty body gives a reply without body and signature.
  void ReturnError(const std::string& name, const std::vector<std::string>& body);
  // An org.freedesktop.DBus.Error.Failed reply with message; never throws.
  void ReturnFailure(const char* message) noexcept;

 private:
  GUniquePtr<GDBusMethodInvocation> invocation_;
};

// Runs on the thread of the context the object was registered from.
using MethodHandler = std::function<void(MethodCall call)>;

// One object registered on a connection at a path under one interface.
// Destroy it on the thread that registered it: from then on GDBus answers
// calls still queued for it with UnknownMethod instead of calling the handler.
class ExportedObject {
 public:
  ~ExportedObject();
  ExportedObject(const ExportedObject&) = delete;
  ExportedObject& operator=(const ExportedObject&) = delete;

 private:
  friend base::Result<std::unique_ptr<ExportedObject>> Export(const Connection&, const std::string&,
                                                              GDBusInterfaceInfo*, MethodHandler);
  ExportedObject(Connection connection, std::unique_ptr<MethodHandler> handler);

  Connection connection_;
  // Owned here, not by GDBus: the registration only points at it, and it is
  // withdrawn before the handler goes.
  std::unique_ptr<MethodHandler> handler_;
  unsigned id_ = 0;
};

// Registers an object at path with interface (whose methods GDBus checks
// calls against); every call of one of its methods runs handler on the
// calling thread's thread-default context (the daemon's loop when called from
// it). interface must outlive the object. Registering the same interface
// twice at a path fails.
base::Result<std::unique_ptr<ExportedObject>> Export(const Connection& connection, const std::string& path,
                                                     GDBusInterfaceInfo* interface, MethodHandler handler);

// Asks the bus for a well-known name with the given flags and gives the bus's
// reply code (1 primary owner, 2 in queue, 3 exists, 4 already owner). Waits
// for the reply: for start-up only.
base::Result<uint32_t> RequestName(const Connection& connection, const std::string& name, uint32_t flags);

// Emits a signal without arguments and without destination. Never waits: the
// message is queued behind everything sent on the connection before it.
base::Error EmitSignal(const Connection& connection, const char* path, const char* interface, const char* member);

}  // namespace hushmere::bus
