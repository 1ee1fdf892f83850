#include "bus/call.h"

#include <gio/gio.h>

#include "bus/gerror.h"

namespace hushmere::bus {
namespace {

// The text of an error reply: its first argument when that is a string, else
// the error name. GDBus's own GError text for a body without a string is a
// description of the body, which names nothing the peer said.
std::string errorReplyText(GDBusMessage* reply, const std::string& name) {
  GVariant* body = g_dbus_message_get_body(reply);  // owned by the message
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(body) > 0) {
    GUniquePtr<GVariant> first(g_variant_get_child_value(body, 0));
    if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING)) {
      return g_variant_get_string(first.get(), nullptr);
    }
  }
  return name;
}

int timeoutMillis(Timeout timeout) {
  if (timeout.count() < 0) return -1;
  if (timeout.count() >= G_MAXINT) return G_MAXINT;
  return static_cast<int>(timeout.count());
}

}  // namespace

Reply RemoteObject::Call(const std::string& iface, const std::string& member, GVariant* args,
                         Timeout timeout) const {
  GUniquePtr<GVariant> owned = AdoptVariant(args);
  Reply out;
  if (!connection) {
    out.err = base::Error::New("no bus connection");
    return out;
  }
  GUniquePtr<GDBusMessage> message(
      g_dbus_message_new_method_call(destination.c_str(), path.c_str(), iface.c_str(), member.c_str()));
  if (owned) g_dbus_message_set_body(message.get(), owned.get());

  GError* raw = nullptr;
  GUniquePtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
      connection.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeoutMillis(timeout), nullptr, nullptr,
      &raw));
  GUniquePtr<GError> error(raw);
  if (!reply) {
    out.err = FromGError(error.get());
    return out;
  }
  if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
    const char* name = g_dbus_message_get_error_name(reply.get());
    out.errorName = name ? name : "";
    out.err = base::Error::New(errorReplyText(reply.get(), out.errorName));
    return out;
  }
  GVariant* body = g_dbus_message_get_body(reply.get());
  out.body.reset(body ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0)));
  return out;
}

}  // namespace hushmere::bus
