/*
 * Test-side D-Bus client built on GDBus. CallMethod sends one call and pumps the default main
 * context until its reply arrives, then returns the whole reply. SignalRecorder and MessageLog
 * install connection filters that copy matching incoming messages into a mutex-guarded State
 * shared with the filter. Both recorders add a bus match rule on construction so broadcast signals
 * reach the connection, and remove it along with the filter on destruction. MessageLog also keeps
 * the serials of its own Send calls, so Entries can report only the replies it caused, interleaved
 * with signals in arrival order.
 */
#include "dbus_client.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "loop.h"

namespace hushmere::testing {

std::string Reply::Text() const {
  if (!body) return "";
  // TRUE asks GLib to annotate types in the printed text. The GLib-allocated string is freed when
  // text leaves scope, after being copied into the returned std::string.
  bus::GUniquePtr<gchar> text(g_variant_print(body.get(), TRUE));
  return text.get();
}

Reply CallMethod(const GConnection& conn, const std::string& destination, const std::string& path,
                 const std::string& interface, const std::string& method, GVariant* args,
                 std::chrono::milliseconds timeout) {
  bus::GUniquePtr<GDBusMessage> message(
      g_dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), method.c_str()));
  // With no args the call is sent without a body.
  if (args) g_dbus_message_set_body(message.get(), args);
  // Sent asynchronously and waited for while the default context is pumped,
  // so that a service registered in this process (on that context) answers.
  struct Pending {
    bool done = false;
    bus::GUniquePtr<GDBusMessage> reply;
    bus::GUniquePtr<GError> error;
  };
  // The state is shared with the callback through a heap-held shared_ptr that only the callback
  // deletes. If the pump gives up and this function returns first, a late reply still writes into
  // live state.
  auto pending = std::make_shared<Pending>();
  g_dbus_connection_send_message_with_reply(
      conn.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> owner(static_cast<std::shared_ptr<Pending>*>(data));
        Pending& p = **owner;
        GError* raw = nullptr;
        // On failure the finish call returns null and sets raw. Both are stored so the code below
        // can report the GLib error text.
        p.reply.reset(g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &raw));
        p.error.reset(raw);
        p.done = true;
      },
      new std::shared_ptr<Pending>(pending));
  Reply out;
  // GDBus itself ends the call at its timeout; the margin covers a slow
  // machine.
  if (!PumpUntil([&] { return pending->done; }, timeout + std::chrono::seconds(5))) {
    // Reached only when the pump deadline passes before the callback ran; ok stays false.
    out.transportError = "no reply while pumping";
    return out;
  }
  GDBusMessage* reply = pending->reply.get();
  if (!reply) {
    // A null reply without a GError still yields a non-empty transportError, so callers can test
    // transportError alone to detect a missing reply.
    out.transportError = pending->error ? pending->error->message : "no reply";
    return out;
  }
  // ok is true only for a method return. An error reply leaves ok false and fills errorName
  // instead.
  out.ok = g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN;
  if (const gchar* name = g_dbus_message_get_error_name(reply)) out.errorName = name;
  if (const gchar* sig = g_dbus_message_get_signature(reply)) out.signature = sig;
  // The body belongs to the reply message, which is freed along with pending, so an extra
  // reference keeps it alive in the Reply.
  if (GVariant* body = g_dbus_message_get_body(reply)) out.body.reset(g_variant_ref(body));
  return out;
}

Reply CallController(const GConnection& conn, const std::string& method, GVariant* args) {
  return CallMethod(conn, "quorvel.Dozewick", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", method, args);
}

namespace {

// For path "/a" and interface "b.C" this gives type='signal',path='/a',interface='b.C'.
std::string matchRule(const std::string& path, const std::string& interface) {
  return "type='signal',path='" + path + "',interface='" + interface + "'";
}

}  // namespace

SignalRecorder::SignalRecorder(GConnection conn, const std::string& path, const std::string& interface)
    : conn_(std::move(conn)), state_(std::make_shared<State>()), rule_(matchRule(path, interface)) {
  // Filter holds its own copies of the state pointer and the strings. The connection owns it and
  // deletes it through the destroy callback when the filter is removed, so the filter on the
  // worker thread never touches the recorder's own fields.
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
          // A null signature is stored as an empty string, which is how a signal without a body is
          // recorded.
          f.state->signals.push_back({g_dbus_message_get_member(message), sig ? sig : ""});
        }
        // Returning the message unchanged lets its normal dispatch continue.
        return message;
      },
      new Filter{state_, path, interface}, [](gpointer data) { delete static_cast<Filter*>(data); });
  // Without a match rule the bus does not route broadcast signals to us.
  Reply r = CallMethod(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                       g_variant_new("(s)", rule_.c_str()));
  // A transport failure leaves errorName empty and an error reply leaves transportError empty, so
  // the concatenation shows whichever one happened.
  if (!r.ok) throw std::runtime_error("AddMatch failed: " + r.transportError + r.errorName);
}

SignalRecorder::~SignalRecorder() {
  // The match rule is dropped first so the bus stops routing new signals. Removing the filter
  // after that also frees its Filter copy.
  CallMethod(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RemoveMatch",
             g_variant_new("(s)", rule_.c_str()));
  g_dbus_connection_remove_filter(conn_.get(), filterId_);
}

std::vector<SignalRecorder::Signal> SignalRecorder::Signals() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy taken under the lock, so callers iterate without holding mu while the filter
  // keeps appending.
  return state_->signals;
}

std::vector<std::string> SignalRecorder::Members() const {
  std::vector<std::string> out;
  for (const Signal& s : Signals()) out.push_back(s.member);
  return out;
}

size_t SignalRecorder::Count(const std::string& member) const {
  auto all = Members();
  // Each call takes a fresh snapshot, so repeated Count calls inside a wait loop see signals
  // recorded in the meantime.
  return static_cast<size_t>(std::count(all.begin(), all.end(), member));
}

bool SignalRecorder::WaitFor(const std::string& member, size_t n, std::chrono::milliseconds timeout) const {
  // PumpUntil re-evaluates Count on each pass. The result is false if fewer than n signals arrived
  // within the timeout.
  return PumpUntil([&] { return Count(member) >= n; }, timeout);
}

void SignalRecorder::Sync() const {
  // GetId takes no arguments. Its reply passes through the filters after every earlier message, so
  // by the time CallMethod sees the reply, those signals are recorded.
  Reply r = CallMethod(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
  if (!r.ok) throw std::runtime_error("bus round trip failed: " + r.transportError + r.errorName);
}

MessageLog::MessageLog(GConnection conn, const std::string& path, const std::string& interface)
    : conn_(std::move(conn)), state_(std::make_shared<State>()), rule_(matchRule(path, interface)) {
  struct Filter {
    std::shared_ptr<State> state;
    std::string path;
    std::string interface;
  };
  // Filters run on GDBus's worker thread in the order messages arrive.
  filterId_ = g_dbus_connection_add_filter(
      conn_.get(),
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
        const auto& f = *static_cast<Filter*>(data);
        if (!incoming) return message;
        // Starts as a reply with serial 0. Each case below overwrites it, and kinds not listed
        // return early.
        Entry entry{Entry::kReply, 0, ""};
        switch (g_dbus_message_get_message_type(message)) {
          // Replies and errors are kept whatever call they answer, including CallMethod's
          // AddMatch. Entries filters them by serial at read time, so a reply that arrives before
          // Send has inserted its serial is not lost.
          case G_DBUS_MESSAGE_TYPE_METHOD_RETURN: entry.serial = g_dbus_message_get_reply_serial(message); break;
          case G_DBUS_MESSAGE_TYPE_ERROR:
            entry = {Entry::kError, g_dbus_message_get_reply_serial(message), g_dbus_message_get_error_name(message)};
            break;
          case G_DBUS_MESSAGE_TYPE_SIGNAL:
            // Only signals are filtered by path and interface here, and signals from any sender on
            // them are kept.
            if (g_strcmp0(g_dbus_message_get_path(message), f.path.c_str()) != 0 ||
                g_strcmp0(g_dbus_message_get_interface(message), f.interface.c_str()) != 0) {
              return message;
            }
            entry = {Entry::kSignal, 0, g_dbus_message_get_member(message)};
            break;
          default: return message;
        }
        std::lock_guard lock(f.state->mu);
        f.state->entries.push_back(std::move(entry));
        return message;
      },
      new Filter{state_, path, interface}, [](gpointer data) { delete static_cast<Filter*>(data); });
  Reply r = CallMethod(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                       g_variant_new("(s)", rule_.c_str()));
  if (!r.ok) throw std::runtime_error("AddMatch failed: " + r.transportError + r.errorName);
}

MessageLog::~MessageLog() {
  // After this line no further entries are recorded, even though the match rule stays in place
  // until the call below returns.
  g_dbus_connection_remove_filter(conn_.get(), filterId_);
  CallMethod(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RemoveMatch",
             g_variant_new("(s)", rule_.c_str()));
}

uint32_t MessageLog::Send(const std::string& destination, const std::string& path, const std::string& interface,
                          const std::string& method, GVariant* args) {
  bus::GUniquePtr<GDBusMessage> message(
      g_dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), method.c_str()));
  if (args) g_dbus_message_set_body(message.get(), args);
  guint32 serial = 0;
  GError* raw = nullptr;
  // The connection assigns the serial while sending; replies carry it as their reply serial.
  if (!g_dbus_connection_send_message(conn_.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial, &raw)) {
    bus::GUniquePtr<GError> error(raw);
    // The GError is freed when error leaves scope during the throw.
    throw std::runtime_error(std::string("sending failed: ") + error->message);
  }
  std::lock_guard lock(state_->mu);
  // Entries checks membership at read time, so it does not matter whether this insert or the
  // reply's arrival comes first.
  state_->sent.insert(serial);
  return serial;
}

std::vector<MessageLog::Entry> MessageLog::Entries() const {
  std::lock_guard lock(state_->mu);
  std::vector<Entry> out;
  for (const Entry& e : state_->entries) {
    // Signals always pass. A reply passes only if its serial came from Send, so replies to
    // CallMethod calls on the same connection are left out. The result keeps arrival order.
    if (e.kind == Entry::kSignal || state_->sent.count(e.serial)) out.push_back(e);
  }
  return out;
}

size_t MessageLog::Replies() const {
  std::vector<Entry> entries = Entries();
  return static_cast<size_t>(
      std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.kind != Entry::kSignal; }));
}

bool MessageLog::WaitForReplies(size_t n, std::chrono::milliseconds timeout) const {
  return PumpUntil([&] { return Replies() >= n; }, timeout);
}

bool MessageLog::WaitForEntries(size_t n, std::chrono::milliseconds timeout) const {
  // Counts signals too, so n is the number of replies plus signals.
  return PumpUntil([&] { return Entries().size() >= n; }, timeout);
}

// gtest uses this to print an Entry in failure messages, in the same text that Describe produces.
void PrintTo(const MessageLog::Entry& entry, std::ostream* os) { *os << Describe({entry}); }

std::string Describe(const std::vector<MessageLog::Entry>& entries) {
  std::string out;
  for (const MessageLog::Entry& e : entries) {
    // Separators go only between entries, so an empty list gives an empty string.
    if (!out.empty()) out += ", ";
    switch (e.kind) {
      case MessageLog::Entry::kReply: out += "reply " + std::to_string(e.serial); break;
      case MessageLog::Entry::kError: out += "error " + std::to_string(e.serial) + " " + e.name; break;
      case MessageLog::Entry::kSignal: out += "signal " + e.name; break;
    }
  }
  return out;
}

}  // namespace hushmere::testing
