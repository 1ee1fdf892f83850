// The re-arm on its own, over players and an engine in memory and a clock the
// test steps. With the real engine it is in winddown_test.cpp.
#include "winddown/rearm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_players.h"
#include "support/fake_scheduler.h"
#include "support/fake_timer.h"
#include "support/log_capture.h"

namespace hushmere::winddown {
namespace {

using namespace std::chrono_literals;
using testing::FakePlayers;
using testing::FakeScheduler;
using testing::FakeTimer;
using testing::LogCapture;

// A change to "Playing" with the second field left empty; the tests use it as the one change that
// counts as a play.
const media::PlayerChange kPlays{"Playing", std::nullopt};

// Each test gets its own stepped clock, log, players and a fake engine on that clock. The 2min
// given to Rearm::New is the window for a play: in NoRearm, a play 1 s + 2 min after the firing
// re-arms nothing.
class RearmTest : public ::testing::Test {
 protected:
  // A 30-minute timer that waited for the track end, fired just now.
  dto::TimerConfig fired() {
    // Times are taken from the stepped clock, so the re-armed timer's times can be compared
    // exactly.
    base::TimePoint now = clock_.Now();
    // Created 30 min before it fires, so its length is 30 min: a play at t + 90 s gives a new
    // timer created then and due at t + 90 s + 30 min.
    return {now + (-30min), now, true, 5min};
  }

  FakeScheduler clock_;
  LogCapture log_;
  std::shared_ptr<FakePlayers> players_ = std::make_shared<FakePlayers>(clock_);
  std::shared_ptr<FakeTimer> engine_ = std::make_shared<FakeTimer>(clock_.Clock());
  std::shared_ptr<Rearm> rearm_ = Rearm::New(players_, engine_, log_.Logger(), clock_, 2min);
};

// Both players are paused at the firing, and only "second" plays, 90 s in, inside the 2 min
// window; "first" never plays before the timer is cancelled.
TEST_F(RearmTest, TheFirstPausedPlayerThatPlaysAgainArmsTheSameTimerOnce) {
  players_->Add("first", 0.5, "Paused");
  players_->Add("second", std::nullopt, "Paused");
  // Reports the firing; the players paused at that moment are the ones watched for a play.
  rearm_->Fired(fired());
  clock_.Advance(90s);
  players_->Change("second", kPlays);

  // The re-armed timer is the fired one moved to now: the same 30 min length, the same track wait
  // and the same 5 min limit.
  auto config = engine_->GetTimer();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->CreatedAt, clock_.Now());
  EXPECT_EQ(config->FireAt, clock_.Now() + 30min);
  EXPECT_TRUE(config->WaitForTrackFinish);
  EXPECT_EQ(config->MaxWaitTime, std::optional<base::Duration>(5min));
  // The bus name is the player's name behind the MPRIS prefix, and the 5 min limit is logged as
  // 300 seconds.
  EXPECT_EQ(log_.Records(),
            (std::vector<std::string>{
                "INFO Timer re-armed because playback resumed busName=org.mpris.MediaPlayer2.second "
                "fire_at=" +
                base::LogValue(config->FireAt).Text() + " wait_for_track_finish=true max_wait_seconds=300"}));

  // Once per firing: another play, by either player, does nothing.
  ASSERT_FALSE(engine_->CancelTimer());
  // After the cancel nothing re-arms: neither a second play by the same player nor a first play by
  // the other, and no second record is logged.
  players_->Change("second", {"Paused", std::nullopt});
  players_->Change("second", kPlays);
  players_->Change("first", kPlays);
  EXPECT_FALSE(engine_->HasTimer());
  EXPECT_EQ(log_.Records().size(), 1u);
}

// Each case is one way a play must not re-arm. All of them expect no timer and no log record.
TEST_F(RearmTest, NoRearm) {
  enum class What { AfterTheWindow, AfterStop, APlayerThatWasPlaying, AnotherChange, AfterClose };
  struct Case {
    std::string name;
    What what;
  };
  const Case cases[] = {
      {"a play after the window", What::AfterTheWindow},
      {"a play after the watch stopped (a client armed a timer)", What::AfterStop},
      {"a player that was not paused at the firing", What::APlayerThatWasPlaying},
      {"a change that is not a play", What::AnotherChange},
      {"a play after shutdown", What::AfterClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh players and a fresh Rearm for each case, so no watch from an earlier case can answer.
    // The engine and log are shared and stay empty only because no case re-arms.
    players_ = std::make_shared<FakePlayers>(clock_);
    rearm_ = Rearm::New(players_, engine_, log_.Logger(), clock_, 2min);
    // Only in this case is the player playing at the firing, so it is not among the paused ones.
    // It is paused and then plays again below.
    players_->Add("a", 0.5, c.what == What::APlayerThatWasPlaying ? "Playing" : "Paused");
    rearm_->Fired(fired());
    // One second into the 2 min window, which each case then leaves, ends or spoils in its own
    // way.
    clock_.Advance(1s);
    media::PlayerChange change = kPlays;
    switch (c.what) {
      // Now 2 min 1 s after the firing, past the window.
      case What::AfterTheWindow: clock_.Advance(2min); break;
      case What::AfterStop: rearm_->Stop(); break;
      case What::APlayerThatWasPlaying: players_->Change("a", {"Paused", std::nullopt}); break;
      // "Stopped" with a value in the second field: a change, but not a play.
      case What::AnotherChange: change = {"Stopped", 0.7}; break;
      case What::AfterClose: rearm_->Close(); break;
    }
    players_->Change("a", change);
    EXPECT_FALSE(engine_->HasTimer());
    EXPECT_TRUE(log_.Records().empty()) << ::testing::PrintToString(log_.Records());
  }
}

// The watch reads the players when the firing ends; a watch that ended
// before their answer subscribes to nobody.
TEST_F(RearmTest, AReadingThatComesAfterTheWatchEndedIsDropped) {
  // The read of the players answers only after 1 s. Stop comes before that answer, so the answer
  // is dropped and "a" is never watched.
  players_->Add("a", 0.5, "Paused");
  players_->SetReadDelay(1s);
  rearm_->Fired(fired());
  rearm_->Stop();
  clock_.Advance(2s);
  EXPECT_EQ(players_->Reads(), 1);
  EXPECT_EQ((*players_)["a"].watches, 0);
}

// A play during a firing re-arms once the firing has ended, as any request
// waits for it; unless the wind-down closed meanwhile.
TEST_F(RearmTest, APlayDuringAFiringRearmsAfterIt) {
  // Both rounds share the players, so each round adds its own player name and builds a new Rearm.
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "closed meanwhile" : "re-armed after the firing");
    rearm_ = Rearm::New(players_, engine_, log_.Logger(), clock_, 2min);
    players_->Add(closeFirst ? "b" : "a", 0.5, "Paused");
    rearm_->Fired(fired());
    clock_.Advance(1s);
    // While the engine is firing, the play's re-arm is held back. It is applied at EndFiring, but
    // only if Close has not come first.
    engine_->StartFiring();
    players_->Change(closeFirst ? "b" : "a", kPlays);
    EXPECT_FALSE(engine_->HasTimer());
    if (closeFirst) rearm_->Close();
    engine_->EndFiring();
    EXPECT_EQ(engine_->HasTimer(), !closeFirst);
    (void)engine_->CancelTimer();
  }
}

// FailCreateWith makes the engine refuse the re-arm. The refusal is logged as one WARN that
// carries the bus name and the quoted error text.
TEST_F(RearmTest, ARearmTheEngineRefusesIsLogged) {
  players_->Add("a", 0.5, "Paused");
  rearm_->Fired(fired());
  clock_.Advance(1s);
  engine_->FailCreateWith(base::Error::New("engine says no"));
  players_->Change("a", kPlays);
  EXPECT_EQ(log_.Records(),
            (std::vector<std::string>{
                "WARN Failed to re-arm timer busName=org.mpris.MediaPlayer2.a error=\"engine says no\""}));
}

}  // namespace
}  // namespace hushmere::winddown
