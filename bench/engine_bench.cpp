// Timings of the engine's hot paths and the logger: how long one log line,
// one quoting, one arm-and-cancel and one zero-delay firing take. The engine
// runs on the default main context, which this program iterates itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include <glib.h>

#include "base/log.h"
#include "base/quote.h"
#include "media/control_service.h"
#include "timer/oneshot.h"
#include "timer/timer.h"

using namespace hushmere;
using Clock = std::chrono::steady_clock;

namespace {

// Reports an empty player list and completes every Pause at once, so the timed engine paths never
// wait on a bus.
class noPlayers final : public media::ControlService {
 public:
  void GetPlayers(std::function<void(const std::string&)>,
                  std::function<void(base::Result<media::PlayerList>)> done) override {
    done({});
  }
  void Pause(const std::string&, std::function<void(base::Error)> done) override { done({}); }
};

// Runs body for iterations calls, passing the index, and prints the mean wall time per call in
// nanoseconds. The loop overhead is counted in that mean.
template <typename F>
void report(const char* name, int iterations, F&& body) {
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) body(i);
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
  std::printf("%-44s %12.0f ns/op  (%d ops)\n", name, ns, iterations);
}

}  // namespace

int main() {
  // Sums the sizes of the formatted output so that each benchmark's result is used. The total is
  // printed at the end.
  std::atomic<size_t> bytes{0};
  auto logger = std::make_shared<base::Logger>([&](std::string_view line) { bytes += line.size(); });
  base::TimePoint at = base::SystemNow();
  // The boolean attribute alternates with i, so both of its values are formatted.
  report("log line, 3 attributes (one quoted, one time)", 200000, [&](int i) {
    logger->Info("Timer created from socket",
                 {{"fire_at", at}, {"wait_for_track_finish", i % 2 == 0}, {"error", "needs quoting here"}});
  });

  // The text mixes a quote, a newline, non-ASCII letters, a lone 0xff byte and a zero-width space.
  const std::string mixed = "org.mpris.MediaPlayer2.vlc \"x\"\n café \xff \u200b end of a longer value";
  report("Quote, 64-byte mixed text", 500000, [&](int) { bytes += base::Quote(mixed).size(); });
  report("LogText, text that needs no quoting", 500000,
         [&](int) { bytes += base::LogText("org.mpris.MediaPlayer2.spotify").size(); });

  auto engine = timer::New(std::make_shared<noPlayers>(), logger);
  dto::TimerConfig far;
  report("CreateTimer + CancelTimer (1 h away)", 20000, [&](int) {
    // FireAt is recomputed each time to stay an hour ahead, so no timer can fire during this loop.
    // The results of both calls are discarded.
    far.FireAt = base::SystemNow() + std::chrono::hours(1);
    (void)engine->CreateTimer(far);
    (void)engine->CancelTimer();
  });
  report("HasTimer", 1000000, [&](int) { bytes += engine->HasTimer(); });

  // From arming with no delay to OnTimerRemoved, through a real one-shot
  // source on the loop.
  bool removed = false;
  auto hooks = std::make_shared<timer::Callbacks>();
  hooks->OnTimerRemoved = [&] { removed = true; };
  // A clock that stands still makes every FireAt exactly "now": no delay.
  const base::TimePoint frozen = base::SystemNow();
  // This engine takes the clock function that returns frozen, so each timer it creates is due at
  // once.
  auto instant = timer::New(std::make_shared<noPlayers>(), logger, [frozen] { return frozen; });
  instant->AddCallbacks(hooks);
  std::vector<double> latencies;
  for (int i = 0; i < 2000; ++i) {
    removed = false;
    auto start = Clock::now();
    if (base::Error err = instant->CreateTimer(dto::TimerConfig{frozen, frozen, false, std::nullopt})) {
      std::printf("CreateTimer failed: %s\n", err.Message().c_str());
      return 1;
    }
    while (!removed) g_main_context_iteration(nullptr, TRUE);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  // With 2000 sorted samples, p50 is element 1000 and p99 is element 1980.
  std::printf("%-44s %9.1f us p50  %9.1f us p99\n", "zero-delay firing, arm to OnTimerRemoved",
              latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);
  // The hooks capture the local removed by reference, so they are detached before main returns.
  instant->RemoveCallbacks(hooks);
  std::printf("(%zu bytes formatted)\n", bytes.load());
  return 0;
}
