#include "fake_logind.h"

#include <gio/gio.h>

#include <mutex>
#include <stdexcept>

#include "gio.h"

namespace hushmere::testing {
namespace {

using bus::GUniquePtr;

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Suspend"><arg type="b" direction="in"/></method>
    <method name="Hibernate"><arg type="b" direction="in"/></method>
    <method name="PowerOff"><arg type="b" direction="in"/></method>
    <method name="LockSession"><arg type="s" direction="in"/></method>
  </interface>
</node>)";

}  // namespace

// Held by shared_ptr so the worker thread's lambda keeps it alive. The vtable handler receives a
// raw pointer to it as user data.
struct FakeLogind::State {
  mutable std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  std::string errorName;           // guarded by mu: refuse when set
  std::string errorMessage;        // guarded by mu

  GUniquePtr<GMainContext> context;
  GUniquePtr<GMainLoop> loop;
  GUniquePtr<GDBusConnection> conn;
  GUniquePtr<GDBusNodeInfo> node;
  guint registration = 0;
};

FakeLogind::FakeLogind(const PrivateBus& bus) : state_(std::make_shared<State>()) {
  State* s = state_.get();
  s->context.reset(g_main_context_new());
  s->loop.reset(g_main_loop_new(s->context.get(), FALSE));
  // The context is made thread-default while the connection is created and the object registered,
  // so GDBus dispatches incoming calls to that context rather than the test's main one.
  g_main_context_push_thread_default(s->context.get());
  GError* raw = nullptr;
  s->conn.reset(g_dbus_connection_new_for_address_sync(
      bus.Address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  // Each step runs only if the one before it succeeded, so raw holds at most the first error, and
  // it is checked once below.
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
          GUniquePtr<gchar> text(g_variant_print(params, FALSE));
          // Recorded before the reply is chosen, so a refused call still appears in Calls.
          st->calls.push_back(std::string(method) + text.get());
          const std::string errorName = st->errorName;
          const std::string errorMessage = st->errorMessage;
          // The error strings were copied, so mu is released before any reply is sent.
          lock.unlock();
          if (!errorName.empty()) {
            g_dbus_method_invocation_return_dbus_error(invocation, errorName.c_str(), errorMessage.c_str());
          } else {
            // A null value sends an empty reply, matching methods that have no out arguments.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr, nullptr, {}};
    s->registration =
        g_dbus_connection_register_object(s->conn.get(), kPath, s->node->interfaces[0], &vtable, s, nullptr, &raw);
  }
  g_main_context_pop_thread_default(s->context.get());
  GUniquePtr<GError> error(raw);
  if (error) throw std::runtime_error(std::string("fake logind: ") + error->message);

  GUniquePtr<GVariant> owned(g_dbus_connection_call_sync(
      s->conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &raw));
  error.reset(raw);
  guint32 result = 0;
  if (owned) g_variant_get(owned.get(), "(u)", &result);
  // Any other result, including the 0 left when the call itself fails, throws. The error from that
  // call is discarded.
  if (result != 1) throw std::runtime_error("fake logind could not own the name");

  // The thread captures its own shared_ptr to State, so the state lives until both the object and
  // the thread are done with it.
  thread_ = std::thread([state = state_] {
    g_main_context_push_thread_default(state->context.get());
    g_main_loop_run(state->loop.get());
    g_main_context_pop_thread_default(state->context.get());
  });
}

FakeLogind::~FakeLogind() {
  State* s = state_.get();
  g_dbus_connection_unregister_object(s->conn.get(), s->registration);
  // An idle source attached to the loop's context makes the quit run on the worker thread itself.
  // Attaching the source wakes that context so the quit runs.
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
  // Closed only after the join, so no handler can be running on the thread while the connection
  // goes away.
  g_dbus_connection_close_sync(s->conn.get(), nullptr, nullptr);
}

void FakeLogind::Refuse(const std::string& errorName, const std::string& message) {
  std::lock_guard lock(state_->mu);
  // Applies to calls handled after this returns. Calls already recorded are unaffected.
  state_->errorName = errorName;
  state_->errorMessage = message;
}

std::vector<std::string> FakeLogind::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

}  // namespace hushmere::testing
