// Fake MPRIS players for the firing benchmark, in a process of their own so
// that their answers never wait for the harness: each player owns
// org.mpris.MediaPlayer2.<prefix><index> on a bus connection of its own and
// answers from this process's main loop.
//
//   fake_players <prefix> <first index> <count>      (bus: DBUS_SESSION_BUS_ADDRESS)
//
// Commands on stdin, one per line:
//   reset   players with an even index become "Playing", the others "Paused";
//           answers "ok <number playing>"
//   report  answers "report <paused> <expected> <first ns> <last ns>"
// When every player that was playing at the last reset has received Pause,
// it prints "done <first ns> <last ns>": CLOCK_MONOTONIC at the arrival of
// the first and of the last of those Pause calls (the same clock in every
// process of the machine). A Pause to a paused player changes nothing.
#include <gio/gio.h>
#include <glib-unix.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// main registers interfaces[0] and then interfaces[1] of this description on each player's
// connection. Every property is read-only.
const char kIntrospection[] = R"(<node>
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
    <property name="LoopStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Shuffle" type="b" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// CLOCK_MONOTONIC in nanoseconds, held in a 64-bit gint64.
gint64 monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<gint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// index is both the suffix of the bus name and the parity that reset uses. playing is set by reset
// and cleared by the first counted pause.
struct Player {
  int index = 0;
  GDBusConnection* conn = nullptr;
  bool playing = false;
};

// The single process-wide state, shared by the D-Bus handlers and the stdin handler. Both run from
// the one main loop.
struct Host {
  std::vector<Player> players;
  int expected = 0;  // playing at the last reset
  int paused = 0;    // of those, paused since
  gint64 first = 0;
  gint64 last = 0;
  // Holds bytes read from stdin that do not yet end in a newline.
  std::string input;
};

Host host;

// The time is taken before the playing check, and a player that is not playing returns at once, so
// each player counts once per reset. For example, after a reset of indices 0 to 3, expected is 2.
// A Pause to 0 sets first and last; a Pause to 1 is ignored; a Pause to 2 sets last, makes paused
// 2 and prints "done". When expected is 0, "done" is never printed.
void pauseArrived(Player& p) {
  gint64 now = monoNs();
  if (!p.playing) return;
  p.playing = false;
  if (host.paused == 0) host.first = now;
  host.last = now;
  if (++host.paused == host.expected) {
    std::printf("done %lld %lld\n", static_cast<long long>(host.first), static_cast<long long>(host.last));
    std::fflush(stdout);
  }
}

// Pause and Stop always count. PlayPause counts only while the player is playing, and every other
// method changes nothing. Every call gets an empty reply.
void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method, GVariant*,
                GDBusMethodInvocation* invocation, gpointer data) {
  auto* p = static_cast<Player*>(data);
  if (g_str_equal(iface, "org.mpris.MediaPlayer2.Player") &&
      (g_str_equal(method, "Pause") || g_str_equal(method, "Stop") ||
       (g_str_equal(method, "PlayPause") && p->playing))) {
    pauseArrived(*p);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The "Can" prefix test comes after the three names that answer true, so CanPause, CanPlay and
// CanControl are true and every other Can* property is false. Any name not matched gets an
// unknown-property error.
GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                      gpointer data) {
  auto* p = static_cast<Player*>(data);
  std::string n = name;
  if (n == "PlaybackStatus") return g_variant_new_string(p->playing ? "Playing" : "Paused");
  if (n == "Position") return g_variant_new_int64(0);
  if (n == "Rate" || n == "Volume" || n == "MinimumRate" || n == "MaximumRate") return g_variant_new_double(1.0);
  if (n == "LoopStatus") return g_variant_new_string("None");
  if (n == "Metadata") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path("/org/mpris/MediaPlayer2/Track/1"));
    g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(300000000));
    return g_variant_builder_end(&b);
  }
  if (n == "Identity") return g_variant_new_string("bench player");
  if (n == "SupportedUriSchemes" || n == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
  if (n == "CanPause" || n == "CanPlay" || n == "CanControl") return g_variant_new_boolean(TRUE);
  if (n.rfind("Can", 0) == 0 || n == "HasTrackList" || n == "Shuffle") return g_variant_new_boolean(FALSE);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// There is no set-property handler.
const GDBusInterfaceVTable kVTable = {methodCall, getProperty, nullptr, {nullptr}};

// Each line is one command, and every answer is flushed at once so the reading process sees it
// without waiting. "report" before any counted pause shows 0 for both times.
void command(const std::string& line) {
  if (line == "reset") {
    host.expected = 0;
    host.paused = 0;
    host.first = host.last = 0;
    for (Player& p : host.players) {
      p.playing = p.index % 2 == 0;
      if (p.playing) host.expected++;
    }
    std::printf("ok %d\n", host.expected);
  } else if (line == "report") {
    std::printf("report %d %d %lld %lld\n", host.paused, host.expected, static_cast<long long>(host.first),
                static_cast<long long>(host.last));
  } else {
    std::printf("error unknown command %s\n", line.c_str());
  }
  std::fflush(stdout);
}

// Reads up to 512 bytes at a time. End of input or a read error quits the main loop and removes
// the watch. Every complete line is passed to command, and a trailing partial line waits in
// host.input for the next read.
gboolean onStdin(gint fd, GIOCondition, gpointer loop) {
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  host.input.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = host.input.find('\n')) != std::string::npos) {
    std::string line = host.input.substr(0, nl);
    host.input.erase(0, nl + 1);
    command(line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fake_players <prefix> <first index> <count>\n");
    return 2;
  }
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) {
    std::fprintf(stderr, "fake_players: DBUS_SESSION_BUS_ADDRESS is not set\n");
    return 2;
  }
  const std::string prefix = argv[1];
  // atoi gives 0 for text that is not a number.
  const int first = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);

  GError* err = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &err);
  if (!node) {
    std::fprintf(stderr, "fake_players: %s\n", err->message);
    return 1;
  }
  // The vector is sized once here and never resized, so the &p given to each registration below
  // stays valid for the life of the process.
  host.players.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Player& p = host.players[static_cast<size_t>(i)];
    p.index = first + i;
    p.conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!p.conn) {
      std::fprintf(stderr, "fake_players: connect: %s\n", err->message);
      return 1;
    }
    // Both interfaces are registered at the same object path, with the player as user data.
    for (int k = 0; k < 2; ++k) {
      if (!g_dbus_connection_register_object(p.conn, "/org/mpris/MediaPlayer2", node->interfaces[k], &kVTable, &p,
                                             nullptr, &err)) {
        std::fprintf(stderr, "fake_players: register: %s\n", err->message);
        return 1;
      }
    }
    std::string name = "org.mpris.MediaPlayer2." + prefix + std::to_string(p.index);
    // If the call fails or the reply code is anything but 1, the program exits with status 1.
    GVariant* reply = g_dbus_connection_call_sync(p.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    guint32 code = 0;
    if (reply) g_variant_get(reply, "(u)", &code);
    if (!reply || code != 1) {
      std::fprintf(stderr, "fake_players: cannot own %s\n", name.c_str());
      return 1;
    }
    g_variant_unref(reply);
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // stdin is watched on the default context, the same one that dispatches the D-Bus calls, so
  // commands and method calls are handled one at a time.
  g_unix_fd_add(0, G_IO_IN, onStdin, loop);
  // Printed only after every player owns its name.
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  g_main_loop_run(loop);
  return 0;
}
