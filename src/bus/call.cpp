#include "bus/call.h"

#include <gio/gio.h>

#include <exception>
#include <memory>
#include <utility>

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

Reply replyFrom(GDBusMessage* reply, const GError* error) {
  Reply out;
  if (!reply) {
    out.err = FromGError(error);
    return out;
  }
  const char* sender = g_dbus_message_get_sender(reply);
  if (sender) out.sender = sender;
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    const char* name = g_dbus_message_get_error_name(reply);
    out.errorName = name ? name : "";
    out.err = base::Error::New(errorReplyText(reply, out.errorName));
    return out;
  }
  GVariant* body = g_dbus_message_get_body(reply);
  out.body.reset(body ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0)));
  return out;
}

// Hands the outcome over at the loop's C boundary, which nothing may cross
// by throwing.
void deliver(const ReplyHandler& done, Reply reply) {
  try {
    done(std::move(reply));
  } catch (const std::exception& e) {
    g_warning("bus call completion failed: %s", e.what());
  }
}

// Makes GDBus complete the call on the default context even when the caller
// runs with another thread-default context pushed.
class onDefaultContext {
 public:
  onDefaultContext() {
    GMainContext* current = g_main_context_get_thread_default();
    pushed_ = current != nullptr && current != g_main_context_default();
    if (pushed_) g_main_context_push_thread_default(g_main_context_default());
  }
  ~onDefaultContext() {
    if (pushed_) g_main_context_pop_thread_default(g_main_context_default());
  }
  onDefaultContext(const onDefaultContext&) = delete;
  onDefaultContext& operator=(const onDefaultContext&) = delete;

 private:
  bool pushed_ = false;
};

}  // namespace

void RemoteObject::Call(const std::string& iface, const std::string& member, GVariant* args, Timeout timeout,
                        ReplyHandler done) const {
  GUniquePtr<GVariant> owned = AdoptVariant(args);
  auto handler = std::make_unique<ReplyHandler>(std::move(done));
  if (!connection) {
    // Still never from within Call: the caller's state may not be ready yet.
    GUniquePtr<GSource> idle(g_idle_source_new());
    g_source_set_callback(
        idle.get(),
        [](gpointer data) -> gboolean {
          Reply out;
          out.err = base::Error::New("no bus connection");
          deliver(*static_cast<ReplyHandler*>(data), std::move(out));
          return G_SOURCE_REMOVE;
        },
        handler.release(), [](gpointer data) { delete static_cast<ReplyHandler*>(data); });
    g_source_attach(idle.get(), g_main_context_default());
    return;
  }

  GUniquePtr<GDBusMessage> message(
      g_dbus_message_new_method_call(destination.c_str(), path.c_str(), iface.c_str(), member.c_str()));
  if (owned) g_dbus_message_set_body(message.get(), owned.get());

  onDefaultContext onDefault;
  // GDBus completes every call exactly once (reply, error, timeout or a
  // closed connection), so the handler is freed in the completion.
  g_dbus_connection_send_message_with_reply(
      connection.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeoutMillis(timeout), nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ReplyHandler> completion(static_cast<ReplyHandler*>(data));
        GError* raw = nullptr;
        GUniquePtr<GDBusMessage> reply(
            g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &raw));
        GUniquePtr<GError> error(raw);
        deliver(*completion, replyFrom(reply.get(), error.get()));
      },
      handler.release());
}

}  // namespace hushmere::bus
