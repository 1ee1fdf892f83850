/*
 * Runs a fake MPRIS player whose one State is shared between the test's thread and the player's
 * own thread. The constructor builds a main context and a bus connection, and registers the
 * Properties and Player interfaces with one vtable that dispatches to the Get, Set, Pause and Seek
 * handlers. It then claims the bus name and only after that starts the thread that runs the loop.
 * Test-side setters change answers and read records under mu. Handlers choose a reply under mu and
 * send it outside the lock, either at once, after a delay through a timeout source on the player's
 * context, or later from ReleaseReplies. The destructor leaves the bus, unregisters the objects,
 * quits the loop and joins the thread.
 */
#include "fake_player.h"

#include <gio/gio.h>

#include <stdexcept>

namespace hushmere::testing {
namespace {

using bus::GUniquePtr;

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// Only rootProperty decides whether a Get must name kRootInterface; every other property must come
// on kPlayerInterface.
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";

// The properties answered on the root interface; every other one is the
// player interface's.
bool rootProperty(const std::string& property) { return property == "Identity"; }

// Get is registered ourselves so that any value can be answered: GDBus's own
// property handling would check values against the introspected types.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg type="s" name="interface_name" direction="in"/>
      <arg type="s" name="property_name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Set">
      <arg type="s" name="interface_name" direction="in"/>
      <arg type="s" name="property_name" direction="in"/>
      <arg type="v" name="value" direction="in"/>
    </method>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Pause"/>
    <method name="Seek">
      <arg type="x" name="Offset" direction="in"/>
    </method>
  </interface>
</node>)";

// Builds an a{sv} holding the track id as an object path and the length as int64. For example,
// SetLength(5000000) yields {"mpris:trackid": /org/mpris/MediaPlayer2/Track/1, "mpris:length":
// 5000000}. The caller takes over the returned variant.
GVariant* metadata(const char* trackID, int64_t length) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(trackID));
  g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(length));
  return g_variant_builder_end(&b);
}

// With text, the error reply's body is that one string. Without text, a plain reply is turned into
// an error carrying only the name, so its body is empty. The caller owns the returned message.
GDBusMessage* errorReply(GDBusMessage* call, const std::string& name, const std::optional<std::string>& text) {
  if (text) return g_dbus_message_new_method_error_literal(call, name.c_str(), text->c_str());
  GDBusMessage* reply = g_dbus_message_new_method_reply(call);
  g_dbus_message_set_message_type(reply, G_DBUS_MESSAGE_TYPE_ERROR);
  g_dbus_message_set_error_name(reply, name.c_str());
  return reply;
}

// A reply waiting for its delay on the player's context.
struct pendingReply {
  // Holds its own reference on the connection, so the connection stays valid until the source's
  // destroy notify deletes this struct.
  GUniquePtr<GDBusConnection> conn;
  GUniquePtr<GDBusMessage> message;
  std::function<void()> sent;  // may be empty
};

void sendNow(GDBusConnection* conn, GDBusMessage* message) {
  // Fails once the player has left the bus; the caller then sees that instead.
  g_dbus_connection_send_message(conn, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

// Sends message from context once delay has passed, then runs sent.
void sendAfter(GMainContext* context, GDBusConnection* conn, GUniquePtr<GDBusMessage> message,
               std::chrono::milliseconds delay, std::function<void()> sent = nullptr) {
  // The source owns pending: its destroy notify frees it after the callback returns
  // G_SOURCE_REMOVE, or when the source goes away unfired. In the second case the reply is dropped
  // unsent.
  auto* pending = new pendingReply{GUniquePtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(conn))),
                                   std::move(message), std::move(sent)};
  // Callers pass only positive delays here; a zero delay is sent directly by sendNow instead.
  GUniquePtr<GSource> source(g_timeout_source_new(static_cast<guint>(delay.count())));
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        auto* p = static_cast<pendingReply*>(data);
        sendNow(p->conn.get(), p->message.get());
        // sent runs on the player's thread, after the send has been tried, whether or not it
        // succeeded.
        if (p->sent) p->sent();
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<pendingReply*>(data); });
  g_source_attach(source.get(), context);
}

}  // namespace

// Lives behind a shared_ptr so the loop thread's lambda and the test share it. mu guards
// everything the test configures or reads back, and cv wakes WaitForPauses when a Pause arrives.
struct FakePlayer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Answer> answers;                    // guarded by mu
  std::map<std::string, int> getCounts;                     // guarded by mu
  std::vector<std::pair<std::string, std::string>> calls;   // guarded by mu
  std::function<void(const std::string&)> onGet;            // guarded by mu
  PauseMode pauseMode = PauseMode::Answer;                  // guarded by mu
  bool holdReplies = false;                                 // guarded by mu
  std::vector<GUniquePtr<GDBusMessage>> held;               // guarded by mu: Get replies not sent yet
  int pauses = 0;                                           // guarded by mu
  std::vector<double> volumeWrites;                         // guarded by mu
  bool failVolumeWrites = false;                            // guarded by mu
  std::chrono::milliseconds volumeWriteDelay{0};            // guarded by mu
  int volumeWritesAnswered = 0;                             // guarded by mu
  std::vector<int64_t> seeks;                               // guarded by mu

  // A lock separate from mu, so that Leave, which holds it across a blocking ReleaseName call,
  // never holds mu while it waits.
  std::mutex leaveMu;
  bool left = false;  // guarded by leaveMu

  // Set up before the thread starts, torn down after it ended.
  GUniquePtr<GMainContext> context;
  GUniquePtr<GMainLoop> loop;
  GUniquePtr<GDBusConnection> conn;
  GUniquePtr<GDBusNodeInfo> node;
  std::vector<guint> registrations;

  void handleGet(GDBusMethodInvocation* invocation, GVariant* params);
  void handlePause(GDBusMethodInvocation* invocation);
  void handleSet(GDBusMethodInvocation* invocation, GVariant* params);
  void emitChanged(const std::string& property, GVariant* value);
};

// Emits a one-entry PropertiesChanged, always for kPlayerInterface and with no invalidated names,
// broadcast on the caller's thread. The caller must not hold mu.
void FakePlayer::State::emitChanged(const std::string& property, GVariant* value) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&changed, "{sv}", property.c_str(), value);
  g_dbus_connection_emit_signal(conn.get(), nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr), nullptr);
}

// A write is accepted only when it names Volume on the player interface, Volume already has an
// answer (from SetVolume), and the value is a double. Anything else gets InvalidArgs. Example:
// after SetVolume(0.5) and DelayVolumeWrites(200ms), a Set of 0.2 records 0.2, makes Get answer
// 0.2 at once, and emits PropertiesChanged. The reply follows 200ms later, and only then does
// VolumeWritesAnswered go from 0 to 1. The delay and the count apply to error replies as well.
void FakePlayer::State::handleSet(GDBusMethodInvocation* invocation, GVariant* params) {
  const char* iface = nullptr;
  const char* property = nullptr;
  GVariant* raw = nullptr;
  g_variant_get(params, "(&s&sv)", &iface, &property, &raw);
  GUniquePtr<GVariant> value(raw);
  GDBusMessage* call = g_dbus_method_invocation_get_message(invocation);
  GUniquePtr<GDBusMessage> reply;
  bool changed = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu);
    delay = volumeWriteDelay;
    bool known = std::string(iface) == kPlayerInterface && std::string(property) == "Volume" &&
                 answers.count("Volume") > 0 && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE);
    if (!known) {
      reply.reset(errorReply(call, "org.freedesktop.DBus.Error.InvalidArgs", "cannot set " + std::string(property)));
    } else if (failVolumeWrites) {
      reply.reset(errorReply(call, "org.freedesktop.DBus.Error.Failed", "volume refused"));
    } else {
      volumeWrites.push_back(g_variant_get_double(value.get()));
      // Takes its own reference, because value is still used for the signal after the lock is
      // released.
      answers["Volume"].value.reset(g_variant_ref(value.get()));
      reply.reset(g_dbus_message_new_method_reply(call));
      changed = true;
    }
  }
  // The value is taken (and announced) at once; only the answer is late.
  if (changed) emitChanged("Volume", value.get());
  auto answered = [this] {
    std::lock_guard lock(mu);
    volumeWritesAnswered++;
  };
  if (delay.count() <= 0) {
    sendNow(conn.get(), reply.get());
    answered();
    return;
  }
  sendAfter(context.get(), conn.get(), std::move(reply), delay, answered);
}

// The first lock records the call and copies the hook. The hook then runs unlocked, so it may call
// Set, Leave or other methods that take mu. The reply is chosen only after the hook, so a hook
// that changes the answer affects this very Get.
void FakePlayer::State::handleGet(GDBusMethodInvocation* invocation, GVariant* params) {
  const char* iface = nullptr;
  const char* property = nullptr;
  g_variant_get(params, "(&s&s)", &iface, &property);
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu);
    getCounts[property]++;
    calls.emplace_back(iface, property);
    hook = onGet;
  }
  if (hook) hook(property);

  GDBusMessage* call = g_dbus_method_invocation_get_message(invocation);
  GUniquePtr<GDBusMessage> reply;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu);
    auto it = answers.find(property);
    // The interface is checked before the property exists. So Get("org.mpris.MediaPlayer2",
    // "Position") answers UnknownInterface, while a property nobody configured on the right
    // interface answers InvalidArgs.
    if (std::string(iface) != (rootProperty(property) ? kRootInterface : kPlayerInterface)) {
      reply.reset(errorReply(call, "org.freedesktop.DBus.Error.UnknownInterface",
                             std::string("No such interface '") + iface + "'"));
    } else if (it == answers.end()) {
      reply.reset(errorReply(call, "org.freedesktop.DBus.Error.InvalidArgs",
                             std::string("No such property '") + property + "'"));
    } else {
      const Answer& a = it->second;
      delay = a.delay;
      // An error outranks a raw body, which outranks a value. An Answer holding none of these, for
      // example one created only by SetDelay, gives a successful reply with no body.
      if (!a.errorName.empty()) {
        reply.reset(errorReply(call, a.errorName, a.errorText));
      } else {
        reply.reset(g_dbus_message_new_method_reply(call));
        if (a.rawBody) {
          g_dbus_message_set_body(reply.get(), a.rawBody.get());
        } else if (a.value) {
          g_dbus_message_set_body(reply.get(), g_variant_new("(v)", a.value.get()));
        }
      }
    }
  }
  {
    std::lock_guard lock(mu);
    // Checked after the reply is built, so a held reply reflects the answer configured when the
    // call arrived, and its delay is ignored.
    if (holdReplies) {
      held.push_back(std::move(reply));
      return;
    }
  }
  if (delay.count() <= 0) {
    sendNow(conn.get(), reply.get());
    return;
  }
  sendAfter(context.get(), conn.get(), std::move(reply), delay);
}

// Counts the call and wakes waiters before replying. In Never mode the invocation is dropped
// without any reply.
void FakePlayer::State::handlePause(GDBusMethodInvocation* invocation) {
  PauseMode mode;
  {
    std::lock_guard lock(mu);
    pauses++;
    mode = pauseMode;
  }
  cv.notify_all();
  GDBusMessage* call = g_dbus_method_invocation_get_message(invocation);
  switch (mode) {
    case PauseMode::Answer: {
      GUniquePtr<GDBusMessage> reply(g_dbus_message_new_method_reply(call));
      sendNow(conn.get(), reply.get());
      break;
    }
    case PauseMode::Fail: {
      GUniquePtr<GDBusMessage> reply(
          errorReply(call, "org.mpris.MediaPlayer2.Player.Error.Failed", std::string("pause refused")));
      sendNow(conn.get(), reply.get());
      break;
    }
    case PauseMode::Never:
      break;  // the caller waits for its own timeout or for us to leave
  }
}

// Neither Identity nor Volume gets a default answer, so a Get of either answers InvalidArgs until
// the test sets it.
FakePlayer::FakePlayer(const PrivateBus& bus, const std::string& name)
    : busName_("org.mpris.MediaPlayer2." + name), state_(std::make_shared<State>()) {
  State* s = state_.get();
  s->answers["PlaybackStatus"].value = bus::AdoptVariant(g_variant_new_string("Playing"));
  s->answers["Position"].value = bus::AdoptVariant(g_variant_new_int64(0));
  s->answers["CanPause"].value = bus::AdoptVariant(g_variant_new_boolean(TRUE));
  s->answers["Rate"].value = bus::AdoptVariant(g_variant_new_double(1.0));
  s->answers["Metadata"].value = bus::AdoptVariant(metadata("/org/mpris/MediaPlayer2/Track/1", 300000000));

  // The loop exists here but is not run until the thread starts, so no handler can run before the
  // name is owned.
  s->context.reset(g_main_context_new());
  s->loop.reset(g_main_loop_new(s->context.get(), FALSE));
  // Method calls are dispatched on the context that is thread-default while
  // the object is registered: ours, before its thread runs it.
  g_main_context_push_thread_default(s->context.get());
  // Each step runs only if the one before succeeded, so at most one error ends up in raw. The
  // registration loop stops at its first failure.
  GError* raw = nullptr;
  s->conn.reset(g_dbus_connection_new_for_address_sync(
      bus.Address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  if (s->conn) {
    // Keeps the test process alive when Leave closes this connection or the bus goes away.
    g_dbus_connection_set_exit_on_close(s->conn.get(), FALSE);
    s->node.reset(g_dbus_node_info_new_for_xml(kIntrospection, &raw));
  }
  if (s->node) {
    // One static vtable serves every FakePlayer and every registered interface, and each
    // registration's user data picks the State. Of the introspected methods, Get is the only one
    // that reaches the last branch.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          GUniquePtr<GDBusMethodInvocation> owned(invocation);  // replies are sent as raw messages
          auto* st = static_cast<State*>(data);
          if (std::string(iface) == kPlayerInterface && std::string(method) == "Pause") {
            st->handlePause(invocation);
          } else if (std::string(iface) == kPlayerInterface && std::string(method) == "Seek") {
            int64_t offset = 0;
            // Each offset is recorded and answered at once, whatever the pause mode.
            g_variant_get(params, "(x)", &offset);
            {
              std::lock_guard lock(st->mu);
              st->seeks.push_back(offset);
            }
            GUniquePtr<GDBusMessage> reply(
                g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation)));
            sendNow(st->conn.get(), reply.get());
          } else if (std::string(method) == "Set") {
            st->handleSet(invocation, params);
          } else {
            st->handleGet(invocation, params);
          }
        },
        nullptr, nullptr, {}};
    for (GDBusInterfaceInfo** info = s->node->interfaces; *info; info++) {
      guint id = g_dbus_connection_register_object(s->conn.get(), kPath, *info, &vtable, s, nullptr, &raw);
      if (id == 0) break;
      s->registrations.push_back(id);
    }
  }
  g_main_context_pop_thread_default(s->context.get());
  GUniquePtr<GError> error(raw);
  if (error) throw std::runtime_error("fake player " + busName_ + ": " + error->message);

  // With DO_NOT_QUEUE, a name already owned, for example by a second FakePlayer of the same name,
  // is refused rather than queued, so the constructor throws.
  GUniquePtr<GVariant> owned(g_dbus_connection_call_sync(
      s->conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", busName_.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  error.reset(raw);
  guint32 result = 0;
  // If the call failed, result stays 0, so both a failed call and a non-primary result take the
  // throw path.
  if (owned) g_variant_get(owned.get(), "(u)", &result);
  if (result != 1 /* PRIMARY_OWNER */) {
    for (guint id : s->registrations) g_dbus_connection_unregister_object(s->conn.get(), id);
    throw std::runtime_error("fake player could not own " + busName_ + (error ? ": " + std::string(error->message) : ""));
  }

  // The lambda's own copy of state_ keeps State alive for as long as the loop runs.
  thread_ = std::thread([state = state_] {
    g_main_context_push_thread_default(state->context.get());
    g_main_loop_run(state->loop.get());
    g_main_context_pop_thread_default(state->context.get());
  });
}

// Leaves the bus first, so no new calls arrive while the objects are unregistered and the loop is
// stopped.
FakePlayer::~FakePlayer() {
  Leave();
  State* s = state_.get();
  for (guint id : s->registrations) g_dbus_connection_unregister_object(s->conn.get(), id);
  // An idle source quits the loop even when it has not started running yet.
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
  // Replies still waiting for their delay go with the context's sources.
}

// Idempotent through left. The outcome of ReleaseName is ignored. After the close, later sends,
// including replies still delayed or held, fail without effect.
void FakePlayer::Leave() {
  State* s = state_.get();
  std::lock_guard lock(s->leaveMu);
  if (s->left) return;
  s->left = true;
  GUniquePtr<GVariant> released(g_dbus_connection_call_sync(
      s->conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  g_dbus_connection_close_sync(s->conn.get(), nullptr, nullptr);
}

// Replaces the whole answer except its delay. After SetDelay("Position", 100ms), a SetPosition(5)
// is still answered 100ms late.
void FakePlayer::Set(const std::string& property, GVariant* value) {
  bus::GUniquePtr<GVariant> v = bus::AdoptVariant(value);
  std::lock_guard lock(state_->mu);
  Answer& a = state_->answers[property];
  a.value = std::move(v);
  a.rawBody.reset();
  a.errorName.clear();
  a.errorText.reset();
}

void FakePlayer::SetStatus(const std::string& status) { Set("PlaybackStatus", g_variant_new_string(status.c_str())); }

void FakePlayer::SetPosition(int64_t micros) { Set("Position", g_variant_new_int64(micros)); }

// Keeps track id /org/mpris/MediaPlayer2/Track/1 and replaces only the length.
void FakePlayer::SetLength(int64_t micros) { Set("Metadata", metadata("/org/mpris/MediaPlayer2/Track/1", micros)); }

// Drops the stored value, so the property answers with the error until Set, Change or a shorthand
// gives it a value again.
void FakePlayer::SetError(const std::string& property, const std::string& errorName,
                          std::optional<std::string> text) {
  std::lock_guard lock(state_->mu);
  Answer& a = state_->answers[property];
  a.value.reset();
  a.rawBody.reset();
  a.errorName = errorName;
  a.errorText = std::move(text);
}

void FakePlayer::SetRawReply(const std::string& property, GVariant* body) {
  bus::GUniquePtr<GVariant> b = bus::AdoptVariant(body);
  std::lock_guard lock(state_->mu);
  Answer& a = state_->answers[property];
  a.value.reset();
  a.rawBody = std::move(b);
  a.errorName.clear();
  a.errorText.reset();
}

// On a property with no answer yet, this creates an empty Answer, so Get then succeeds with an
// empty body instead of failing with InvalidArgs.
void FakePlayer::SetDelay(const std::string& property, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->answers[property].delay = delay;
}

void FakePlayer::HoldReplies() {
  std::lock_guard lock(state_->mu);
  state_->holdReplies = true;
}

// The held replies are swapped out under the lock and sent outside it on the caller's thread, with
// no delay. Gets arriving afterwards are answered as usual.
void FakePlayer::ReleaseReplies() {
  std::vector<GUniquePtr<GDBusMessage>> replies;
  {
    std::lock_guard lock(state_->mu);
    state_->holdReplies = false;
    replies.swap(state_->held);
  }
  // GDBus connections may be used from any thread.
  for (const auto& reply : replies) sendNow(state_->conn.get(), reply.get());
}

int FakePlayer::HeldReplies() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->held.size());
}

// handleGet copies the hook on each call, so a replacement takes effect from the next Get.
void FakePlayer::OnGet(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(state_->mu);
  state_->onGet = std::move(fn);
}

int FakePlayer::GetCount(const std::string& property) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->getCounts.find(property);
  return it == state_->getCounts.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, std::string>> FakePlayer::GetCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

void FakePlayer::SetPauseMode(PauseMode mode) {
  std::lock_guard lock(state_->mu);
  state_->pauseMode = mode;
}

int FakePlayer::PauseCount() const {
  std::lock_guard lock(state_->mu);
  return state_->pauses;
}

// The predicate is checked before waiting, so pauses already counted return true at once. Returns
// false when timeout passes first.
bool FakePlayer::WaitForPauses(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->pauses >= n; });
}

}  // namespace hushmere::testing

namespace hushmere::testing {

// Creates the Volume answer that handleSet requires before it accepts any write.
void FakePlayer::SetVolume(double volume) { Set("Volume", g_variant_new_double(volume)); }

// There is no call that turns this back off.
void FakePlayer::FailVolumeWrites() {
  std::lock_guard lock(state_->mu);
  state_->failVolumeWrites = true;
}

void FakePlayer::DelayVolumeWrites(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->volumeWriteDelay = delay;
}

// Counts every Set reply sent, errors included. A delayed reply whose source never fires is never
// counted.
int FakePlayer::VolumeWritesAnswered() const {
  std::lock_guard lock(state_->mu);
  return state_->volumeWritesAnswered;
}

std::vector<double> FakePlayer::VolumeWrites() const {
  std::lock_guard lock(state_->mu);
  return state_->volumeWrites;
}

// Stores its own reference, because owned is still used for the signal after the lock is released.
// The signal names kPlayerInterface even for Identity.
void FakePlayer::Change(const std::string& property, GVariant* value) {
  GUniquePtr<GVariant> owned = bus::AdoptVariant(value);
  {
    std::lock_guard lock(state_->mu);
    Answer& a = state_->answers[property];
    a.value.reset(g_variant_ref(owned.get()));
    a.rawBody.reset();
    a.errorName.clear();
    a.errorText.reset();
  }
  state_->emitChanged(property, owned.get());
}

}  // namespace hushmere::testing

namespace hushmere::testing {

// Position goes back to 0 without a signal of its own; only the new Metadata is announced.
void FakePlayer::ChangeTrack(const std::string& trackID, int64_t lengthMicros) {
  {
    std::lock_guard lock(state_->mu);
    state_->answers["Position"].value = bus::AdoptVariant(g_variant_new_int64(0));
  }
  Change("Metadata", metadata(trackID.c_str(), lengthMicros));
}

// Returns a copy, so the caller's vector does not change when later Seeks arrive.
std::vector<int64_t> FakePlayer::Seeks() const {
  std::lock_guard lock(state_->mu);
  return state_->seeks;
}

}  // namespace hushmere::testing
