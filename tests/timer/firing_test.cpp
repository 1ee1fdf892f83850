// The real engine over the real media service on a private bus: a firing
// finds the fake players and pauses those that play. The test thread runs
// the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "media/control.h"
#include "support/fake_player.h"
#include "support/log_capture.h"
#include "support/gio.h"
#include "support/loop.h"
#include "support/private_bus.h"
#include "timer/timer.h"

namespace hushmere::media {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakePlayer;
using testing::LogCapture;
using testing::PrivateBus;
using testing::PumpUntil;

constexpr int64_t kSecondMicros = 1000000;

class FiringTest : public ::testing::Test {
 protected:
  struct Events {
    int fired = 0;
    int removed = 0;
  };

  void SetUp() override { build({10s, 10s}); }

  void TearDown() override {
    if (engine_) (void)engine_->Close();
  }

  void build(ControlOptions limits) {
    service_ = NewControlService(conn_, log_.Logger(), limits);
    engine_ = timer::New(service_, log_.Logger(), *loop_);
    auto callbacks = std::make_shared<timer::Callbacks>();
    callbacks->OnFired = [this] { events_.fired++; };
    callbacks->OnTimerRemoved = [this] { events_.removed++; };
    engine_->AddCallbacks(callbacks);
  }

  // Arms a timer that fires after delay; gives the moment it was armed.
  Clock::time_point arm(base::Duration delay, bool waitForTrackFinish,
                        std::optional<base::Duration> maxWait = std::nullopt) {
    Clock::time_point armed = Clock::now();  // no later than the fire time's base
    base::TimePoint now = base::SystemNow();
    dto::TimerConfig config{now, now + delay, waitForTrackFinish, maxWait};
    EXPECT_FALSE(engine_->CreateTimer(config));
    return armed;
  }

  bool waitRemoved() {
    return PumpUntil([&] { return events_.removed > 0; });
  }

  // The fakes' bus names in the order the bus lists them.
  std::vector<std::string> listingOrder() {
    bus::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        other_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    std::vector<std::string> names;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (std::string(name).rfind("org.mpris.MediaPlayer2.", 0) == 0) names.emplace_back(name);
    }
    g_variant_iter_free(iter);
    return names;
  }

  PrivateBus bus_;
  LogCapture log_;
  testing::TestLoop loop_{log_.Logger()};
  bus::ConnectionPtr conn_ = loop_.Connect(bus_.Address());
  testing::GConnection other_ = bus_.Connect();
  Events events_;
  std::shared_ptr<ControlService> service_;
  std::shared_ptr<timer::Timer> engine_;
};

TEST_F(FiringTest, ShortTimerPausesEveryPlayingPlayerAndNoOther) {
  FakePlayer plain(bus_, "plain");
  FakePlayer noPosition(bus_, "browser");  // browsers answer the position with an error
  noPosition.SetError("Position", "org.freedesktop.DBus.Error.NotSupported", std::string("Position not supported"));
  FakePlayer unsignedLength(bus_, "unsignedlength");
  unsignedLength.Set("Metadata", g_variant_new_parsed("{'mpris:length': <uint64 240000000>}"));
  FakePlayer paused(bus_, "paused");
  paused.SetStatus("Paused");
  FakePlayer stopped(bus_, "stopped");
  stopped.SetStatus("Stopped");

  arm(100ms, false);
  ASSERT_TRUE(waitRemoved());
  EXPECT_EQ(events_.fired, 1);
  EXPECT_EQ(plain.PauseCount(), 1);
  EXPECT_EQ(noPosition.PauseCount(), 1);
  EXPECT_EQ(unsignedLength.PauseCount(), 1);
  EXPECT_EQ(paused.PauseCount(), 0);
  EXPECT_EQ(stopped.PauseCount(), 0);
  EXPECT_EQ(log_.RecordsWith("WARN Incomplete player state").size(), 2u);
  EXPECT_TRUE(log_.RecordsWith("ERROR").empty()) << log_.RecordsWith("ERROR").front();
  EXPECT_FALSE(engine_->HasTimer());
  EXPECT_FALSE(engine_->Firing());
}

TEST_F(FiringTest, WaitForTrackFinishPausesJustBeforeTheEarliestTrackEnd) {
  FakePlayer soon(bus_, "soon");  // 1.2 s of track left at rate 2: 600 ms
  soon.SetLength(10 * kSecondMicros);
  soon.SetPosition(88 * kSecondMicros / 10);
  soon.Set("Rate", g_variant_new_double(2.0));
  FakePlayer later(bus_, "later");  // 60 s left
  later.SetLength(61 * kSecondMicros);
  later.SetPosition(1 * kSecondMicros);
  FakePlayer paused(bus_, "paused");  // would end at once, but is not playing
  paused.SetStatus("Paused");
  paused.SetLength(0);

  const auto fireDelay = 100ms;
  Clock::time_point armed = arm(fireDelay, true);
  ASSERT_TRUE(PumpUntil([&] { return !log_.RecordsWith("INFO rescheduling pause").empty(); }));
  EXPECT_EQ(soon.PauseCount(), 0);
  ASSERT_TRUE(PumpUntil([&] { return soon.PauseCount() == 1; }));
  Clock::duration pausedAfter = Clock::now() - armed;
  ASSERT_TRUE(waitRemoved());
  // 150 ms before the track's end, never before it.
  EXPECT_GE(pausedAfter, fireDelay + 450ms);
  EXPECT_EQ(later.PauseCount(), 1);
  EXPECT_EQ(paused.PauseCount(), 0);
  EXPECT_EQ(events_.fired, 1);
  EXPECT_TRUE(log_.RecordsWith("maximum configured wait time").empty());
}

TEST_F(FiringTest, WaitForTrackFinishIsBoundedByTheMaximumWait) {
  FakePlayer player(bus_, "long");
  player.SetLength(600 * kSecondMicros);

  const auto fireDelay = 100ms;
  Clock::time_point armed = arm(fireDelay, true, base::Duration(500ms));
  ASSERT_TRUE(PumpUntil([&] { return player.PauseCount() == 1; }));
  Clock::duration pausedAfter = Clock::now() - armed;
  ASSERT_TRUE(waitRemoved());
  EXPECT_GE(pausedAfter, fireDelay + 500ms);
  EXPECT_EQ(log_.RecordsWith("INFO the playback will finish after the maximum configured wait time").size(), 1u);
  EXPECT_EQ(events_.fired, 1);
}

// One player that refuses keeps no other one playing; the failure is logged
// and OnFired does not run.
TEST_F(FiringTest, RefusingPlayerDoesNotKeepOthersPlaying) {
  FakePlayer a(bus_, "a");
  FakePlayer refuses(bus_, "refuses");
  refuses.SetPauseMode(FakePlayer::PauseMode::Fail);
  FakePlayer c(bus_, "c");

  arm(50ms, false);
  ASSERT_TRUE(waitRemoved());
  EXPECT_EQ(a.PauseCount(), 1);
  EXPECT_EQ(refuses.PauseCount(), 1);
  EXPECT_EQ(c.PauseCount(), 1);
  EXPECT_EQ(events_.fired, 0);
  const std::string name = refuses.BusName();
  EXPECT_EQ(log_.RecordsWith("ERROR"), std::vector<std::string>{"ERROR failed pausing player " + name +
                                                                ": failed pausing player " + name +
                                                                ": pause refused"});
}

// A player whose reads take long does not hold back the pause of one that
// answered: its Pause goes out as soon as its status is known.
TEST_F(FiringTest, PauseDoesNotWaitForSlowPlayersReads) {
  FakePlayer quick(bus_, "quick");
  FakePlayer slow(bus_, "slow");
  slow.HoldReplies();

  arm(50ms, false);
  ASSERT_TRUE(PumpUntil([&] { return quick.PauseCount() == 1; }));
  EXPECT_EQ(slow.PauseCount(), 0);
  EXPECT_TRUE(engine_->Firing());
  ASSERT_TRUE(PumpUntil([&] { return slow.HeldReplies() == 1; }));
  slow.ReleaseReplies();
  ASSERT_TRUE(waitRemoved());
  EXPECT_EQ(slow.PauseCount(), 1);
  EXPECT_EQ(events_.fired, 1);
}

// A player that never answers Pause, listed first, does not delay the next
// one's pause; requests wait only until the silent one's Pause ends.
TEST_F(FiringTest, SilentPlayerListedFirstDoesNotHoldBackTheNext) {
  struct Case {
    const char* name;
    ControlOptions limits;
    bool leave;  // the silent player leaves the bus instead of the limit passing
    std::string cause;
  };
  const Case cases[] = {
      {"leaves", {10s, 30s}, true, "Message recipient disconnected from message bus without replying"},
      {"limit passes", {10s, 300ms}, false, "Method call timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.limits);
    log_.Clear();
    events_ = {};
    auto one = std::make_unique<FakePlayer>(bus_, "one");
    auto two = std::make_unique<FakePlayer>(bus_, "two");
    std::vector<std::string> order = listingOrder();
    ASSERT_EQ(order.size(), 2u);
    FakePlayer& silent = order[0] == one->BusName() ? *one : *two;
    FakePlayer& next = order[0] == one->BusName() ? *two : *one;
    silent.SetPauseMode(FakePlayer::PauseMode::Never);

    arm(20ms, false);
    ASSERT_TRUE(PumpUntil([&] { return next.PauseCount() == 1 && silent.PauseCount() == 1; }));
    std::optional<bool> answered;
    engine_->Submit([&] { answered = engine_->HasTimer(); });
    if (c.leave) {
      EXPECT_TRUE(engine_->Firing());
      EXPECT_FALSE(answered.has_value()) << "a request waits for the firing";
      silent.Leave();
    }
    ASSERT_TRUE(waitRemoved());
    ASSERT_TRUE(answered.has_value());
    EXPECT_FALSE(*answered);
    EXPECT_EQ(events_.fired, 0);
    const std::string name = silent.BusName();
    EXPECT_EQ(log_.RecordsWith("ERROR"), std::vector<std::string>{"ERROR failed pausing player " + name +
                                                                  ": failed pausing player " + name + ": " + c.cause});
  }
}

// More players than there are status reads in flight at once: every playing
// one is paused once, whatever order the answers come in, and none of the
// others; one with a status that fails is left out without holding the rest.
TEST_F(FiringTest, ManyPlayersArePausedThroughTheReadWindow) {
  std::vector<std::unique_ptr<FakePlayer>> players;
  for (int i = 0; i < 45; i++) {
    players.push_back(std::make_unique<FakePlayer>(bus_, "many" + std::to_string(i)));
    if (i % 3 == 1) players.back()->SetStatus("Paused");
    if (i % 10 == 7) players.back()->SetDelay("PlaybackStatus", 100ms);
    if (i == 40) players.back()->SetError("PlaybackStatus", "org.freedesktop.DBus.Error.Failed", "no status");
  }
  arm(50ms, false);
  ASSERT_TRUE(waitRemoved());
  for (size_t i = 0; i < players.size(); i++) {
    SCOPED_TRACE(players[i]->BusName());
    EXPECT_EQ(players[i]->PauseCount(), i % 3 == 1 || i == 40 ? 0 : 1);
  }
  EXPECT_EQ(events_.fired, 1);
}

}  // namespace
}  // namespace hushmere::media

namespace hushmere::media {
namespace {

// The engine hands the players to leave alone to the media service: a firing
// neither pauses nor counts them, whether their name or their Identity
// matches; and the globs can be changed between firings.
TEST_F(FiringTest, PlayersLeftAloneAreNotPaused) {
  FakePlayer byName(bus_, "radio.instance2");
  FakePlayer byIdentity(bus_, "other");
  byIdentity.Set("Identity", g_variant_new_string("Audiobook Shelf"));
  FakePlayer plain(bus_, "plain");
  plain.Set("Identity", g_variant_new_string("Plain"));

  engine_->SetLeaveAlone({"radio.*", "Audiobook*"});
  arm(50ms, false);
  ASSERT_TRUE(waitRemoved());
  EXPECT_EQ(events_.fired, 1);
  EXPECT_EQ(byName.PauseCount(), 0);
  EXPECT_EQ(byIdentity.PauseCount(), 0);
  EXPECT_EQ(plain.PauseCount(), 1);
  EXPECT_EQ(log_.RecordsWith("INFO Timer fired"),
            std::vector<std::string>{"INFO Timer fired paused=org.mpris.MediaPlayer2.plain"});

  // With the globs gone, every playing player is paused and no Identity read.
  engine_->SetLeaveAlone({});
  const int identityReads = byIdentity.GetCount("Identity") + plain.GetCount("Identity");
  events_ = {};
  arm(50ms, false);
  ASSERT_TRUE(waitRemoved());
  EXPECT_EQ(byName.PauseCount(), 1);
  EXPECT_EQ(byIdentity.PauseCount(), 1);
  EXPECT_EQ(byIdentity.GetCount("Identity") + plain.GetCount("Identity"), identityReads);
}

}  // namespace
}  // namespace hushmere::media
