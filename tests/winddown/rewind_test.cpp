// Rewind on resume with the real engine, players in memory and a stepped
// clock: a player the firing paused is sought back once, when it first plays
// again and says it can seek; nobody else is watched, and a rewind of zero
// watches nothing.
#include "winddown/rewind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_players.h"
#include "support/fake_scheduler.h"
#include "support/log_capture.h"
#include "timer/timer.h"

namespace hushmere::winddown {
namespace {

using namespace std::chrono_literals;
using testing::FakePlayers;

const media::PlayerChange kPlays{"Playing", std::nullopt};
const media::PlayerChange kPauses{"Paused", std::nullopt};

class RewindTest : public ::testing::Test {
 protected:
  // Arms a timer with this rewind and lets it fire.
  void fire(base::Duration rewind) {
    dto::TimerConfig c;
    c.CreatedAt = clock_.Now();
    c.FireAt = clock_.Now() + 10s;
    c.Choices.rewind = rewind;
    ASSERT_FALSE(engine_->CreateTimer(c));
    clock_.Advance(10s);
    ASSERT_FALSE(engine_->HasTimer());
  }

  testing::FakeScheduler clock_;
  testing::LogCapture log_;
  std::shared_ptr<FakePlayers> players_ = std::make_shared<FakePlayers>(clock_);
  std::shared_ptr<timer::Timer> engine_ = timer::New(players_, log_.Logger(), clock_);
  std::shared_ptr<Rewind> rewind_ = Rewind::New(players_, engine_, log_.Logger());
};

TEST_F(RewindTest, APausedPlayerIsSoughtBackOnceWhenItPlaysAgainIfItCanSeek) {
  struct Case {
    const char* name;
    std::optional<bool> canSeek;  // none: the read fails
    std::vector<base::Duration> wantSeeks;
  };
  const Case cases[] = {
      {"can seek", true, {-30s}},
      {"cannot seek", false, {}},
      {"CanSeek unreadable", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlayers::Player& p = players_->Add(c.name, std::nullopt);
    p.canSeek = c.canSeek;
    fire(30s);
    EXPECT_EQ(p.pauses, 1);
    clock_.Advance(1h);
    EXPECT_TRUE(p.seeks.empty());  // not before it plays
    players_->Change(c.name, kPlays);
    clock_.Advance(1s);
    EXPECT_EQ(p.seeks, c.wantSeeks);
    EXPECT_EQ(p.canSeekReads, 1);
    // Once: pausing and playing again by hand changes nothing.
    players_->Change(c.name, kPauses);
    players_->Change(c.name, kPlays);
    clock_.Advance(1s);
    EXPECT_EQ(p.seeks, c.wantSeeks);
    EXPECT_EQ(p.canSeekReads, 1);
    EXPECT_EQ(rewind_->Watching(), 0u);
    players_->Change(c.name, {"Stopped", std::nullopt});
  }
  EXPECT_TRUE(log_.RecordsWith("WARN").empty());
}

// Only the players this firing paused: one already paused, or one that was
// stopped, plays again without a seek, and is never even watched.
TEST_F(RewindTest, OnlyPlayersTheFiringPausedAreWatched) {
  FakePlayers::Player& ours = players_->Add("ours", std::nullopt);
  FakePlayers::Player& before = players_->Add("before", std::nullopt, "Paused");
  FakePlayers::Player& stopped = players_->Add("stopped", std::nullopt, "Stopped");
  for (auto* p : {&ours, &before, &stopped}) p->canSeek = true;
  fire(10s);
  EXPECT_EQ(rewind_->Watching(), 1u);
  EXPECT_EQ(before.watches + stopped.watches, 0);
  for (const char* name : {"before", "stopped", "ours"}) players_->Change(name, kPlays);
  clock_.Advance(1s);
  EXPECT_EQ(ours.seeks, (std::vector<base::Duration>{-10s}));
  EXPECT_TRUE(before.seeks.empty());
  EXPECT_TRUE(stopped.seeks.empty());
}

TEST_F(RewindTest, ZeroRewindWatchesNothingAndSendsNothing) {
  FakePlayers::Player& p = players_->Add("p", std::nullopt);
  p.canSeek = true;
  const int callsBefore = players_->Calls();
  fire(base::Duration::zero());
  EXPECT_EQ(p.pauses, 1);
  players_->Change("p", kPlays);
  clock_.Advance(1s);
  EXPECT_EQ(p.watches, 0);
  EXPECT_EQ(p.canSeekReads, 0);
  EXPECT_TRUE(p.seeks.empty());
  EXPECT_EQ(players_->Calls(), callsBefore);
}

// At most one watch per player: a later firing that pauses it again
// replaces the watch (and its rewind); a firing with no rewind leaves the
// earlier watch in place.
TEST_F(RewindTest, ALaterFiringReplacesTheWatch) {
  FakePlayers::Player& p = players_->Add("p", std::nullopt);
  p.canSeek = true;
  fire(30s);
  players_->Change("p", kPlays);  // first resume: sought back 30 s, watch ends
  clock_.Advance(1s);
  fire(20s);
  p.status = "Playing";
  fire(45s);
  EXPECT_EQ(rewind_->Watching(), 1u);
  players_->Change("p", kPlays);
  clock_.Advance(1s);
  EXPECT_EQ(p.seeks, (std::vector<base::Duration>{-30s, -45s}));
  EXPECT_EQ(p.canSeekReads, 2);
}

TEST_F(RewindTest, CloseEndsEveryWatchAndLeavesTheEngine) {
  FakePlayers::Player& p = players_->Add("p", std::nullopt);
  p.canSeek = true;
  fire(30s);
  rewind_->Close();
  EXPECT_EQ(rewind_->Watching(), 0u);
  players_->Change("p", kPlays);
  clock_.Advance(1s);
  fire(30s);
  players_->Change("p", kPlays);
  clock_.Advance(1s);
  EXPECT_TRUE(p.seeks.empty());
  EXPECT_EQ(p.canSeekReads, 0);
}

}  // namespace
}  // namespace hushmere::winddown
