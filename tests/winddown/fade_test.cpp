// The fade on its own, over players in memory and a clock the test steps.
// Stop stands for the pause (or a cancel): the engine's part is in
// winddown_test.cpp.
#include "winddown/fade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_players.h"
#include "support/fake_scheduler.h"
#include "support/log_capture.h"
#include "winddown/volumes.h"

namespace hushmere::winddown {
namespace {

using namespace std::chrono_literals;
using testing::FakePlayers;
using testing::FakeScheduler;
using testing::LogCapture;

class FadeTest : public ::testing::Test {
 protected:
  std::vector<double> writes(const std::string& name) { return (*players_)[name].writes; }

  FakeScheduler clock_;
  LogCapture log_;
  std::shared_ptr<FakePlayers> players_ = std::make_shared<FakePlayers>(clock_);
  std::shared_ptr<Fade> fade_ = Fade::New(players_, log_.Logger(), clock_, 10s, 200ms);
};

TEST_F(FadeTest, LowersEachPlayingPlayerToZeroByThePauseThenRestoresIt) {
  struct Player {
    std::optional<double> volume;  // none: a player without Volume
    std::string status;
  };
  struct Case {
    std::string name;
    std::vector<Player> players;
    int faded;
  };
  const Case cases[] = {
      {"one player", {{0.8, "Playing"}}, 1},
      {"three players", {{0.5, "Playing"}, {1.0, "Playing"}, {0.3, "Playing"}}, 3},
      {"a player without volume beside one with", {{std::nullopt, "Playing"}, {0.6, "Playing"}}, 1},
      {"a paused and a stopped player beside a playing one", {{0.7, "Paused"}, {0.4, "Stopped"}, {0.9, "Playing"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    players_ = std::make_shared<FakePlayers>(clock_);
    fade_ = Fade::New(players_, log_.Logger(), clock_, 10s, 200ms);
    for (size_t i = 0; i < c.players.size(); i++)
      players_->Add(std::to_string(i), c.players[i].volume, c.players[i].status);

    fade_->Schedule(clock_.Now() + 30s);
    clock_.Advance(20s - 1ms);
    EXPECT_EQ(players_->Calls(), 0) << "nothing before the fade's start";
    clock_.Advance(5s + 1ms);
    // Halfway: every faded player is at about half its level.
    for (size_t i = 0; i < c.players.size(); i++) {
      const Player& p = c.players[i];
      if (!p.volume || p.status != "Playing") continue;
      ASSERT_FALSE(writes(std::to_string(i)).empty());
      EXPECT_NEAR(writes(std::to_string(i)).back(), *p.volume * 0.5, *p.volume * 0.05);
    }
    clock_.Advance(5s);
    fade_->Stop();  // the pause
    clock_.Advance(0s);

    for (size_t i = 0; i < c.players.size(); i++) {
      SCOPED_TRACE(i);
      const Player& p = c.players[i];
      const auto& w = writes(std::to_string(i));
      if (!p.volume || p.status != "Playing") {
        EXPECT_TRUE(w.empty()) << ::testing::PrintToString(w);
        continue;
      }
      EXPECT_TRUE(FadedToZeroThenRestored(w, *p.volume)) << ::testing::PrintToString(w);
      // About five steps a second, over the ten seconds.
      EXPECT_GE(w.size(), 40u);
      EXPECT_LE(w.size(), 55u);
      EXPECT_EQ((*players_)[std::to_string(i)].maxInFlight, 1);
    }
    EXPECT_EQ(log_.Records(),
              (std::vector<std::string>{"INFO Fading out playback before the pause fade_seconds=10 players=" +
                                        std::to_string(c.faded)}));
  }
}

TEST_F(FadeTest, StartsAtOnceWhenLessThanTheFadeIsLeft) {
  players_->Add("a", 0.5);
  fade_->Schedule(clock_.Now() + 4s);
  clock_.Advance(0s);
  EXPECT_EQ(log_.RecordsWith("Fading out").size(), 1u);
  EXPECT_EQ(log_.RecordsWith("fade_seconds=4 players=1").size(), 1u) << ::testing::PrintToString(log_.Records());
  clock_.Advance(2s);
  EXPECT_NEAR(writes("a").back(), 0.25, 0.03);
  clock_.Advance(2s);
  EXPECT_EQ(writes("a").back(), 0.0);
}

// A player slower to answer than the steps come still has one write in
// flight at a time: the steps meanwhile leave only their latest value, and
// the restore waits behind the write in flight as well.
TEST_F(FadeTest, OneWriteInFlightPerPlayer) {
  players_->Add("slow", 0.8).writeDelay = 1s;
  players_->Add("quick", 0.6);
  fade_->Schedule(clock_.Now() + 10s);
  clock_.Advance(5s + 100ms);
  const auto& slow = (*players_)["slow"];
  EXPECT_EQ(slow.maxInFlight, 1);
  EXPECT_GE(slow.writes.size(), 5u);
  EXPECT_LE(slow.writes.size(), 7u) << ::testing::PrintToString(slow.writes);
  EXPECT_GE((*players_)["quick"].writes.size(), 20u) << "a slow player holds up nobody else";

  fade_->Stop();
  clock_.Advance(0s);
  EXPECT_NE(slow.writes.back(), 0.8) << "the restore waits for the write in flight";
  clock_.Advance(2s);
  EXPECT_EQ(slow.writes.back(), 0.8);
  EXPECT_EQ(slow.maxInFlight, 1);
  EXPECT_TRUE(LoweredThenRestored(slow.writes, 0.8)) << ::testing::PrintToString(slow.writes);
  EXPECT_TRUE(LoweredThenRestored((*players_)["quick"].writes, 0.6));
}

TEST_F(FadeTest, AStopOrAPlayerThatStopsPlayingGetsItsVolumeBackAtOnce) {
  enum class Interrupt { Stop, PlayerPauses, PlayerStops };
  struct Case {
    std::string name;
    Interrupt how;
  };
  const Case cases[] = {{"the fade is stopped", Interrupt::Stop},
                        {"the player is paused by its user", Interrupt::PlayerPauses},
                        {"the player stops", Interrupt::PlayerStops}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    players_ = std::make_shared<FakePlayers>(clock_);
    fade_ = Fade::New(players_, log_.Logger(), clock_, 10s, 200ms);
    players_->Add("a", 0.9);
    players_->Add("b", 0.5);
    fade_->Schedule(clock_.Now() + 10s);
    clock_.Advance(3s);
    ASSERT_GE(writes("a").size(), 3u);
    const size_t otherAt = writes("b").size();
    switch (c.how) {
      case Interrupt::Stop: fade_->Stop(); break;
      case Interrupt::PlayerPauses: players_->Change("a", {"Paused", std::nullopt}); break;
      case Interrupt::PlayerStops: players_->Change("a", {"Stopped", std::nullopt}); break;
    }
    clock_.Advance(0s);
    EXPECT_EQ(writes("a").back(), 0.9);
    const size_t restoredAt = writes("a").size();
    // Nothing lowers it again until the pause.
    clock_.Advance(7s);
    EXPECT_EQ(writes("a").size(), restoredAt) << ::testing::PrintToString(writes("a"));
    EXPECT_TRUE(LoweredThenRestored(writes("a"), 0.9)) << ::testing::PrintToString(writes("a"));
    if (c.how == Interrupt::Stop) {
      EXPECT_EQ(writes("b").back(), 0.5);
      EXPECT_EQ(writes("b").size(), otherAt + 1);
    } else {
      EXPECT_EQ(writes("b").back(), 0.0) << "the other player fades on to the pause";
    }
  }
}

TEST_F(FadeTest, AVolumeChangeDuringTheFadeIsTheUsersOnlyWhenWeDidNotWriteIt) {
  struct Case {
    std::string name;
    bool ours;
    // The value reported, from the writes so far.
    std::function<double(const std::vector<double>&)> reported;
  };
  const Case cases[] = {
      {"the user turns it up", false, [](const std::vector<double>&) { return 1.0; }},
      {"the user turns it down a little", false, [](const std::vector<double>& w) { return w.back() - 0.05; }},
      // A player may report an earlier write after a later one was answered
      // (mpv does): that is still our own value.
      {"a late echo of an earlier write", true, [](const std::vector<double>& w) { return w[0]; }},
      // Players round what they are given.
      {"our last write, rounded", true, [](const std::vector<double>& w) { return w.back() + 0.004; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    players_ = std::make_shared<FakePlayers>(clock_);
    fade_ = Fade::New(players_, log_.Logger(), clock_, 2s, 200ms);
    players_->Add("a", 0.5);
    fade_->Schedule(clock_.Now() + 2500ms);
    clock_.Advance(1200ms);
    ASSERT_GE(writes("a").size(), 3u);
    const double reported = c.reported(writes("a"));
    players_->Change("a", {std::nullopt, reported});
    clock_.Advance(1300ms);
    fade_->Stop();
    clock_.Advance(1s);
    if (c.ours) {
      EXPECT_TRUE(FadedToZeroThenRestored(writes("a"), 0.5)) << ::testing::PrintToString(writes("a"));
    } else {
      // Left at the user's level: no more steps, and no restore.
      EXPECT_EQ(writes("a").size(), 3u) << ::testing::PrintToString(writes("a"));
    }
  }
}

TEST_F(FadeTest, APlayerThatRefusesTheVolumeIsLeftAlone) {
  players_->Add("stubborn", 0.7).writeError = base::Error::New("refused");
  players_->Add("willing", 0.4);
  fade_->Schedule(clock_.Now() + 10s);
  clock_.Advance(10s);
  // One refused step, one refused attempt to put it back, then nothing.
  EXPECT_EQ(writes("stubborn").size(), 2u) << ::testing::PrintToString(writes("stubborn"));
  EXPECT_EQ(writes("stubborn").back(), 0.7);
  EXPECT_EQ(writes("willing").back(), 0.0);
}

// The fade reads the players when it starts; a stop before their answer
// leaves the answer nothing to act on.
TEST_F(FadeTest, AReadingThatComesAfterTheStopIsDropped) {
  players_->Add("a", 0.5);
  players_->SetReadDelay(1s);
  fade_->Schedule(clock_.Now() + 10s);
  clock_.Advance(500ms);
  EXPECT_EQ(players_->VolumeReads(), 1);
  fade_->Stop();
  clock_.Advance(10s);
  EXPECT_TRUE(writes("a").empty()) << ::testing::PrintToString(writes("a"));
  EXPECT_EQ((*players_)["a"].watches, 0);
  EXPECT_TRUE(log_.Records().empty());
}

// A new fade can begin while a player's restore from the last one is still
// unanswered (a timer cancelled and armed again at once): the player is faded
// in the new one too, still one write at a time.
TEST_F(FadeTest, APlayerStillGettingItsVolumeBackIsFadedAgainByTheNextFade) {
  auto& a = players_->Add("a", 0.8);
  fade_->Schedule(clock_.Now() + 10s);
  clock_.Advance(5s);
  a.holdWrites = true;
  fade_->Stop();
  clock_.Advance(0s);
  ASSERT_EQ(a.writes.back(), 0.8);
  const size_t restoredAt = a.writes.size();

  fade_->Schedule(clock_.Now() + 10s);
  clock_.Advance(1s);  // the new fade has read the players; the restore is still unanswered
  EXPECT_EQ(a.writes.size(), restoredAt);
  a.holdWrites = false;
  players_->AnswerWrites("a");
  clock_.Advance(9s);
  EXPECT_EQ(a.maxInFlight, 1);
  EXPECT_GT(a.writes.size(), restoredAt + 10) << ::testing::PrintToString(a.writes);
  EXPECT_EQ(a.writes.back(), 0.0);
  fade_->Stop();
  clock_.Advance(0s);
  EXPECT_EQ(a.writes.back(), 0.8);
}

// At shutdown the restore goes out at once, also to a player that has not
// answered the write before it; done comes once every restore is answered,
// and a late answer of the earlier write sends nothing more.
TEST_F(FadeTest, RestoreNowGoesOutAtOnceBehindAnUnansweredWrite) {
  auto& slow = players_->Add("slow", 0.6);
  slow.holdWrites = true;
  auto& quick = players_->Add("quick", 0.3);
  auto& user = players_->Add("user", 0.9);
  fade_->Schedule(clock_.Now() + 10s);
  clock_.Advance(2s);
  ASSERT_EQ(slow.writes.size(), 1u);
  const double lowered = slow.writes[0];
  players_->Change("user", {std::nullopt, 1.0});  // the user's level stays
  const size_t userWrites = user.writes.size();

  bool done = false;
  fade_->RestoreNow([&done] { done = true; });
  EXPECT_EQ(slow.writes, (std::vector<double>{lowered, 0.6}));
  EXPECT_EQ(quick.writes.back(), 0.3);
  EXPECT_EQ(user.writes.size(), userWrites);
  clock_.Advance(0s);
  EXPECT_FALSE(done) << "the slow player has answered nothing yet";
  players_->AnswerWrites("slow");
  EXPECT_TRUE(done);
  clock_.Advance(20s);
  EXPECT_EQ(slow.writes, (std::vector<double>{lowered, 0.6}));
  EXPECT_TRUE(LoweredThenRestored(quick.writes, 0.3)) << ::testing::PrintToString(quick.writes);

  // Nothing faded: done at once. And nothing starts any more.
  bool again = false;
  fade_->RestoreNow([&again] { again = true; });
  EXPECT_TRUE(again);
  fade_->Schedule(clock_.Now() + 5s);
  clock_.Advance(10s);
  EXPECT_EQ(players_->VolumeReads(), 1);
}

}  // namespace
}  // namespace hushmere::winddown
