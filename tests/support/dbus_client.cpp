#include "dbus_client.h"

#include <algorithm>
#include <stdexcept>

namespace hushmere::testing {

std::string Reply::Text() const {
  if (!body) return "";
  bus::GUniquePtr<gchar> text(g_variant_print(body.get(), TRUE));
  return text.get();
}

Reply CallMethod(const bus::Connection& conn, const std::string& destination, const std::string& path,
                 const std::string& interface, const std::string& method, GVariant* args,
                 std::chrono::milliseconds timeout) {
  bus::GUniquePtr<GDBusMessage> message(
      g_dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), method.c_str()));
  if (args) g_dbus_message_set_body(message.get(), args);
  GError* raw = nullptr;
  bus::GUniquePtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
      conn.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, nullptr,
      &raw));
  bus::GUniquePtr<GError> error(raw);
  Reply out;
  if (!reply) {
    out.transportError = error ? error->message : "no reply";
    return out;
  }
  out.ok = g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN;
  if (const gchar* name = g_dbus_message_get_error_name(reply.get())) out.errorName = name;
  if (const gchar* sig = g_dbus_message_get_signature(reply.get())) out.signature = sig;
  if (GVariant* body = g_dbus_message_get_body(reply.get())) out.body.reset(g_variant_ref(body));
  return out;
}

Reply CallController(const bus::Connection& conn, const std::string& method, GVariant* args) {
  return CallMethod(conn, "quorvel.Dozewick", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", method, args);
}

namespace {

std::string matchRule(const std::string& path, const std::string& interface) {
  return "type='signal',path='" + path + "',interface='" + interface + "'";
}

}  // namespace

SignalRecorder::SignalRecorder(bus::Connection conn, const std::string& path, const std::string& interface)
    : conn_(std::move(conn)), state_(std::make_shared<State>()), rule_(matchRule(path, interface)) {
  struct Filter {
    std::shared_ptr<State> state;
    std::string path;
    std::string interface;
  };
  // A filter sees the raw message, so a signal without body is told apart
  // from one with an empty tuple. It runs on GDBus's worker thread, in the
  // order messages arrive.
  filterId_ = g_dbus_connection_add_filter(
      conn_.get(),
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
        const auto& f = *static_cast<Filter*>(data);
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
            g_strcmp0(g_dbus_message_get_path(message), f.path.c_str()) == 0 &&
            g_strcmp0(g_dbus_message_get_interface(message), f.interface.c_str()) == 0) {
          const gchar* sig = g_dbus_message_get_signature(message);
          std::lock_guard lock(f.state->mu);
          f.state->signals.push_back({g_dbus_message_get_member(message), sig ? sig : ""});
        }
        return message;
      },
      new Filter{state_, path, interface}, [](gpointer data) { delete static_cast<Filter*>(data); });
  // Without a match rule the bus does not route broadcast signals to us.
  Reply r = CallMethod(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                       g_variant_new("(s)", rule_.c_str()));
  if (!r.ok) throw std::runtime_error("AddMatch failed: " + r.transportError + r.errorName);
}

SignalRecorder::~SignalRecorder() {
  CallMethod(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RemoveMatch",
             g_variant_new("(s)", rule_.c_str()));
  g_dbus_connection_remove_filter(conn_.get(), filterId_);
}

std::vector<SignalRecorder::Signal> SignalRecorder::Signals() const {
  std::lock_guard lock(state_->mu);
  return state_->signals;
}

std::vector<std::string> SignalRecorder::Members() const {
  std::vector<std::string> out;
  for (const Signal& s : Signals()) out.push_back(s.member);
  return out;
}

size_t SignalRecorder::Count(const std::string& member) const {
  auto all = Members();
  return static_cast<size_t>(std::count(all.begin(), all.end(), member));
}

bool SignalRecorder::WaitFor(const std::string& member, size_t n, std::chrono::milliseconds timeout) const {
  return testing::WaitFor([&] { return Count(member) >= n; }, timeout);
}

void SignalRecorder::Sync() const {
  Reply r = CallMethod(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
  if (!r.ok) throw std::runtime_error("bus round trip failed: " + r.transportError + r.errorName);
}

}  // namespace hushmere::testing
