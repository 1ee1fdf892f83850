// Reference for the firing benchmark: the bus calls of one firing made by a
// bare sd-bus client on one thread, all in flight at once, with nothing else
// to do.
//
//   ref_sdbus_firing_floor      (bus: DBUS_SESSION_BUS_ADDRESS)
//
// Prints "ready" once connected. On each stdin line "go <t>" it sleeps until
// CLOCK_MONOTONIC reaches t ns (its "due instant"), then lists the bus names
// and sends, for every org.mpris.MediaPlayer2.* name, the reads of
// PlaybackStatus, Position, CanPause, Rate and Metadata, all at once; a
// player's Pause goes out as soon as its status reply says "Playing". The
// replies are taken by a plain poll loop over the bus's descriptor. It then
// prints "done <players> <paused>".
#include <poll.h>
#include <systemd/sd-bus.h>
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
constexpr uint64_t kReadTimeoutUs = 5'000'000;

sd_bus* bus;

std::string errText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

struct Run {
  int outstanding = 0;
  int paused = 0;
  std::vector<std::string> names;
};

Run run;

int onPause(sd_bus_message* m, void*, sd_bus_error*) {
  if (!sd_bus_message_is_method_error(m, nullptr)) run.paused++;
  run.outstanding--;
  return 1;
}

int onRead(sd_bus_message* m, void* data, sd_bus_error*) {
  run.outstanding--;
  if (data == nullptr || sd_bus_message_is_method_error(m, nullptr)) return 1;
  // The status read: data is the player's name.
  const char* status = nullptr;
  if (sd_bus_message_read(m, "v", "s", &status) >= 0 && status && std::strcmp(status, "Playing") == 0) {
    const auto* name = static_cast<const std::string*>(data);
    if (sd_bus_call_method_async(bus, nullptr, name->c_str(), kPath, kPlayerIface, "Pause", onPause, nullptr, "") >=
        0) {
      run.outstanding++;
    }
  }
  return 1;
}

bool listPlayers() {
  sd_bus_error err{};
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                             &err, &reply, "");
  if (r < 0) {
    std::fprintf(stderr, "ref_sdbus_firing_floor: ListNames: %s\n", err.message ? err.message : errText(-r).c_str());
    sd_bus_error_free(&err);
    return false;
  }
  run.names.clear();
  sd_bus_message_enter_container(reply, 'a', "s");
  const char* name = nullptr;
  while (sd_bus_message_read(reply, "s", &name) > 0) {
    if (std::strncmp(name, "org.mpris.MediaPlayer2.", 23) == 0) run.names.emplace_back(name);
  }
  sd_bus_message_unref(reply);
  return true;
}

void fire() {
  run.outstanding = 0;
  run.paused = 0;
  if (!listPlayers()) _exit(1);
  for (const std::string& name : run.names) {
    for (const char* prop : kProps) {
      void* data = prop == kProps[0] ? const_cast<std::string*>(&name) : nullptr;
      int r = sd_bus_call_method_async(bus, nullptr, name.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get",
                                       onRead, data, "ss", kPlayerIface, prop);
      if (r >= 0) run.outstanding++;
    }
  }
  while (run.outstanding > 0) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      std::fprintf(stderr, "ref_sdbus_firing_floor: %s\n", errText(-r).c_str());
      _exit(1);
    }
    if (r > 0) continue;
    pollfd p{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
    uint64_t usec = UINT64_MAX;
    sd_bus_get_timeout(bus, &usec);
    int ms = -1;
    if (usec != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
      ms = usec <= nowUs ? 0 : static_cast<int>((usec - nowUs + 999) / 1000);
    }
    if (poll(&p, 1, ms) < 0 && errno != EINTR) _exit(1);
  }
  std::printf("done %zu %d\n", run.names.size(), run.paused);
}

}  // namespace

int main() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return 2;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    std::fprintf(stderr, "ref_sdbus_firing_floor: connect: %s\n", errText(-r).c_str());
    return 1;
  }
  // Every call's time limit: the reads' 5 s (the Pause calls the same; they
  // are answered at once by the players here).
  sd_bus_set_method_call_timeout(bus, kReadTimeoutUs);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("go ", 0) != 0) continue;
    long long due = std::atoll(line.c_str() + 3);
    timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    fire();
    std::fflush(stdout);
  }
  return 0;
}
