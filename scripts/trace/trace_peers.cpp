// The bus peers of one traced scenario: fake MPRIS players, a fake
// notification server and a scripted client, each on a bus connection of its
// own so that the trace names each by its role.
//
//   trace-peers <scenario> <bus address> <socket path> <work dir>
//
// It writes "<unique name> <role>" lines to <work dir>/roles and what it saw
// (calls the fakes received, answers, socket lines) to <work dir>/peers.log.
// On stdout it prints "ready" once every peer owns its name, then, after the
// daemon's socket answers and the scenario has run, "done" (or "failed:
// <why>"). It keeps serving until SIGTERM or SIGINT, so that the daemon's
// shutdown finds its peers still there.
//
// The fakes answer from the main loop; the scenario runs on a thread of its
// own with blocking calls, and waits for what the fakes and the client
// observed through one lock and one condition variable.
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Well-known name, object path and interface of the daemon under trace. The client sends its calls
// here, and main subscribes to every signal of kController at kDaemonPath.
constexpr const char* kDaemonName = "quorvel.Dozewick";
constexpr const char* kDaemonPath = "/quorvel/Dozewick";
constexpr const char* kController = "quorvel.Dozewick.Controller";
// Every fake player serves the MPRIS object at this path. emitChanged announces changes for
// kPlayerIface only.
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerIface = "org.mpris.MediaPlayer2.Player";
// The notifier owns the standard notification name and serves its object at this path. Both of its
// signals are emitted here.
constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";

// Introspection data shared by all fake players. Each of its two interfaces is registered at
// kPlayerPath with the same vtable, so playerGet tells them apart by the interface name it is
// given.
const char kPlayerXml[] = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// Only this node's single interface is registered. notifierMethod answers the four methods. The
// two signals are emitted by hand, from invokeAction and from the CloseNotification branch.
const char kNotifyXml[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// ---------------------------------------------------------------- shared state

std::mutex mu;                  // guards everything below and every fake's state
// The scenario thread waits on this in waitFor. The main-loop handlers and the socket reader call
// touched after each change they make under mu.
std::condition_variable changed;  // notified on every change of that state
// main opens this before any peer exists. logf flushes it after each line, so the log is complete
// even though the process ends with _exit.
FILE* logFile = nullptr;
// The zero point of the millisecond stamp at the start of each log line.
Clock::time_point startedAt = Clock::now();

// Takes mu itself, and std::mutex is not recursive, so no caller may hold mu here. That is why the
// handlers log only after they release their lock. A line looks like "   412 text".
void logf(const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(mu);
  va_list ap;
  va_start(ap, fmt);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt).count();
  fprintf(logFile, "%6lld ", static_cast<long long>(ms));
  vfprintf(logFile, fmt, ap);
  fputc('\n', logFile);
  fflush(logFile);
  va_end(ap);
}

// Notifies without holding mu. The change was already made under mu, and each waiter checks its
// predicate again under mu, so no update is lost.
void touched() { changed.notify_all(); }

// Waits up to timeout for pred (called with mu held); false on timeout.
bool waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
  // With a predicate, wait_for checks pred again after each wakeup and at the deadline, and
  // returns pred's last result. Because pred runs under mu, it may also take from shared state, as
  // command does.
  std::unique_lock<std::mutex> lock(mu);
  return changed.wait_for(lock, timeout, pred);
}

// Thrown by require on the scenario thread. The top of that thread catches it and reports "failed:
// <why>" to the log and to stdout.
struct Failure {
  std::string why;
};

// Does nothing on success. On failure it unwinds the running scenario at once.
void require(bool ok, const std::string& what) {
  if (!ok) throw Failure{what};
}

// Each peer opens its own connection, so each gets its own unique name. The message-bus flag makes
// the constructor register with the bus before it returns, which is why the unique name is ready
// for the roles file.
GDBusConnection* connectBus(const char* address, const char* role, FILE* roles) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    fprintf(stderr, "trace-peers: cannot connect %s: %s\n", role, err->message);
    // Exit code 2 stands for any setup failure, the same as in requestName and the register calls.
    exit(2);
  }
  // A closed connection does not end the process; only SIGTERM or SIGINT stop the main loop.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  // Flushed at once, so each "<unique name> <role>" line is in the file even if a later peer fails
  // and the process exits.
  fprintf(roles, "%s %s\n", g_dbus_connection_get_unique_name(c), role);
  fflush(roles);
  return c;
}

// Blocks for up to 5000 ms, and any error exits. main prints "ready" only after every call to this
// has returned.
void requestName(GDBusConnection* c, const char* name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4U),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    fprintf(stderr, "trace-peers: cannot own %s: %s\n", name, err->message);
    exit(2);
  }
  g_variant_unref(r);
}

// ---------------------------------------------------------------- fake player

struct Player {
  // Set from the player's letter in main, e.g. player-b. Its last character also names the track
  // in Metadata.
  std::string role;    // player-a ...
  std::string name;    // org.mpris.MediaPlayer2.fake_a ...
  GDBusConnection* conn = nullptr;
  std::string status;  // PlaybackStatus
  // Track length in microseconds: 300,000,000 is 300 s. Metadata reports it as mpris:length.
  int64_t length = 300'000'000;  // µs
  // The position when anchor was last set. While the player is Playing, positionNow adds the time
  // since then.
  int64_t position = 0;          // µs at anchor
  Clock::time_point anchor = Clock::now();
  // Empty means no Volume property: a Get fails with InvalidArgs, and a Set fails without being
  // counted.
  std::optional<double> volume;  // none: no Volume property
  // When set, each Pause is answered with a Failed error and the status stays as it was. The call
  // is still counted in pauses.
  bool pauseFails = false;
  // What it received (under mu).
  int pauses = 0;
  // Counts every Get of PlaybackStatus.
  int statusReads = 0;
  // Also counts each Get of PlaybackStatus, but each Pause call resets it to 0, even a failing
  // one. This lets a scenario wait for a status read that came after the pause.
  int statusReadsSincePause = 0;
  // Counts only the Volume writes that were accepted.
  int volumeWrites = 0;

  // For example, with position 10,000,000 and the anchor 2.5 s ago, this gives 12,500,000 while
  // Playing and 10,000,000 otherwise. The caller must hold mu.
  int64_t positionNow() const {
    if (status != "Playing") return position;
    return position + std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - anchor).count();
  }
  // Freezes or restarts the position clock at a change of status.
  void setStatus(const std::string& s) {
    // This must come before status changes, because positionNow reads the old status.
    // Playing→Paused adds in the time played; Paused→Playing keeps the frozen value and restarts
    // the clock from now.
    position = positionNow();
    anchor = Clock::now();
    status = s;
  }
};

// Emits PropertiesChanged to no particular destination, with one changed property and an empty
// invalidated list (the null builder for "as").
void emitChanged(Player& p, const char* property, GVariant* value) {
  GVariantBuilder changedProps;
  g_variant_builder_init(&changedProps, G_VARIANT_TYPE("a{sv}"));
  // Takes a floating value, which the builder sinks, so callers pass a freshly made GVariant.
  g_variant_builder_add(&changedProps, "{sv}", property, value);
  g_dbus_connection_emit_signal(p.conn, nullptr, kPlayerPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", kPlayerIface, &changedProps, nullptr), nullptr);
}

// Transport calls change the status. All other methods (Next, Previous, Raise, Quit and so on)
// just get an empty reply.
void playerMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar* iface, const gchar* method,
                  GVariant*, GDBusMethodInvocation* inv, gpointer data) {
  auto& p = *static_cast<Player*>(data);
  logf("%s: %s.%s from %s", p.role.c_str(), iface, method, sender);
  std::string m = method;
  if (m == "Pause" || m == "Play" || m == "PlayPause" || m == "Stop") {
    bool fail = false;
    std::string next;
    {
      // Transitions: Pause turns Playing into Paused and keeps any other status; Play gives
      // Playing; Stop gives Stopped; PlayPause gives Paused from Playing and Playing from anything
      // else.
      std::lock_guard<std::mutex> lock(mu);
      if (m == "Pause") {
        p.pauses++;
        p.statusReadsSincePause = 0;
      }
      fail = m == "Pause" && p.pauseFails;
      if (!fail) {
        if (m == "Pause") next = p.status == "Playing" ? "Paused" : p.status;
        if (m == "Play") next = "Playing";
        if (m == "Stop") next = "Stopped";
        if (m == "PlayPause") next = p.status == "Playing" ? "Paused" : "Playing";
      }
    }
    // Wakes the scenario before the reply goes out, so a wait on pauses sees failing pauses too.
    touched();
    if (fail) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                 "the fake player refuses to pause");
      return;
    }
    bool emit = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Only a real change is announced. A Pause sent to a Paused player is answered, but no
      // signal follows.
      emit = next != p.status;
      // Runs even when the status stays the same. It only re-anchors the clock, which leaves
      // positionNow unchanged.
      p.setStatus(next);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
    // As real players do: the change of status follows the reply.
    if (emit) emitChanged(p, "PlaybackStatus", g_variant_new_string(next.c_str()));
    return;
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

// Properties of the root interface answer Identity, empty string lists, or false. Unlisted Player
// properties (CanPlay and the others) answer true.
GVariant* playerGet(GDBusConnection*, const gchar* sender, const gchar*, const gchar* iface, const gchar* prop,
                    GError** error, gpointer data) {
  auto& p = *static_cast<Player*>(data);
  std::string name = prop;
  GVariant* v = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (std::string(iface) == "org.mpris.MediaPlayer2") {
      if (name == "Identity") v = g_variant_new_string(p.role.c_str());
      else if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") v = g_variant_new_strv(nullptr, 0);
      else v = g_variant_new_boolean(FALSE);
    } else if (name == "PlaybackStatus") {
      p.statusReads++;
      p.statusReadsSincePause++;
      v = g_variant_new_string(p.status.c_str());
    } else if (name == "Position") {
      v = g_variant_new_int64(p.positionNow());
    } else if (name == "Rate") {
      v = g_variant_new_double(1.0);
    } else if (name == "Volume") {
      // With no volume, v stays null, and the error set below becomes the reply.
      if (p.volume) v = g_variant_new_double(*p.volume);
    } else if (name == "Metadata") {
      GVariantBuilder md;
      g_variant_builder_init(&md, G_VARIANT_TYPE("a{sv}"));
      // Uses the role's last character, e.g. player-a gives /trace/a/track/1.
      std::string track = "/trace/" + p.role.substr(p.role.size() - 1) + "/track/1";
      g_variant_builder_add(&md, "{sv}", "mpris:trackid", g_variant_new_object_path(track.c_str()));
      g_variant_builder_add(&md, "{sv}", "mpris:length", g_variant_new_int64(p.length));
      g_variant_builder_add(&md, "{sv}", "xesam:title", g_variant_new_string(("track of " + p.role).c_str()));
      v = g_variant_builder_end(&md);
    } else {
      v = g_variant_new_boolean(TRUE);  // CanPlay, CanPause, CanSeek, CanControl
    }
  }
  touched();
  // Logs after the lock is released, because logf takes mu.
  logf("%s: Get %s.%s from %s%s", p.role.c_str(), iface, prop, sender, v ? "" : " -> no such property");
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "the fake player has no %s", prop);
  return v;
}

// Only Volume can be written. Rate is declared readwrite in the XML but is still refused as
// read-only here.
gboolean playerSet(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* prop,
                   GVariant* value, GError** error, gpointer data) {
  auto& p = *static_cast<Player*>(data);
  std::string name = prop;
  if (name != "Volume") {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "the fake player keeps its %s", prop);
    return FALSE;
  }
  bool had = false;
  double v = g_variant_get_double(value);
  {
    std::lock_guard<std::mutex> lock(mu);
    had = p.volume.has_value();
    // A player without Volume keeps it that way, and the refused write is not counted.
    if (had) {
      p.volume = v;
      p.volumeWrites++;
    }
  }
  touched();
  logf("%s: Set Volume %.4f from %s%s", p.role.c_str(), v, sender, had ? "" : " -> no such property");
  if (!had) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "the fake player has no Volume");
    return FALSE;
  }
  // GDBus answers the Set when this returns; the change is announced after
  // that answer, as a player built on GDBus's skeletons does.
  struct change {
    Player* p;
    double v;
  };
  // Queued on the default main context, which main runs. The callback therefore fires only after
  // GDBus has sent the Set reply.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* c = static_cast<change*>(data);
        emitChanged(*c->p, "Volume", g_variant_new_double(c->v));
        delete c;
        return G_SOURCE_REMOVE;
      },
      new change{&p, v});
  return TRUE;
}

// One vtable serves all players; the Player passed as user data at registration selects which one
// a call is for.
const GDBusInterfaceVTable kPlayerVTable = {playerMethod, playerGet, playerSet, {nullptr}};

// Registers the objects before asking for the name, so any call that reaches the name finds them.
void exportPlayer(Player& p, const char* address, FILE* roles) {
  p.conn = connectBus(address, p.role.c_str(), roles);
  // Parsed once and reused for every player.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPlayerXml, nullptr);
  for (GDBusInterfaceInfo** i = node->interfaces; *i; ++i) {
    GError* err = nullptr;
    if (!g_dbus_connection_register_object(p.conn, kPlayerPath, *i, &kPlayerVTable, &p, nullptr, &err)) {
      fprintf(stderr, "trace-peers: register: %s\n", err->message);
      exit(2);
    }
  }
  requestName(p.conn, p.name.c_str());
}

// ---------------------------------------------------------------- fake notifier

struct Notifier {
  GDBusConnection* conn = nullptr;
  std::string action;  // invoked on every notification shortly after it is shown; empty: none
  // IDs start at 1 and go up by one per Notify. The replaces_id argument is not read.
  uint32_t nextID = 1;
  // What it received (under mu).
  int notifies = 0;
  int closes = 0;
  // The IDs handed out, in the order they were issued.
  std::vector<uint32_t> shown;
};

// Heap-allocated per Notify, and deleted by invokeAction when it fires.
struct pendingAction {
  Notifier* n;
  uint32_t id;
};

// Broadcasts ActionInvoked with the notification's ID and the configured action key, as the key
// stands when the timer fires.
gboolean invokeAction(gpointer data) {
  auto* a = static_cast<pendingAction*>(data);
  logf("notifier: ActionInvoked %u %s", a->id, a->n->action.c_str());
  g_dbus_connection_emit_signal(a->n->conn, nullptr, kNotifyPath, kNotifyName, "ActionInvoked",
                                g_variant_new("(us)", a->id, a->n->action.c_str()), nullptr);
  delete a;
  return G_SOURCE_REMOVE;
}

void notifierMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto& n = *static_cast<Notifier*>(data);
  std::string m = method;
  if (m == "Notify") {
    uint32_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      id = n.nextID++;
      n.notifies++;
      n.shown.push_back(id);
    }
    touched();
    // Printed with type annotations, so the log shows the exact argument types the daemon sent.
    gchar* text = g_variant_print(params, TRUE);
    logf("notifier: Notify %s from %s -> %u", text, sender, id);
    g_free(text);
    // Replies before starting the click timer, so the caller has the ID before ActionInvoked can
    // arrive.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    // The user's click, a moment after the bubble shows.
    if (!n.action.empty()) g_timeout_add(300, invokeAction, new pendingAction{&n, id});
    return;
  }
  if (m == "CloseNotification") {
    uint32_t id = 0;
    g_variant_get(params, "(u)", &id);
    {
      std::lock_guard<std::mutex> lock(mu);
      n.closes++;
    }
    touched();
    logf("notifier: CloseNotification %u from %s", id, sender);
    // The reply goes out before NotificationClosed, in the same order as on the other paths.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // Reason 3: closed by a call to CloseNotification.
    g_dbus_connection_emit_signal(n.conn, nullptr, kNotifyPath, kNotifyName, "NotificationClosed",
                                  g_variant_new("(uu)", id, 3U), nullptr);
    return;
  }
  if (m == "GetCapabilities") {
    // The array is NULL-terminated, as the ^as format needs.
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    return;
  }
  if (m == "GetServerInformation") {
    // The spec's four fields, in order: name, vendor, version and spec version.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "trace-notifier", "trace", "1", "1.2"));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

// No Get or Set handlers, because the notifier declares no properties.
const GDBusInterfaceVTable kNotifierVTable = {notifierMethod, nullptr, nullptr, {nullptr}};

void exportNotifier(Notifier& n, const char* address, FILE* roles) {
  n.conn = connectBus(address, "notifier", roles);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotifyXml, nullptr);
  GError* err = nullptr;
  if (!g_dbus_connection_register_object(n.conn, kNotifyPath, node->interfaces[0], &kNotifierVTable, &n, nullptr,
                                         &err)) {
    fprintf(stderr, "trace-peers: register: %s\n", err->message);
    exit(2);
  }
  requestName(n.conn, kNotifyName);
}

// ---------------------------------------------------------------- client

struct Client {
  GDBusConnection* conn = nullptr;
  // Blocking reads on this happen only in socketReader; writes happen only in command.
  int fd = -1;                                  // the daemon's control socket
  // Signal member names, in order of arrival. Their arguments are not kept.
  std::vector<std::string> signals;             // the daemon's signals, in arrival order (under mu)
  // Lines that start with {"event", which command never takes as answers.
  std::vector<std::string> socketEvents;        // event lines (under mu)
  // Queued in order of arrival; command takes from the front.
  std::deque<std::string> socketAnswers;        // answer lines not yet taken (under mu)
  bool socketClosed = false;

  // Scans the whole list. The caller holds mu, as waitSignal's predicate does.
  int count(const std::string& member) const {
    int k = 0;
    for (const auto& s : signals) k += s == member;
    return k;
  }
};

// Runs on the main loop for any sender whose signal matches kController at kDaemonPath.
void onDaemonSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                    GVariant*, gpointer data) {
  auto& c = *static_cast<Client*>(data);
  {
    std::lock_guard<std::mutex> lock(mu);
    c.signals.emplace_back(member);
  }
  touched();
  logf("client: signal %s from %s", member, sender);
}

// Emits a marker that names the next step; only the monitor hears it. The
// round trip to the bus that follows makes sure the bus has passed the marker
// on before the step starts, so the trace shows it ahead of all the step
// causes.
void mark(Client& c, const std::string& step) {
  logf("step: %s", step.c_str());
  g_dbus_connection_emit_signal(c.conn, nullptr, "/trace", "trace.Trace", "Step",
                                g_variant_new("(s)", step.c_str()), nullptr);
  // Messages on one connection reach the bus in order, so once the bus answers this Ping it has
  // already routed the Step signal. The result is dropped.
  GVariant* r = g_dbus_connection_call_sync(c.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

// A method call to the daemon with the exact header and body given; iface may
// be null (a call without an interface field). Logs the answer.
void call(Client& c, const char* path, const char* iface, const char* member, GVariant* body,
          const char* dest = kDaemonName) {
  // Builds the message by hand so that iface may be null and the body is sent exactly as given.
  // Setting the body sinks a floating GVariant.
  GDBusMessage* msg = g_dbus_message_new_method_call(dest, path, iface, member);
  if (body) g_dbus_message_set_body(msg, body);
  GError* err = nullptr;
  // An error reply still counts as a reply here and is printed like any other. Only a timeout or a
  // broken connection gives null. Neither case throws, because the methods scenario sends calls
  // that must fail.
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
      c.conn, msg, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 5000, nullptr, nullptr, &err);
  if (!reply) {
    logf("client: %s.%s at %s: no answer: %s", iface ? iface : "(none)", member, path, err->message);
    g_error_free(err);
  } else {
    gchar* text = g_dbus_message_print(reply, 2);
    logf("client: %s.%s at %s ->\n%s", iface ? iface : "(none)", member, path, text);
    g_free(text);
    g_object_unref(reply);
  }
  g_object_unref(msg);
}

// Runs detached for the life of the process. buf keeps a partial line across reads. For example,
// reading {"ok":true}\n{"ev queues one answer and keeps {"ev until the rest arrives.
void socketReader(Client* c) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(c->fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      logf("socket: < %s", line.c_str());
      {
        std::lock_guard<std::mutex> lock(mu);
        // rfind from position 0 checks for a prefix only.
        if (line.rfind("{\"event\"", 0) == 0) {
          c->socketEvents.push_back(line);
        } else {
          c->socketAnswers.push_back(line);
        }
      }
      touched();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    c->socketClosed = true;
  }
  touched();
}

// Connects to the daemon's socket, retrying while the daemon starts.
void connectSocket(Client& c, const std::string& path) {
  // Retries every 50 ms for up to 30 s, which comes to about 600 attempts.
  auto deadline = Clock::now() + 30s;
  for (;;) {
    // Each attempt uses a fresh socket, and the failed one is closed below.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zero-initialised addr, together with copying at most size−1 bytes, keeps sun_path
    // NUL-terminated.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      c.fd = fd;
      break;
    }
    close(fd);
    require(Clock::now() < deadline, "the daemon's socket never answered");
    std::this_thread::sleep_for(50ms);
  }
  // The reader starts only once fd is connected. It holds a pointer into peers, which lives until
  // _exit.
  std::thread(socketReader, &c).detach();
}

// Sends one command line and waits for its answer.
std::string command(Client& c, const std::string& line) {
  // Answers are matched to commands only by order, so each command must get exactly one answer
  // line before the next is sent.
  logf("socket: > %s", line.c_str());
  std::string out = line + "\n";
  // A short write counts as a failure, just like an error return.
  require(write(c.fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()), "socket write failed");
  std::string answer;
  // The predicate takes the answer off the queue while it holds mu, so no other waiter can see it.
  require(waitFor(5s,
                  [&] {
                    if (c.socketAnswers.empty()) return false;
                    answer = c.socketAnswers.front();
                    c.socketAnswers.pop_front();
                    return true;
                  }),
          "no answer to " + line);
  return answer;
}

// n counts all signals of that member since start-up. For example, TimerConfigured with n = 2
// waits for the second one ever received.
void waitSignal(Client& c, const std::string& member, int n, std::chrono::milliseconds timeout = 20s) {
  require(waitFor(timeout, [&] { return c.count(member) >= n; }),
          "signal " + member + " #" + std::to_string(n) + " never came");
}

// ---------------------------------------------------------------- scenarios

struct Peers {
  Client client;
  // Index 0 is player a, in the order of Scenario::players.
  std::vector<std::unique_ptr<Player>> players;
  // Null in scenarios that have no notifier.
  std::unique_ptr<Notifier> notifier;

  // at() checks the index, e.g. 'c' gives index 2.
  Player& player(char which) { return *players.at(static_cast<size_t>(which - 'a')); }
};

// The player's starting status. An empty volume means the player has no Volume property.
struct PlayerSetup {
  const char* status;
  std::optional<double> volume;
  bool pauseFails = false;
};

struct Scenario {
  std::vector<PlayerSetup> players;
  bool notifier = false;
  // The action key the notifier sends after each Notify; empty means no click.
  std::string action;  // the notifier's click
  // Runs on the scenario thread once the daemon's socket has connected.
  std::function<void(Peers&)> run;
};

// A plain sleep, so late traffic appears in the trace before the next marker.
void settle(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Uses the bus only and has no players. Each call follows a marker, and after the create and
// cancel that succeed it waits for the signal, so the signal appears before the next marker.
void methods(Peers& p) {
  Client& c = p.client;
  GVariant* none = nullptr;
  mark(c, "HasTimer, no timer");
  call(c, kDaemonPath, kController, "HasTimer", none);
  mark(c, "GetTimer, no timer");
  call(c, kDaemonPath, kController, "GetTimer", none);
  mark(c, "CreateTimer -5 false 0 (negative)");
  call(c, kDaemonPath, kController, "CreateTimer", g_variant_new("(xbx)", gint64{-5}, FALSE, gint64{0}));
  mark(c, "CreateTimer 3600 true 300 (ok)");
  call(c, kDaemonPath, kController, "CreateTimer", g_variant_new("(xbx)", gint64{3600}, TRUE, gint64{300}));
  waitSignal(c, "TimerConfigured", 1);
  mark(c, "CreateTimer 60 false 0 (already exists)");
  call(c, kDaemonPath, kController, "CreateTimer", g_variant_new("(xbx)", gint64{60}, FALSE, gint64{0}));
  mark(c, "HasTimer, a timer");
  call(c, kDaemonPath, kController, "HasTimer", none);
  mark(c, "GetTimer, a timer");
  call(c, kDaemonPath, kController, "GetTimer", none);
  mark(c, "CancelTimer (ok)");
  call(c, kDaemonPath, kController, "CancelTimer", none);
  waitSignal(c, "TimerRemoved", 1);
  mark(c, "CancelTimer (not found)");
  call(c, kDaemonPath, kController, "CancelTimer", none);
  // The daemon's own path, the root, and the path between them.
  for (const char* path : {kDaemonPath, "/", "/quorvel"}) {
    mark(c, std::string("Introspect at ") + path);
    call(c, path, "org.freedesktop.DBus.Introspectable", "Introspect", none);
  }
  mark(c, "Peer.Ping");
  call(c, kDaemonPath, "org.freedesktop.DBus.Peer", "Ping", none);
  mark(c, "Peer.GetMachineId");
  call(c, kDaemonPath, "org.freedesktop.DBus.Peer", "GetMachineId", none);
  mark(c, "CreateTimer with signature s (wrong signature)");
  call(c, kDaemonPath, kController, "CreateTimer", g_variant_new("(s)", "1800"));
  mark(c, "CreateTimer with no arguments (wrong signature)");
  call(c, kDaemonPath, kController, "CreateTimer", none);
  mark(c, "HasTimer with an argument (wrong signature)");
  call(c, kDaemonPath, kController, "HasTimer", g_variant_new("(b)", TRUE));
  mark(c, "Frobnicate (unknown method)");
  call(c, kDaemonPath, kController, "Frobnicate", none);
  // Beyond the list: the generic answers a client may meet.
  mark(c, "HasTimer without an interface field");
  call(c, kDaemonPath, nullptr, "HasTimer", none);
  mark(c, "HasTimer on an unknown interface");
  call(c, kDaemonPath, "quorvel.Dozewick.Nothing", "HasTimer", none);
  mark(c, "HasTimer at an unknown path");
  call(c, "/quorvel/Nothing", kController, "HasTimer", none);
  mark(c, "HasTimer at /");
  call(c, "/", kController, "HasTimer", none);
  mark(c, "Properties.GetAll of the controller");
  call(c, kDaemonPath, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kController));
  mark(c, "Peer.Ping at /");
  call(c, "/", "org.freedesktop.DBus.Peer", "Ping", none);
  mark(c, "Introspect at /quorvel/Dozewick/child");
  call(c, "/quorvel/Dozewick/child", "org.freedesktop.DBus.Introspectable", "Introspect", none);
}

// Arms through the socket and waits for the firing's TimerRemoved signal.
void armAndWait(Peers& p, const std::string& create, int removed = 1) {
  Client& c = p.client;
  mark(c, "socket: " + create);
  std::string answer = command(c, create);
  require(answer == "{\"ok\":true}", "create answered " + answer);
  waitSignal(c, "TimerRemoved", removed);
}

void firing(Peers& p) {
  armAndWait(p, "create 1");
  // Player c refuses to pause but still counts its Pause. Player b starts Paused and is not
  // checked.
  require(waitFor(5s, [&] { return p.player('a').pauses == 1 && p.player('c').pauses == 1; }), "no pause");
  settle(300ms);
}

void trackEnd(Peers& p) {
  {
    // About 2.5 s left in the track when armed: 1.5 s when the timer fires.
    std::lock_guard<std::mutex> lock(mu);
    // Done under mu because playerGet reads these fields on the main loop. The position becomes
    // 200,000,000 − 2,500,000 = 197,500,000 µs, and since a is Playing it keeps advancing.
    Player& a = p.player('a');
    a.length = 200'000'000;
    a.position = a.length - 2'500'000;
    a.anchor = Clock::now();
  }
  armAndWait(p, "create 1 true 5");
  settle(300ms);
}

void fade(Peers& p) {
  armAndWait(p, "create 3");
  // The volume is set back after the pause.
  require(waitFor(5s, [&] { return p.player('a').volume == 0.8; }), "volume never set back");
  settle(500ms);
}

void fadeCancel(Peers& p) {
  Client& c = p.client;
  mark(c, "socket: create 3");
  require(command(c, "create 3") == "{\"ok\":true}", "create refused");
  // Three accepted Volume writes show the fade is under way before the cancel.
  require(waitFor(5s, [&] { return p.player('a').volumeWrites >= 3; }), "no fade");
  mark(c, "socket: cancel");
  require(command(c, "cancel") == "{\"ok\":true}", "cancel refused");
  waitSignal(c, "TimerRemoved", 1);
  require(waitFor(5s, [&] { return p.player('a').volume == 0.8; }), "volume never set back");
  settle(500ms);
}

void fadeShutdown(Peers& p) {
  Client& c = p.client;
  mark(c, "socket: create 3");
  require(command(c, "create 3") == "{\"ok\":true}", "create refused");
  // Returns as soon as the fade is seen. The thread then marks the shutdown and prints "done"
  // while the fade is still running.
  require(waitFor(5s, [&] { return p.player('a').volumeWrites >= 3; }), "no fade");
  // The shutdown comes while the fade goes on.
}

void warn(Peers& p) {
  armAndWait(p, "create 3");
  // Exactly one Notify and one CloseNotification.
  require(waitFor(5s, [&] { return p.notifier->notifies == 1 && p.notifier->closes == 1; }),
          "the notification was not shown and closed");
  settle(300ms);
}

void warnAction(Peers& p) {
  Client& c = p.client;
  // Shared by warn-cancel and warn-extend, which differ only in the notifier's action.
  armAndWait(p, "create 3");
  require(waitFor(5s, [&] { return p.notifier->closes == 1; }), "the notification was not closed");
  // Extending must produce a second TimerConfigured.
  if (p.notifier->action == "extend") waitSignal(c, "TimerConfigured", 2);
  settle(500ms);
  // After the 500 ms pause, player a must have received no Pause at all.
  require(p.player('a').pauses == 0, "a cancelled or extended timer paused the player");
}

void warnShutdown(Peers& p) {
  Client& c = p.client;
  mark(c, "socket: create 3");
  require(command(c, "create 3") == "{\"ok\":true}", "create refused");
  // The shutdown comes while the notification is on screen, before the pause.
  require(waitFor(5s, [&] { return p.notifier->notifies == 1; }), "no notification");
  settle(200ms);
}

// No notifier owns its name in this scenario. The timer is simply left to fire.
void warnNoServer(Peers& p) {
  armAndWait(p, "create 3");
  settle(300ms);
}

void rearm(Peers& p) {
  Client& c = p.client;
  armAndWait(p, "create 1");
  // The watch starts from a read of the statuses after the pause.
  require(waitFor(5s, [&] { return p.player('a').statusReadsSincePause >= 1; }), "no status read after the pause");
  settle(500ms);
  mark(c, "player-a plays again");
  {
    std::lock_guard<std::mutex> lock(mu);
    // The status is changed under mu, then announced from this thread on player a's own
    // connection.
    p.player('a').setStatus("Playing");
  }
  emitChanged(p.player('a'), "PlaybackStatus", g_variant_new_string("Playing"));
  // The second TimerConfigured must come within 5 s of the PropertiesChanged signal.
  waitSignal(c, "TimerConfigured", 2, 5s);
  waitSignal(c, "TimerRemoved", 2);
  // The second firing's Pause resets the counter, so this waits for a status read made after that
  // pause.
  require(waitFor(5s, [&] { return p.player('a').statusReadsSincePause >= 1; }), "no status read after the pause");
  settle(500ms);
}

void rearmExpire(Peers& p) {
  armAndWait(p, "create 1");
  require(waitFor(5s, [&] { return p.player('a').statusReadsSincePause >= 1; }), "no status read after the pause");
  // The window (1 s) ends without a play.
  settle(1500ms);
}

std::map<std::string, Scenario> scenarios() {
  // Playing with volume 1.0, and Paused with volume 1.0. Player letters follow their order in each
  // list.
  const PlayerSetup playing{"Playing", 1.0};
  const PlayerSetup paused{"Paused", 1.0};
  std::map<std::string, Scenario> s;
  // The fields in order: players, whether there is a notifier, the click action, and the function
  // to run.
  s["methods"] = {{}, false, "", methods};
  // Player c plays but refuses every Pause.
  s["firing"] = {{playing, paused, {"Playing", 1.0, true}}, false, "", firing};
  s["track-end"] = {{playing, paused}, false, "", trackEnd};
  // Player a starts at volume 0.8, the value fade waits to see restored.
  s["fade"] = {{{"Playing", 0.8}, paused}, false, "", fade};
  s["fade-cancel"] = {{{"Playing", 0.8}}, false, "", fadeCancel};
  s["fade-shutdown"] = {{{"Playing", 0.8}}, false, "", fadeShutdown};
  s["warn"] = {{playing}, true, "", warn};
  s["warn-cancel"] = {{playing}, true, "cancel", warnAction};
  s["warn-extend"] = {{playing}, true, "extend", warnAction};
  s["warn-shutdown"] = {{playing}, true, "", warnShutdown};
  s["warn-noserver"] = {{playing}, false, "", warnNoServer};
  s["rearm"] = {{playing, paused}, false, "", rearm};
  s["rearm-expire"] = {{playing}, false, "", rearmExpire};
  return s;
}

// Stops the main loop. main then flushes every connection and exits.
gboolean onQuit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: trace-peers <scenario> <bus address> <socket path> <work dir>\n");
    return 2;
  }
  // The scenario name must match a key here exactly. Otherwise the known names are listed and the
  // exit code is 2.
  auto all = scenarios();
  auto it = all.find(argv[1]);
  if (it == all.end()) {
    fprintf(stderr, "trace-peers: unknown scenario %s; known:", argv[1]);
    for (const auto& [name, s] : all) fprintf(stderr, " %s", name.c_str());
    fprintf(stderr, "\n");
    return 2;
  }
  const Scenario& scenario = it->second;
  const char* address = argv[2];
  const std::string socketPath = argv[3];
  const std::string dir = argv[4];
  // Opened before any peer connects, because every handler logs through it.
  logFile = fopen((dir + "/peers.log").c_str(), "w");
  FILE* roles = fopen((dir + "/roles").c_str(), "w");
  if (!logFile || !roles) {
    perror("trace-peers: work dir");
    return 2;
  }
  // Line-buffered, so a reader of the pipe sees "ready" and "done" as soon as each is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  auto peers = std::make_unique<Peers>();
  // The client first, then the players in order, then the notifier: the
  // same order, so the same unique names, in every run.
  peers->client.conn = connectBus(address, "client", roles);
  // Matches any sender and any member of kController at kDaemonPath. The handler runs on the main
  // loop once it starts.
  g_dbus_connection_signal_subscribe(peers->client.conn, nullptr, kController, nullptr, kDaemonPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, onDaemonSignal, &peers->client, nullptr);
  char which = 'a';
  for (const PlayerSetup& setup : scenario.players) {
    auto pl = std::make_unique<Player>();
    pl->role = std::string("player-") + which;
    pl->name = std::string("org.mpris.MediaPlayer2.fake_") + which;
    pl->status = setup.status;
    pl->volume = setup.volume;
    pl->pauseFails = setup.pauseFails;
    // Every player starts 10 s into its track. trackEnd later moves player a.
    pl->position = 10'000'000;
    exportPlayer(*pl, address, roles);
    peers->players.push_back(std::move(pl));
    // Gives the next player the next letter: a, b, c.
    which++;
  }
  if (scenario.notifier) {
    peers->notifier = std::make_unique<Notifier>();
    peers->notifier->action = scenario.action;
    exportNotifier(*peers->notifier, address, roles);
  }
  // Closed once every role line is written, before "ready".
  fclose(roles);
  // The client's AddMatch is answered before anything else starts.
  g_dbus_connection_call_sync(peers->client.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                              nullptr);
  // Printed only after every connection has owned its name and the GetId round trip has finished.
  printf("ready\n");

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Either signal stops the main loop through onQuit.
  g_unix_signal_add(SIGTERM, onQuit, loop);
  g_unix_signal_add(SIGINT, onQuit, loop);

  // Captures peers and scenario by reference. Both stay valid because main never returns; it ends
  // with _exit.
  std::thread([&peers, &scenario, socketPath] {
    try {
      connectSocket(peers->client, socketPath);
      // The daemon's socket answers once start-up is done; whatever it sends
      // on the bus as start-up ends goes out before the first step.
      settle(500ms);
      scenario.run(*peers);
      // bus-trace.sh sends the daemon SIGTERM once it reads "done".
      mark(peers->client, "shutdown");
      logf("done");
      printf("done\n");
    } catch (const Failure& f) {
      logf("failed: %s", f.why.c_str());
      printf("failed: %s\n", f.why.c_str());
    }
  }).detach();

  g_main_loop_run(loop);
  // Sends any queued replies and signals before the process ends.
  for (auto& pl : peers->players) g_dbus_connection_flush_sync(pl->conn, nullptr, nullptr);
  if (peers->notifier) g_dbus_connection_flush_sync(peers->notifier->conn, nullptr, nullptr);
  g_dbus_connection_flush_sync(peers->client.conn, nullptr, nullptr);
  logf("stopped");
  // _exit skips stdio's own flushing, so stdout is flushed by hand. The log was already flushed
  // after each line.
  fflush(stdout);
  // The scenario thread may still wait: leave without unwinding it.
  _exit(0);
}
