#include "fake_notifications.h"

#include <gio/gio.h>

#include <mutex>
#include <stdexcept>

#include "gio.h"

namespace hushmere::testing {
namespace {

using bus::GUniquePtr;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

}  // namespace

struct FakeNotifications::State {
  mutable std::mutex mu;
  std::vector<Notification> shown;  // guarded by mu
  std::vector<uint32_t> closed;     // guarded by mu
  bool neverAnswer = false;         // guarded by mu
  GUniquePtr<GVariant> answerBody;  // guarded by mu: Notify's reply body when set
  uint32_t lastID = 0;              // guarded by mu
  // Held calls, answered by nobody; freed with the state.
  std::vector<GUniquePtr<GDBusMethodInvocation>> held;

  GUniquePtr<GMainContext> context;
  GUniquePtr<GMainLoop> loop;
  GUniquePtr<GDBusConnection> conn;
  GUniquePtr<GDBusNodeInfo> node;
  guint registration = 0;
};

FakeNotifications::FakeNotifications(const PrivateBus& bus) : state_(std::make_shared<State>()) {
  State* s = state_.get();
  s->context.reset(g_main_context_new());
  s->loop.reset(g_main_loop_new(s->context.get(), FALSE));
  g_main_context_push_thread_default(s->context.get());
  GError* raw = nullptr;
  s->conn.reset(g_dbus_connection_new_for_address_sync(
      bus.Address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  // Steps are chained on success, leaving the first error in raw for the single check below.
  if (s->conn) {
    g_dbus_connection_set_exit_on_close(s->conn.get(), FALSE);
    s->node.reset(g_dbus_node_info_new_for_xml(kIntrospection, &raw));
  }
  if (s->node) {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* st = static_cast<State*>(data);
          std::unique_lock lock(st->mu);
          // Only two methods are introspected and GDBus dispatches only those, so any other name
          // reaching this point is Notify.
          if (std::string(method) == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            st->closed.push_back(id);
            lock.unlock();
            // Sends an empty reply, since the introspection gives CloseNotification no out
            // argument.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
          }
          Notification n;
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          guint32 replaces = 0;
          GVariantIter* actions = nullptr;
          GVariant* hints = nullptr;
          // &s borrows strings from params that are valid only for this call, so they are copied
          // into n below. actions comes back as a new iterator and hints as a new reference, and
          // both are released after use. replaces and icon are read but not kept.
          g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                        &n.expireTimeout);
          n.appName = app;
          n.summary = summary;
          n.body = body;
          const gchar* a = nullptr;
          while (g_variant_iter_next(actions, "&s", &a)) n.actions.emplace_back(a);
          g_variant_iter_free(actions);
          g_variant_unref(hints);
          // The id is assigned before the answer mode is chosen, so held calls and calls answered
          // with a custom body still use up numbers. For example, a first held call takes 1 and
          // the next Notify gets 2.
          n.id = ++st->lastID;
          if (st->neverAnswer) {
            st->shown.push_back(n);
            st->held.emplace_back(invocation);  // ours now, and nobody answers it
            return;
          }
          if (st->answerBody) {
            // Sent as a raw message: GDBus would refuse a body that does
            // not match the introspected reply type.
            GUniquePtr<GDBusMessage> reply(
                g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation)));
            // The stored body is reused for every Notify until AnswerWith replaces it.
            g_dbus_message_set_body(reply.get(), st->answerBody.get());
            lock.unlock();
            g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply.get(),
                                           G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            // Sending the raw reply does not consume the invocation, so its reference is dropped
            // here by hand.
            g_object_unref(invocation);
          } else {
            lock.unlock();
            // Returning a value through the invocation consumes it.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
          }
          // Shown only once answered: a signal the test sends after seeing it
          // reaches the caller after the answer, on this same connection.
          lock.lock();
          st->shown.push_back(n);
        },
        nullptr, nullptr, {}};
    s->registration =
        g_dbus_connection_register_object(s->conn.get(), kPath, s->node->interfaces[0], &vtable, s, nullptr, &raw);
  }
  g_main_context_pop_thread_default(s->context.get());
  GUniquePtr<GError> error(raw);
  if (error) throw std::runtime_error(std::string("fake notifications: ") + error->message);

  GUniquePtr<GVariant> owned(g_dbus_connection_call_sync(
      s->conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &raw));
  error.reset(raw);
  guint32 result = 0;
  if (owned) g_variant_get(owned.get(), "(u)", &result);
  // Any other result, including the 0 left when the call itself fails, throws.
  if (result != 1) throw std::runtime_error("fake notifications could not own the name");

  thread_ = std::thread([state = state_] {
    g_main_context_push_thread_default(state->context.get());
    g_main_loop_run(state->loop.get());
    g_main_context_pop_thread_default(state->context.get());
  });
}

FakeNotifications::~FakeNotifications() {
  State* s = state_.get();
  // Shutdown follows the same order as the fake logind: unregister, quit the loop from its own
  // context, join, then close. Held invocations are freed later, along with the state.
  g_dbus_connection_unregister_object(s->conn.get(), s->registration);
  GUniquePtr<GSource> quit(g_idle_source_new());
  g_source_set_callback(
      quit.get(),
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      s->loop.get(), nullptr);
  g_source_attach(quit.get(), s->context.get());
  thread_.join();
  g_dbus_connection_close_sync(s->conn.get(), nullptr, nullptr);
}

void FakeNotifications::NeverAnswer() {
  std::lock_guard lock(state_->mu);
  // Applies to Notify calls handled after this returns. Calls already answered stay as they were.
  state_->neverAnswer = true;
}

void FakeNotifications::AnswerWith(GVariant* body) {
  // The value is taken over before the lock is taken. It replaces any earlier body and is used for
  // every later Notify.
  GUniquePtr<GVariant> owned = bus::AdoptVariant(body);
  std::lock_guard lock(state_->mu);
  state_->answerBody = std::move(owned);
}

// Returns the unique name the bus gave this connection.
std::string FakeNotifications::UniqueName() const { return g_dbus_connection_get_unique_name(state_->conn.get()); }

// Lists answered calls and held ones, but not a call whose answer is still being sent.
std::vector<FakeNotifications::Notification> FakeNotifications::Shown() const {
  std::lock_guard lock(state_->mu);
  return state_->shown;
}

std::vector<uint32_t> FakeNotifications::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

void FakeNotifications::Invoke(uint32_t id, const std::string& key) {
  // A null destination broadcasts the signal. kName doubles as the interface name, and id is not
  // checked against Shown.
  g_dbus_connection_emit_signal(state_->conn.get(), nullptr, kPath, kName, "ActionInvoked",
                                g_variant_new("(us)", id, key.c_str()), nullptr);
}

}  // namespace hushmere::testing
