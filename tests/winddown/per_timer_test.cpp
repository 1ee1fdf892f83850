// The wind-down as the daemon runs it: each timer's own choices give the
// lengths of its fade, warning and re-arm, whatever the daemon-wide ones are.
// Over the real engine, players and a notification server in memory, on a
// stepped clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_notifier.h"
#include "support/fake_players.h"
#include "support/fake_scheduler.h"
#include "support/fake_timer.h"
#include "support/log_capture.h"
#include "timer/timer.h"
#include "winddown/volumes.h"
#include "winddown/winddown.h"

namespace hushmere::winddown {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifier;
using testing::FakePlayers;
using testing::FakeScheduler;
using testing::LogCapture;

class PerTimerTest : public ::testing::Test {
 protected:
  void start(Config daemonWide = {}) {
    Options options;
    options.perTimer = true;
    windDown_ = New(players_, notifier_, engine_, log_.Logger(), clock_, daemonWide, options);
  }

  dto::TimerConfig arm(base::Duration in, dto::TimerChoices choices) {
    base::TimePoint now = clock_.Now();
    dto::TimerConfig config{now, now + in, false, std::nullopt, choices};
    EXPECT_FALSE(engine_->CreateTimer(config));
    return config;
  }

  std::vector<double> writes(const std::string& name) { return (*players_)[name].writes; }

  FakeScheduler clock_;
  LogCapture log_;
  std::shared_ptr<FakePlayers> players_ = std::make_shared<FakePlayers>(clock_);
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>(clock_);
  std::shared_ptr<timer::Timer> engine_ = timer::New(players_, log_.Logger(), clock_);
  std::shared_ptr<WindDown> windDown_;
};

// One timer after the other on the same wind-down: each gets its own lengths,
// and the daemon-wide ones count for none of them.
TEST_F(PerTimerTest, EachTimerWindsDownByItsOwnChoices) {
  struct Case {
    std::string name;
    base::Duration fade;
    base::Duration warn;
    std::string summary;  // of the warning; empty: none shown
  };
  const Case cases[] = {
      {"fade only", 10s, 0s, ""},
      {"warning only", 0s, 2min, "Pausing playback in 2 minutes"},
      {"both, short", 3s, 45s, "Pausing playback in 45 seconds"},
      {"neither", 0s, 0s, ""},
      {"a long fade after the short one", 20s, 0s, ""},
  };
  start(Config{30s, 5min, 0s});  // unused: the timers' own choices count
  players_->Add("p", 0.8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*players_)["p"] = FakePlayers::Player{};
    (*players_)["p"].volume = 0.8;
    log_.Clear();
    const size_t shownBefore = notifier_->Shown().size();
    const int callsBefore = players_->Calls();
    arm(10min, dto::TimerChoices{c.fade, c.warn, 0s, 0s, 1, dto::AfterAction::kNone});
    // Nothing starts before the longest of them is due.
    clock_.Advance(10min - std::max(c.fade, c.warn) - 1ms);
    EXPECT_TRUE(writes("p").empty());
    EXPECT_EQ(notifier_->Shown().size(), shownBefore);
    clock_.Advance(std::max(c.fade, c.warn) + 1ms);
    EXPECT_EQ((*players_)["p"].pauses, 1);
    if (c.fade > 0s) {
      EXPECT_TRUE(FadedToZeroThenRestored(writes("p"), 0.8)) << ::testing::PrintToString(writes("p"));
      EXPECT_EQ(log_.RecordsWith("INFO Fading out playback before the pause fade_seconds=" +
                                 std::to_string(c.fade / 1s) + " players=1")
                    .size(),
                1u)
          << ::testing::PrintToString(log_.Records());
    } else {
      EXPECT_TRUE(writes("p").empty());
    }
    if (c.summary.empty()) {
      EXPECT_EQ(notifier_->Shown().size(), shownBefore);
    } else {
      ASSERT_EQ(notifier_->Shown().size(), shownBefore + 1);
      EXPECT_EQ(notifier_->Shown().back().summary, c.summary);
    }
    if (c.fade == 0s && c.warn == 0s) {
      // No choice: not a single call of the wind-down's own.
      EXPECT_EQ(players_->Calls(), callsBefore);
    }
    EXPECT_FALSE(engine_->HasTimer());
  }
}

TEST_F(PerTimerTest, ARearmedTimerKeepsTheChoicesOfTheOneItReplaces) {
  start();
  players_->Add("rearm", 0.5);
  const dto::TimerChoices choices{4s, 0s, 5min, 30s, 1, dto::AfterAction::kLock};
  arm(20min, choices);
  clock_.Advance(20min);
  ASSERT_EQ((*players_)["rearm"].pauses, 1);
  clock_.Advance(1min);
  players_->Change("rearm", {"Playing", std::nullopt});
  ASSERT_TRUE(engine_->HasTimer());
  EXPECT_EQ(engine_->GetTimer()->Choices, choices);
  // And it fades by them in its turn.
  (*players_)["rearm"].writes.clear();
  clock_.Advance(20min - 4s - 1ms);
  EXPECT_TRUE(writes("rearm").empty());
  clock_.Advance(4s + 1ms);
  EXPECT_TRUE(FadedToZeroThenRestored(writes("rearm"), 0.5)) << ::testing::PrintToString(writes("rearm"));
}

TEST_F(PerTimerTest, NoRearmForATimerWithoutOneEvenWhenTheDaemonWideOneIsOn) {
  start(Config{0s, 0s, 5min});
  players_->Add("p", 0.5);
  arm(20min, dto::TimerChoices{});
  clock_.Advance(20min);
  ASSERT_EQ((*players_)["p"].pauses, 1);
  const int calls = players_->Calls();
  clock_.Advance(1min);
  players_->Change("p", {"Playing", std::nullopt});
  EXPECT_FALSE(engine_->HasTimer());
  EXPECT_EQ(players_->Calls(), calls);
  EXPECT_EQ((*players_)["p"].watches, 0);
}

}  // namespace
}  // namespace hushmere::winddown
