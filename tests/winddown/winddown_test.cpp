// The wind-down as the daemon composes it, over the real engine, with players
// and a notification server in memory and a clock the test steps: every
// firing, fade step and answer happens at a known instant.
#include "winddown/winddown.h"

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
#include "winddown/config.h"
#include "winddown/volumes.h"

namespace hushmere::winddown {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifier;
using testing::FakePlayers;
using testing::FakeScheduler;
using testing::FakeTimer;
using testing::LogCapture;

class WindDownTest : public ::testing::Test {
 protected:
  struct Events {
    std::vector<std::string> seen;  // "configured", "fired", "removed", in engine order
  };

  WindDownTest() {
    auto record = std::make_shared<timer::Callbacks>();
    auto events = events_;
    record->OnConfigured = [events] { events->seen.emplace_back("configured"); };
    record->OnFired = [events] { events->seen.emplace_back("fired"); };
    record->OnTimerRemoved = [events] { events->seen.emplace_back("removed"); };
    engine_->AddCallbacks(record);
  }

  void start(Config config, Options options = {}) {
    windDown_ = New(players_, notifier_, engine_, log_.Logger(), clock_, config, options);
  }

  dto::TimerConfig arm(base::Duration in, bool trackEnd = false) {
    base::TimePoint now = clock_.Now();
    dto::TimerConfig config{now, now + in, trackEnd, std::nullopt};
    EXPECT_FALSE(engine_->CreateTimer(config));
    return config;
  }

  // Closes the wind-down as the daemon's shutdown does; done comes on the
  // loop, never from within Close.
  std::shared_ptr<bool> close() {
    auto done = std::make_shared<bool>(false);
    windDown_->Close([done] { *done = true; });
    EXPECT_FALSE(*done) << "done runs on the loop, never from within Close";
    return done;
  }

  std::vector<double> writes(const std::string& name) { return (*players_)[name].writes; }

  FakeScheduler clock_;
  LogCapture log_;
  std::shared_ptr<FakePlayers> players_ = std::make_shared<FakePlayers>(clock_);
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>(clock_);
  std::shared_ptr<timer::Timer> engine_ = timer::New(players_, log_.Logger(), clock_);
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<WindDown> windDown_;
};

TEST_F(WindDownTest, AllOffRegistersNothingAndMakesNoCallOfItsOwn) {
  players_->Add("plain", 0.4);
  // The bus is never reached: there is none here.
  windDown_ = New(players_, bus::ConnectionPtr(), engine_, log_.Logger(), clock_, Config{});
  arm(10min);
  clock_.Advance(10min);
  EXPECT_EQ((*players_)["plain"].pauses, 1);
  EXPECT_FALSE(engine_->HasTimer());
  EXPECT_EQ(players_->Calls(), 0);
  EXPECT_EQ(events_->seen, (std::vector<std::string>{"configured", "fired", "removed"}));
  auto done = close();
  clock_.Advance(0s);
  EXPECT_TRUE(*done);

  auto fake = std::make_shared<FakeTimer>(clock_.Clock());
  auto off = New(players_, notifier_, fake, log_.Logger(), clock_, Config{});
  bool closed = false;
  off->Close([&closed] { closed = true; });
  clock_.Advance(0s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(fake->Added(), 0);
  EXPECT_EQ(fake->Removed(), 0);
  EXPECT_TRUE(notifier_->Shown().empty());
  // The engine's own line of the firing, and nothing of the wind-down's.
  EXPECT_EQ(log_.Records(), std::vector<std::string>{"INFO Timer fired paused=org.mpris.MediaPlayer2.plain"});
}

TEST_F(WindDownTest, FadeLowersEachPlayersVolumeToZeroThenRestoresItAfterThePause) {
  struct Case {
    std::string name;
    std::vector<std::optional<double>> volumes;  // nullopt: a player without Volume
  };
  const Case cases[] = {
      {"one player", {0.8}},
      {"three players", {0.5, 1.0, 0.3}},
      {"a player without volume beside one with", {std::nullopt, 0.6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    players_ = std::make_shared<FakePlayers>(clock_);
    engine_ = timer::New(players_, log_.Logger(), clock_);
    start(Config{10s, {}, {}});
    for (size_t i = 0; i < c.volumes.size(); i++) players_->Add(std::to_string(i), c.volumes[i]);
    log_.Clear();
    arm(30s);
    clock_.Advance(30s);
    size_t withVolume = 0;
    for (size_t i = 0; i < c.volumes.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*players_)[std::to_string(i)].pauses, 1);
      if (c.volumes[i]) {
        withVolume++;
        EXPECT_TRUE(FadedToZeroThenRestored(writes(std::to_string(i)), *c.volumes[i]))
            << ::testing::PrintToString(writes(std::to_string(i)));
      } else {
        EXPECT_TRUE(writes(std::to_string(i)).empty());
      }
    }
    EXPECT_EQ(log_.RecordsWith("INFO Fading out playback before the pause fade_seconds=10 players=" +
                               std::to_string(withVolume))
                  .size(),
              1u)
        << ::testing::PrintToString(log_.Records());
    // The restores are all: nothing more is written.
    const size_t count = writes(std::to_string(c.volumes.size() - 1)).size();
    clock_.Advance(1min);
    EXPECT_EQ(writes(std::to_string(c.volumes.size() - 1)).size(), count);
  }
}

TEST_F(WindDownTest, VolumeIsRestoredAtOnceWhenTheFadeIsInterrupted) {
  enum class Interrupt { Cancel, Extend, Shutdown, UserPausesThePlayer };
  struct Case {
    std::string name;
    Interrupt how;
  };
  const Case cases[] = {{"cancel", Interrupt::Cancel},
                        {"extend", Interrupt::Extend},
                        {"shutdown", Interrupt::Shutdown},
                        {"the user pauses the player", Interrupt::UserPausesThePlayer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    players_ = std::make_shared<FakePlayers>(clock_);
    engine_ = timer::New(players_, log_.Logger(), clock_);
    start(Config{10s, {}, {}});
    players_->Add("interrupted", 0.9);
    dto::TimerConfig armed = arm(30s);
    clock_.Advance(25s);  // halfway through the fade
    ASSERT_GE(writes("interrupted").size(), 20u);
    std::shared_ptr<bool> done;
    switch (c.how) {
      case Interrupt::Cancel: ASSERT_FALSE(engine_->CancelTimer()); break;
      case Interrupt::Extend: {
        ASSERT_FALSE(engine_->CancelTimer());
        dto::TimerConfig later = armed;
        later.FireAt = armed.FireAt + 60s;
        ASSERT_FALSE(engine_->CreateTimer(later));
        break;
      }
      case Interrupt::Shutdown: done = close(); break;
      case Interrupt::UserPausesThePlayer: players_->Change("interrupted", {"Paused", std::nullopt}); break;
    }
    clock_.Advance(0s);
    EXPECT_EQ(writes("interrupted").back(), 0.9);
    if (done) {
      EXPECT_TRUE(*done) << "the restore is answered";
    }
    const size_t count = writes("interrupted").size();
    // Nothing lowers it again before the (old) pause instant.
    clock_.Advance(5s - 1ms);
    EXPECT_EQ(writes("interrupted").size(), count) << ::testing::PrintToString(writes("interrupted"));
    EXPECT_TRUE(LoweredThenRestored(writes("interrupted"), 0.9)) << ::testing::PrintToString(writes("interrupted"));
    EXPECT_EQ((*players_)["interrupted"].pauses, 0);
    if (c.how == Interrupt::UserPausesThePlayer) {
      EXPECT_TRUE(engine_->HasTimer()) << "restored by the player's own pause, not by the firing";
    }
    if (!done) close();
  }
}

// At shutdown the restore goes out at once, also to a player that has not
// answered the write before it; Close is done within its bound whether or not
// the player answers, and a late answer of the earlier write sends nothing.
TEST_F(WindDownTest, CloseRestoresAtOnceBehindAnUnansweredWrite) {
  struct Case {
    std::string name;
    bool answers;  // a second late; else never
  };
  for (const Case& c : {Case{"answers a second late", true}, Case{"never answers", false}}) {
    SCOPED_TRACE(c.name);
    players_ = std::make_shared<FakePlayers>(clock_);
    engine_ = timer::New(players_, log_.Logger(), clock_);
    Options options;
    options.closeWait = 2s;
    start(Config{10s, {}, {}}, options);
    auto& player = players_->Add("slowvolume", 0.6);
    if (c.answers) {
      player.writeDelay = 1s;
    } else {
      player.holdWrites = true;
    }
    arm(30s);
    // One lowered write, unanswered; a few more steps leave their value
    // waiting behind it.
    clock_.Advance(20s + 500ms);
    ASSERT_EQ(player.writes.size(), 1u);
    const double lowered = player.writes[0];
    ASSERT_LT(lowered, 0.6);

    auto done = close();
    EXPECT_EQ(player.writes, (std::vector<double>{lowered, 0.6}));
    if (c.answers) {
      clock_.Advance(1s - 1ms);
      EXPECT_FALSE(*done);
      clock_.Advance(1ms);
      EXPECT_TRUE(*done) << "done once the restore is answered, before the bound";
    } else {
      clock_.Advance(2s - 1ms);
      EXPECT_FALSE(*done);
      clock_.Advance(1ms);
      EXPECT_TRUE(*done) << "done at the bound";
    }
    // The timer still fires (the engine is not the wind-down's to close), and
    // no restore follows the pause.
    clock_.Advance(1min);
    EXPECT_EQ(player.pauses, 1);
    EXPECT_EQ(player.writes, (std::vector<double>{lowered, 0.6}));
  }
}

TEST_F(WindDownTest, CloseEndsEveryFeatureAndRunsEachDoneInOrder) {
  Config config{10s, 1min, 5min};
  start(config);
  players_->Add("a", 0.5);
  arm(10min);
  clock_.Advance(9min + 55s);  // the warning on screen, the fade running
  ASSERT_EQ(notifier_->Shown().size(), 1u);
  const NotificationID id = notifier_->LastID();
  ASSERT_TRUE(notifier_->OnScreen(id));

  std::vector<std::string> order;
  windDown_->Close([&order] { order.emplace_back("first"); });
  windDown_->Close([&order] { order.emplace_back("second"); });
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(notifier_->OnScreen(id));
  clock_.Advance(0s);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  windDown_->Close([&order] { order.emplace_back("third"); });
  EXPECT_EQ(order.size(), 2u) << "never from within Close";
  clock_.Advance(0s);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));

  // Out of the engine: its timer fires on without a fade, a warning or a
  // watch, and the restored volume stays.
  const int calls = players_->Calls();
  clock_.Advance(1min);
  EXPECT_EQ((*players_)["a"].pauses, 1);
  players_->Change("a", {"Playing", std::nullopt});
  clock_.Advance(1min);
  EXPECT_FALSE(engine_->HasTimer());
  EXPECT_EQ(players_->Calls(), calls);
  EXPECT_EQ(writes("a").back(), 0.5);
  EXPECT_EQ(notifier_->Shown().size(), 1u);
}

TEST_F(WindDownTest, TrackEndFadeRunsBeforeTheSecondExpiryOnly) {
  start(Config{10s, {}, {}});
  auto& player = players_->Add("trackend", 0.7);
  player.positionUs = 100'000'000;
  player.lengthUs = 160'000'000;  // a minute left at the first expiry
  arm(30s, true);
  clock_.Advance(30s);
  EXPECT_TRUE(player.writes.empty()) << "no fade before the first expiry";
  EXPECT_EQ(log_.RecordsWith("rescheduling pause").size(), 1u);
  // The pause comes 150 ms before the track's end; the fade 10 s before it.
  clock_.Advance(50s - 150ms - 1ms);
  EXPECT_TRUE(player.writes.empty()) << ::testing::PrintToString(player.writes);
  clock_.Advance(1ms);
  EXPECT_EQ(log_.RecordsWith("Fading out playback before the pause fade_seconds=10 players=1").size(), 1u);
  clock_.Advance(10s);
  EXPECT_EQ(player.pauses, 1);
  EXPECT_TRUE(FadedToZeroThenRestored(player.writes, 0.7)) << ::testing::PrintToString(player.writes);
}

TEST_F(WindDownTest, WarningActionsExtendOrCancelTheTimer) {
  struct Case {
    std::string action;
    bool timerAfter;
    std::vector<std::string> events;
    std::string logged;
  };
  const Case cases[] = {
      {"extend", true, {"configured", "removed", "configured"}, "Timer created from notification"},
      {"cancel", false, {"configured", "removed"}, "Timer cancelled from notification"},
  };
  start(Config{{}, 1min, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    events_->seen.clear();
    log_.Clear();
    dto::TimerConfig armed = arm(10min);
    clock_.Advance(9min);
    ASSERT_FALSE(notifier_->Shown().empty());
    const NotificationID id = notifier_->LastID();
    notifier_->Invoke(id, c.action);
    EXPECT_EQ(engine_->HasTimer(), c.timerAfter);
    EXPECT_EQ(events_->seen, c.events);
    EXPECT_EQ(log_.RecordsWith(c.logged).size(), 1u) << ::testing::PrintToString(log_.Records());
    // The notification goes away with the timer it warned of.
    EXPECT_EQ(notifier_->Closed().back(), id);
    if (c.timerAfter) {
      EXPECT_EQ(engine_->GetTimer()->FireAt, armed.FireAt + 15min);
      // The new timer is warned of in its turn, and fires.
      clock_.Advance(15min);
      EXPECT_EQ(notifier_->LastID(), id + 1);
      clock_.Advance(1min);
      EXPECT_FALSE(engine_->HasTimer());
      EXPECT_EQ(notifier_->Closed().back(), id + 1) << "closed when the timer fires";
    }
  }
}

// A notification server that is missing or never answers delays nothing: the
// pause comes at its instant.
TEST_F(WindDownTest, WarningFailuresDelayNothing) {
  struct Case {
    std::string name;
    bool answers;
  };
  for (const Case& c : {Case{"no server", true}, Case{"a server that never answers", false}}) {
    SCOPED_TRACE(c.name);
    notifier_ = std::make_shared<FakeNotifier>(clock_);
    if (c.answers) {
      notifier_->FailWith(base::Error::New("The name org.freedesktop.Notifications was not provided"));
    } else {
      notifier_->Hold();
    }
    start(Config{{}, 1min, {}});
    players_->Add(c.name, std::nullopt);
    log_.Clear();
    arm(2min);
    clock_.Advance(2min);
    EXPECT_EQ((*players_)[c.name].pauses, 1);
    EXPECT_FALSE(engine_->HasTimer());
    EXPECT_EQ(log_.RecordsWith("WARN Failed to show warning notification").size(), c.answers ? 1u : 0u)
        << ::testing::PrintToString(log_.Records());
  }
}

TEST_F(WindDownTest, PlayingAgainWithinTheWindowRearmsOnce) {
  struct Case {
    std::string name;
    bool clientTimerFirst;  // a client arms (and cancels) a timer before the play
    bool rearmed;
  };
  const Case cases[] = {{"play within the window", false, true}, {"a client's timer ends the watch", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    players_ = std::make_shared<FakePlayers>(clock_);
    engine_ = timer::New(players_, log_.Logger(), clock_);
    start(Config{{}, {}, 5min});
    players_->Add("rearm", 0.5);
    dto::TimerConfig fired = arm(30min);
    clock_.Advance(30min);
    ASSERT_EQ((*players_)["rearm"].pauses, 1);
    ASSERT_FALSE(engine_->HasTimer());
    if (c.clientTimerFirst) {
      arm(1h);
      ASSERT_FALSE(engine_->CancelTimer());
    }
    log_.Clear();
    clock_.Advance(4min);
    players_->Change("rearm", {"Playing", std::nullopt});
    EXPECT_EQ(engine_->HasTimer(), c.rearmed);
    if (c.rearmed) {
      auto config = engine_->GetTimer();
      EXPECT_EQ(config->FireAt - config->CreatedAt, fired.FireAt - fired.CreatedAt);
      EXPECT_EQ(config->CreatedAt, clock_.Now());
      EXPECT_EQ(
          log_.RecordsWith("INFO Timer re-armed because playback resumed busName=org.mpris.MediaPlayer2.rearm").size(),
          1u);
      ASSERT_FALSE(engine_->CancelTimer());
      // Once per firing: a second play does nothing.
      players_->Change("rearm", {"Paused", std::nullopt});
      players_->Change("rearm", {"Playing", std::nullopt});
      EXPECT_FALSE(engine_->HasTimer());
    }
    EXPECT_TRUE(log_.RecordsWith("WARN").empty()) << ::testing::PrintToString(log_.Records());
  }
}

}  // namespace
}  // namespace hushmere::winddown
