// Exporting objects on a bus connection. GDBus dispatches a method call on the
// GMainContext that was thread-default when the object was registered, so a
// Dispatcher runs one context and loop on a thread of its own, and every
// registration is made on that thread. Each call is then handed to a task of
// its own (base::Go), which answers it; GDBus's reply functions are
// thread-safe. GDBus itself checks the arguments against the interface
// description (InvalidArgs), answers unknown methods (UnknownMethod) and the
// Peer interface before a handler is ever called.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

  std::string Interface() const;
  std::string Method() const;
  // The call's arguments as one tuple, already checked against the method's
  // in signature; owned by the call.
  GVariant* Parameters() const;

  // A method return; out is a tuple (sunk if floating) or null for none.
  void Return(GVariant* out = nullptr);
  // An error reply named name whose body holds the given strings, in order;
  // an empty body gives a reply without body and signature.
  void ReturnError(const std::string& name, const std::vector<std::string>& body);

 private:
  GUniquePtr<GDBusMethodInvocation> invocation_;
};

using MethodHandler = std::function<void(MethodCall call)>;

// A thread with its own GMainContext and loop on which exported objects get
// their calls. Stopped and joined when the last reference goes away, after
// the objects registered through it were withdrawn.
class Dispatcher {
 public:
  static std::shared_ptr<Dispatcher> Start();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs fn on the dispatcher's thread, with its context thread-default, and
  // waits for it to return.
  void Invoke(const std::function<void()>& fn);

 private:
  Dispatcher();

  GUniquePtr<GMainContext> context_;
  GUniquePtr<GMainLoop> loop_;
  std::thread thread_;
};

// One object registered on a connection at a path under one interface. The
// destructor withdraws it; handlers still running on their tasks finish.
class ExportedObject {
 public:
  ~ExportedObject();
  ExportedObject(const ExportedObject&) = delete;
  ExportedObject& operator=(const ExportedObject&) = delete;

 private:
  friend base::Result<std::unique_ptr<ExportedObject>> Export(const Connection&, const std::shared_ptr<Dispatcher>&,
                                                              const std::string&, GDBusInterfaceInfo*,
                                                              MethodHandler);
  ExportedObject(Connection connection, std::shared_ptr<Dispatcher> dispatcher, unsigned id);

  Connection connection_;
  std::shared_ptr<Dispatcher> dispatcher_;  // outlives the registration
  unsigned id_;
};

// Registers an object at path with interface (whose methods GDBus checks
// calls against); every call of one of its methods runs handler on a task of
// its own. Registering the same interface twice at a path fails.
base::Result<std::unique_ptr<ExportedObject>> Export(const Connection& connection,
                                                     const std::shared_ptr<Dispatcher>& dispatcher,
                                                     const std::string& path, GDBusInterfaceInfo* interface,
                                                     MethodHandler handler);

// Asks the bus for a well-known name with the given flags and gives the bus's
// reply code (1 primary owner, 2 in queue, 3 exists, 4 already owner).
base::Result<uint32_t> RequestName(const Connection& connection, const std::string& name, uint32_t flags);

// Emits a signal without arguments and without destination.
base::Error EmitSignal(const Connection& connection, const std::string& path, const std::string& interface,
                       const std::string& member);

}  // namespace hushmere::bus
