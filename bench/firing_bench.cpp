// A firing of the real engine over the real media service against N fake
// players on a private bus, beside a floor measured in the same run on the
// same bus: the same number of sequential round trips (1 ListNames, 5
// property reads per player, 1 Pause per playing player) made with a bare
// GIO call loop. Prints the medians and their ratio. The engine runs on the
// default main context, which this program iterates.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "bus/gptr.h"
#include "media/control.h"
#include "support/fake_player.h"
#include "support/private_bus.h"
#include "timer/timer.h"

using namespace hushmere;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Notes when the firing starts asking the bus, so the one-shot timer's own
// wake-up is not counted.
class startMarker final : public media::ControlService {
 public:
  explicit startMarker(std::shared_ptr<media::ControlService> inner) : inner_(std::move(inner)) {}
  void GetPlayers(std::function<void(const std::string&)> onPlaying,
                  std::function<void(base::Result<media::PlayerList>)> done) override {
    started = Clock::now();
    inner_->GetPlayers(std::move(onPlaying), std::move(done));
  }
  void Pause(const std::string& busName, std::function<void(base::Error)> done) override {
    inner_->Pause(busName, std::move(done));
  }
  Clock::time_point started;  // everything runs on this program's thread, which iterates the loop

 private:
  std::shared_ptr<media::ControlService> inner_;
};

struct removal {
  Clock::time_point at;
  bool done = false;
};

void check(GVariant* reply, const char* what) {
  if (!reply) {
    std::fprintf(stderr, "floor call %s failed\n", what);
    std::exit(1);
  }
  g_variant_unref(reply);
}

Clock::duration floorOnce(GDBusConnection* conn, const std::vector<std::string>& names) {
  static const char* const kProps[] = {"PlaybackStatus", "Position", "CanPause", "Rate", "Metadata"};
  auto start = Clock::now();
  check(g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ListNames", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr),
        "ListNames");
  for (const std::string& name : names) {
    for (const char* prop : kProps) {
      check(g_dbus_connection_call_sync(conn, name.c_str(), "/org/mpris/MediaPlayer2",
                                        "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", prop), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr),
            prop);
    }
  }
  for (const std::string& name : names) {
    check(g_dbus_connection_call_sync(conn, name.c_str(), "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player",
                                      "Pause", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr),
          "Pause");
  }
  return Clock::now() - start;
}

Clock::duration firingOnce(timer::Timer& engine, startMarker& marker, removal& removed) {
  removed.done = false;
  base::TimePoint now = base::SystemNow();
  if (base::Error err = engine.CreateTimer({now, now + 1ms, false, std::nullopt})) {
    std::fprintf(stderr, "CreateTimer: %s\n", err.Message().c_str());
    std::exit(1);
  }
  auto deadline = Clock::now() + 60s;
  while (!removed.done) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the firing did not end\n");
      std::exit(1);
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  return removed.at - marker.started;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double medianMillis(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  return millis(samples[samples.size() / 2]);
}

double bestMillis(const std::vector<Clock::duration>& samples) {
  return millis(*std::min_element(samples.begin(), samples.end()));
}

}  // namespace

int main() {
  testing::PrivateBus bus;
  bus::Connection conn = bus.Connect();
  auto logger = std::make_shared<base::Logger>([](std::string_view) {});
  auto marker = std::make_shared<startMarker>(media::NewControlService(conn, logger));
  std::shared_ptr<timer::Timer> engine = timer::New(marker, logger);
  auto removed = std::make_shared<removal>();
  auto callbacks = std::make_shared<timer::Callbacks>();
  callbacks->OnTimerRemoved = [removed] {
    removed->at = Clock::now();
    removed->done = true;
  };
  engine->AddCallbacks(callbacks);

  std::printf("firing against N playing fake players; alternating runs, median and best of each\n");
  std::printf("%4s %12s %10s %11s %7s   %10s %11s %7s\n", "N", "round trips", "floor ms", "firing ms", "ratio",
              "best floor", "best firing", "ratio");
  std::vector<std::unique_ptr<testing::FakePlayer>> players;
  for (int n : {1, 10, 50}) {
    while (static_cast<int>(players.size()) < n) {
      players.push_back(std::make_unique<testing::FakePlayer>(bus, "bench" + std::to_string(players.size())));
    }
    std::vector<std::string> names;
    for (const auto& p : players) names.push_back(p->BusName());
    const int runs = n == 1 ? 300 : n == 10 ? 60 : 20;
    std::vector<Clock::duration> floor, firing;
    // Warm both paths up once, then alternate so noise falls on both alike.
    floorOnce(conn.get(), names);
    firingOnce(*engine, *marker, *removed);
    for (int i = 0; i < runs; i++) {
      floor.push_back(floorOnce(conn.get(), names));
      firing.push_back(firingOnce(*engine, *marker, *removed));
    }
    double f = medianMillis(floor);
    double g = medianMillis(firing);
    double bf = bestMillis(floor);
    double bg = bestMillis(firing);
    std::printf("%4d %12d %10.3f %11.3f %6.2fx   %10.3f %11.3f %6.2fx\n", n, 1 + 6 * n, f, g, g / f, bf, bg,
                bg / bf);
  }
  (void)engine->Close();
  return 0;
}
