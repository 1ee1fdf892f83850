// Reference for the firing benchmark: the bus calls of one firing, made by a
// bare GIO client with nothing else to do.
//
//   ref_firing_floor seq|conc      (bus: DBUS_SESSION_BUS_ADDRESS)
//
// On each stdin line "go <t>" it sleeps until CLOCK_MONOTONIC reaches t ns
// (its "due instant"), then lists the bus names and, for every
// org.mpris.MediaPlayer2.* name, reads PlaybackStatus, Position, CanPause,
// Rate and Metadata and pauses the player when its status is "Playing".
//   seq:  every call waits for its reply before the next is sent; all reads
//         first, then the pauses, in listing order.
//   conc: after the listing, every read of every player is sent at once; a
//         player's Pause is sent as soon as its status reply says "Playing".
// It then prints "done <players> <paused>".
#include <gio/gio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kProps[] = {"PlaybackStatus", "Position", "CanPause", "Rate", "Metadata"};
constexpr const char* kPlayerIface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr int kReadTimeoutMs = 5000;
constexpr int kPauseTimeoutMs = 25000;

GDBusConnection* conn;

std::vector<std::string> listPlayers() {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &err);
  if (!reply) {
    std::fprintf(stderr, "ref_firing_floor: ListNames: %s\n", err->message);
    std::exit(1);
  }
  std::vector<std::string> names;
  GVariantIter* it = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &name)) {
    if (g_str_has_prefix(name, "org.mpris.MediaPlayer2.")) names.emplace_back(name);
  }
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return names;
}

GVariant* getArgs(const char* prop) { return g_variant_new("(ss)", kPlayerIface, prop); }

int runSequential() {
  std::vector<std::string> names = listPlayers();
  std::vector<const std::string*> playing;
  for (const std::string& name : names) {
    for (const char* prop : kProps) {
      GVariant* reply = g_dbus_connection_call_sync(conn, name.c_str(), kPath, "org.freedesktop.DBus.Properties",
                                                    "Get", getArgs(prop), G_VARIANT_TYPE("(v)"),
                                                    G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, nullptr, nullptr);
      if (!reply) break;
      if (prop == kProps[0]) {
        GVariant* v = nullptr;
        g_variant_get(reply, "(v)", &v);
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) && g_str_equal(g_variant_get_string(v, nullptr), "Playing")) {
          playing.push_back(&name);
        }
        g_variant_unref(v);
      }
      g_variant_unref(reply);
    }
  }
  int paused = 0;
  for (const std::string* name : playing) {
    GVariant* reply = g_dbus_connection_call_sync(conn, name->c_str(), kPath, kPlayerIface, "Pause", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kPauseTimeoutMs, nullptr, nullptr);
    if (reply) {
      paused++;
      g_variant_unref(reply);
    }
  }
  std::printf("done %zu %d\n", names.size(), paused);
  return 0;
}

struct Concurrent {
  int outstanding = 0;
  int paused = 0;
};

struct Call {
  Concurrent* run;
  std::string name;
  bool status;  // the PlaybackStatus read, or a Pause when false and pause
  bool pause;
};

void sendCall(Call* call);

void onReply(GObject* source, GAsyncResult* res, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
  Concurrent* run = call->run;
  if (reply && call->pause) run->paused++;
  if (reply && call->status) {
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) && g_str_equal(g_variant_get_string(v, nullptr), "Playing")) {
      sendCall(new Call{run, call->name, false, true});
    }
    g_variant_unref(v);
  }
  if (reply) g_variant_unref(reply);
  run->outstanding--;
  delete call;
}

void sendCall(Call* call) {
  call->run->outstanding++;
  if (call->pause) {
    g_dbus_connection_call(conn, call->name.c_str(), kPath, kPlayerIface, "Pause", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kPauseTimeoutMs, nullptr, onReply, call);
  }
}

int runConcurrent() {
  std::vector<std::string> names = listPlayers();
  Concurrent run;
  for (const std::string& name : names) {
    for (const char* prop : kProps) {
      auto* call = new Call{&run, name, prop == kProps[0], false};
      run.outstanding++;
      g_dbus_connection_call(conn, name.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get", getArgs(prop),
                             G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, nullptr, onReply, call);
    }
  }
  while (run.outstanding > 0) g_main_context_iteration(nullptr, TRUE);
  std::printf("done %zu %d\n", names.size(), run.paused);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "seq") != 0 && std::strcmp(argv[1], "conc") != 0)) {
    std::fprintf(stderr, "usage: ref_firing_floor seq|conc\n");
    return 2;
  }
  const bool concurrent = std::strcmp(argv[1], "conc") == 0;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return 2;
  GError* err = nullptr;
  conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn) {
    std::fprintf(stderr, "ref_firing_floor: %s\n", err->message);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("go ", 0) != 0) continue;
    long long due = std::atoll(line.c_str() + 3);
    timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    concurrent ? runConcurrent() : runSequential();
    std::fflush(stdout);
  }
  return 0;
}
