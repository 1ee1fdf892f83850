#include "bus/export.h"

#include <utility>

#include "bus/gerror.h"

namespace hushmere::bus {
namespace {

constexpr const char* kFailedName = "org.freedesktop.DBus.Error.Failed";

// GDBus calls this on the registering context; the invocation comes with a
// reference that the call owns from here on.
void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer userData) {
  try {
    (*static_cast<const MethodHandler*>(userData))(MethodCall(invocation));
  } catch (...) {
    // Nothing may unwind into GDBus. A call that could not be served for want
    // of memory was answered with an error by its destructor.
  }
}

const GDBusInterfaceVTable kVTable = {onMethodCall, nullptr, nullptr, {}};

}  // namespace

MethodCall::MethodCall(GDBusMethodInvocation* invocation) : invocation_(invocation) {}

MethodCall::~MethodCall() { ReturnFailure("method call dropped without a reply"); }

void MethodCall::ReturnFailure(const char* message) noexcept {
  if (!invocation_) return;
  // Consumes the invocation's reference; GLib allocates without throwing.
  g_dbus_method_invocation_return_dbus_error(invocation_.release(), kFailedName, message);
}

const char* MethodCall::Method() const { return g_dbus_method_invocation_get_method_name(invocation_.get()); }

GVariant* MethodCall::Parameters() const { return g_dbus_method_invocation_get_parameters(invocation_.get()); }

void MethodCall::Return(GVariant* out) {
  if (!invocation_) {
    if (out) AdoptVariant(out);  // frees a floating value nobody will send
    return;
  }
  // Consumes the invocation's reference and a floating out.
  g_dbus_method_invocation_return_value(invocation_.release(), out);
}

void MethodCall::ReturnError(const std::string& name, const std::vector<std::string>& body) {
  if (!invocation_) return;
  GUniquePtr<GDBusMethodInvocation> invocation = std::move(invocation_);
  GDBusMessage* request = g_dbus_method_invocation_get_message(invocation.get());
  if (g_dbus_message_get_flags(request) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) return;
  // GDBus's own error replies always carry one string; ours carry exactly the
  // given body, which may be empty, so the reply is built here.
  GUniquePtr<GDBusMessage> reply(g_dbus_message_new_method_error_literal(request, name.c_str(), ""));
  GVariant* tuple = nullptr;
  if (!body.empty()) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
    for (const std::string& s : body) g_variant_builder_add(&builder, "s", s.c_str());
    tuple = g_variant_builder_end(&builder);
  }
  g_dbus_message_set_body(reply.get(), tuple);
  // A failed send means the caller's connection is gone; nobody is left to tell.
  g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation.get()), reply.get(),
                                 G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

ExportedObject::ExportedObject(Connection connection, std::unique_ptr<MethodHandler> handler)
    : connection_(std::move(connection)), handler_(std::move(handler)) {}

ExportedObject::~ExportedObject() {
  if (id_ != 0) g_dbus_connection_unregister_object(connection_.get(), id_);
}

base::Result<std::unique_ptr<ExportedObject>> Export(const Connection& connection, const std::string& path,
                                                     GDBusInterfaceInfo* interface, MethodHandler handler) {
  std::unique_ptr<ExportedObject> object(
      new ExportedObject(connection, std::make_unique<MethodHandler>(std::move(handler))));
  GError* raw = nullptr;
  // No free function: the object owns the handler and outlives the
  // registration.
  object->id_ = g_dbus_connection_register_object(connection.get(), path.c_str(), interface, &kVTable,
                                                  object->handler_.get(), nullptr, &raw);
  GUniquePtr<GError> error(raw);
  if (object->id_ == 0) return {nullptr, FromGError(error.get())};
  return {std::move(object), {}};
}

base::Result<uint32_t> RequestName(const Connection& connection, const std::string& name, uint32_t flags) {
  GError* raw = nullptr;
  GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), flags), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  GUniquePtr<GError> error(raw);
  if (!reply) return {0, FromGError(error.get())};
  guint32 code = 0;
  g_variant_get(reply.get(), "(u)", &code);
  return {code, {}};
}

base::Error EmitSignal(const Connection& connection, const char* path, const char* interface, const char* member) {
  GError* raw = nullptr;
  gboolean ok = g_dbus_connection_emit_signal(connection.get(), nullptr, path, interface, member, nullptr, &raw);
  GUniquePtr<GError> error(raw);
  if (!ok) return FromGError(error.get());
  return {};
}

}  // namespace hushmere::bus
