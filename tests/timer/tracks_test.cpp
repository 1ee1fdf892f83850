// Waiting for the end of the N-th track, on a stepped clock with players in
// memory: the engine counts each playing player's track changes (reported,
// or found by a read at the computed end of the track) and pauses 150 ms
// before the end of the first N-th track, bounded by the maximum wait.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_players.h"
#include "support/fake_scheduler.h"
#include "support/log_capture.h"
#include "timer/timer.h"

namespace hushmere::testing {
namespace {

using base::Duration;
using base::Seconds;
using std::chrono::milliseconds;

const Duration kMargin = milliseconds(150);

class TracksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = timer::New(players_, log_.Logger(), scheduler_);
    auto record = std::make_shared<timer::Callbacks>();
    record->OnFired = [this] { fired_++; };
    record->OnTrackEndScheduled = [this](base::TimePoint at) { scheduledAt_.push_back(at); };
    engine_->AddCallbacks(record);
    record_ = record;
  }

  // Armed to fire in 60 s and wait for the end of the tracks-th track; the
  // clock then stands at the first expiry, with its reads answered.
  void ArmAndExpire(int64_t tracks, std::optional<Duration> maxWait) {
    dto::TimerConfig c;
    c.CreatedAt = scheduler_.Now();
    c.FireAt = scheduler_.Now() + Seconds(60);
    c.WaitForTrackFinish = true;
    c.MaxWaitTime = maxWait;
    c.Choices.tracks = tracks;
    ASSERT_FALSE(engine_->CreateTimer(c));
    scheduler_.Advance(Seconds(60));
    start_ = scheduler_.Now();
  }

  // A playing player whose track (of this length) starts at the first
  // expiry, 60 s from now; its position follows the clock.
  FakePlayers::Player& AddPlaying(const std::string& name, Duration length) {
    FakePlayers::Player& p = players_->Add(name, std::nullopt);
    p.lengthUs = std::chrono::duration_cast<std::chrono::microseconds>(length).count();
    p.track = "/t/1";
    p.trackStart = scheduler_.Now() + Seconds(60);
    return p;
  }

  // Moves the clock to this long after the first expiry.
  void At(Duration sinceStart) { scheduler_.Advance(sinceStart - (scheduler_.Now() - start_)); }

  FakeScheduler scheduler_;
  LogCapture log_;
  std::shared_ptr<FakePlayers> players_ = std::make_shared<FakePlayers>(scheduler_);
  std::shared_ptr<timer::Timer> engine_;
  std::shared_ptr<timer::Callbacks> record_;
  int fired_ = 0;
  std::vector<base::TimePoint> scheduledAt_;
  base::TimePoint start_;
};

struct TrackCase {
  const char* name;
  int64_t tracks;
  std::optional<Duration> maxWait;
  Duration first;     // what is left of the track playing at the first expiry
  bool reportTracks;  // the player announces its new track, or only a read finds it
  // What the player does, in order: at this long after the first expiry,
  // go on to a track of this length (zero length: stop playing).
  std::vector<std::pair<Duration, Duration>> changes;
  Duration wantPause;  // after the first expiry
};

TEST_F(TracksTest, PausesBeforeTheEndOfTheNthTrack) {
  const TrackCase cases[] = {
      // The player reports each track: the third one's end, less the margin.
      {"third track, reported",
       3,
       std::nullopt,
       Seconds(100),
       true,
       {{Seconds(100), Seconds(50)}, {Seconds(150), Seconds(40)}},
       Seconds(190) - kMargin},
      // It reports nothing: the reads at each computed end find the next track.
      {"third track, found by reads",
       3,
       std::nullopt,
       Seconds(100),
       false,
       {{Seconds(100), Seconds(50)}, {Seconds(150), Seconds(40)}},
       Seconds(190) - kMargin},
      // The player changes a little after the computed end: the read there
      // finds the old track and reads again a second later.
      {"late change found by the read after",
       2,
       std::nullopt,
       Seconds(100),
       false,
       {{Seconds(100) + milliseconds(300), Seconds(20)}},
       Seconds(120) + milliseconds(300) - kMargin},
      {"second track, cut by the maximum wait",
       2,
       Seconds(110),
       Seconds(100),
       true,
       {{Seconds(100), Seconds(50)}},
       Seconds(110)},
      {"second track ends at the maximum wait",
       2,
       Seconds(150),
       Seconds(100),
       true,
       {{Seconds(100), Seconds(50)}},
       Seconds(150) - kMargin},
      // A player that never changes track is paused at the bound, exactly.
      {"never changes track, bounded", 2, Seconds(300), Seconds(1000), true, {}, Seconds(300)},
      // A player that stops playing no longer holds the wait: the pause
      // round comes at once (and pauses nobody).
      {"stops playing", 3, std::nullopt, Seconds(100), true, {{Seconds(40), Duration::zero()}}, Seconds(40)},
  };
  for (const TrackCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    players_ = std::make_shared<FakePlayers>(scheduler_);
    SetUp();
    fired_ = 0;
    FakePlayers::Player& a = AddPlaying("a", c.first);
    a.reportTracks = c.reportTracks;
    ArmAndExpire(c.tracks, c.maxWait);

    int n = 2;
    for (const auto& [when, length] : c.changes) {
      At(when);
      if (length == Duration::zero()) {
        players_->Change("a", {dto::PlaybackStatus::kStopped, std::nullopt});
      } else {
        players_->ChangeTrack("a", "/t/" + std::to_string(n++),
                              std::chrono::duration_cast<std::chrono::microseconds>(length).count());
      }
    }
    At(c.wantPause - milliseconds(1));
    EXPECT_EQ(fired_, 0);
    EXPECT_EQ(a.pauses, 0);
    At(c.wantPause);
    EXPECT_EQ(fired_, 1);
    EXPECT_EQ(a.pauses, c.changes.empty() || c.changes.back().second > Duration::zero() ? 1 : 0);
    EXPECT_FALSE(engine_->HasTimer());
    // The fade learns of every pause time set, the last one being the pause.
    ASSERT_FALSE(scheduledAt_.empty());
    EXPECT_EQ(scheduledAt_.back() - start_, c.wantPause);
    scheduledAt_.clear();
    // Nothing is read after the pause.
    const int reads = a.trackReads;
    At(Seconds(1000));
    EXPECT_EQ(a.trackReads, reads);
  }
}

// Two players: the first to reach the end of its N-th track decides, even
// when the other one got to its N-th track earlier.
// A player that gives the old track's position in the first read after a
// change (mpv, now and then) is not paused at once: its new track's end is
// read again a moment later.
TEST_F(TracksTest, APositionLeftOverFromTheOldTrackIsReadAgain) {
  for (bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reported change" : "change found by a read");
    TearDown();
    players_ = std::make_shared<FakePlayers>(scheduler_);
    SetUp();
    fired_ = 0;
    FakePlayers::Player& a = AddPlaying("a", Seconds(100));
    a.stalePositionAtChange = true;
    a.reportTracks = reported;
    ArmAndExpire(2, std::nullopt);
    At(Seconds(100));
    players_->ChangeTrack("a", "/t/2", 30'000'000);
    At(Seconds(130) - kMargin - milliseconds(1));
    EXPECT_EQ(a.pauses, 0) << "paused on the old track's position";
    At(Seconds(130) - kMargin);
    EXPECT_EQ(a.pauses, 1);
    EXPECT_EQ(fired_, 1);
  }
}

TEST_F(TracksTest, EarliestNthTrackEndCounts) {
  AddPlaying("long", Seconds(10));
  AddPlaying("short", Seconds(20));
  ArmAndExpire(2, std::nullopt);
  At(Seconds(10));
  players_->ChangeTrack("long", "/l/2", 500'000'000);  // its second track ends at 510 s
  At(Seconds(20));
  players_->ChangeTrack("short", "/s/2", 30'000'000);  // its second track ends at 50 s
  At(Seconds(50) - kMargin - milliseconds(1));
  EXPECT_EQ(fired_, 0);
  At(Seconds(50) - kMargin);
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ((*players_)["long"].pauses, 1);
  EXPECT_EQ((*players_)["short"].pauses, 1);
}

// With one track the wait is today's: no watch, no track read.
TEST_F(TracksTest, OneTrackNeitherWatchesNorReadsTracks) {
  FakePlayers::Player& a = AddPlaying("a", Seconds(30));
  ArmAndExpire(1, std::nullopt);
  At(Seconds(30) - kMargin);
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(a.watches, 0);
  EXPECT_EQ(a.trackReads, 0);
}

// Cancelling the timer while tracks are counted ends the count: a track
// change afterwards pauses nobody and reads nothing.
TEST_F(TracksTest, CancelEndsTheCount) {
  FakePlayers::Player& a = AddPlaying("a", Seconds(30));
  ArmAndExpire(2, std::nullopt);
  ASSERT_FALSE(engine_->CancelTimer());
  const int reads = a.trackReads;
  At(Seconds(20));
  players_->ChangeTrack("a", "/t/2", 1'000'000);
  At(Seconds(500));
  EXPECT_EQ(a.pauses, 0);
  EXPECT_EQ(a.trackReads, reads);
  EXPECT_EQ(fired_, 0);
}

}  // namespace
}  // namespace hushmere::testing
