// The real engine over the real media service on a private bus: a firing
// finds the fake players and pauses those that play.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "media/control.h"
#include "support/fake_player.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "timer/timer.h"

namespace hushmere::media {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakePlayer;
using testing::LogCapture;
using testing::PrivateBus;
using testing::WaitFor;

// MPRIS lengths and positions are in microseconds, so 10 * kSecondMicros is a ten-second track.
constexpr int64_t kSecondMicros = 1000000;

class FiringTest : public ::testing::Test {
 protected:
  // The engine's callbacks bump these counters while the test thread reads them, which is why they
  // are atomics; the shared_ptr lets each callback keep them alive on its own.
  struct Events {
    std::atomic<int> fired{0};
    std::atomic<int> removed{0};
  };

  void SetUp() override {
    // The lambdas capture this copy of the pointer by value rather than capturing `this`.
    auto events = events_;
    auto callbacks = std::make_shared<timer::Callbacks>();
    callbacks->OnFired = [events] { events->fired++; };
    callbacks->OnTimerRemoved = [events] { events->removed++; };
    engine_->AddCallbacks(callbacks);
  }

  // Waiting for the engine's tasks to go idle keeps any of them from touching the service,
  // connection or log after the members below are destroyed.
  void TearDown() override {
    (void)engine_->Close();
    EXPECT_TRUE(base::WaitTasksIdle(30s));
  }

  // Arms a timer that fires after delay; gives the moment it was armed.
  Clock::time_point arm(base::Duration delay, bool waitForTrackFinish,
                        std::optional<base::Duration> maxWait = std::nullopt) {
    // Taken before the system time that the fire time is built from, so a measured elapsed time
    // can only overstate the real delay and the lower bounds in the tests hold.
    Clock::time_point armed = Clock::now();  // no later than the fire time's base
    base::TimePoint now = base::SystemNow();
    dto::TimerConfig config{now, now + delay, waitForTrackFinish, maxWait};
    EXPECT_FALSE(engine_->CreateTimer(config));
    return armed;
  }

  // Removal is the last thing a firing reports, so a count above zero is what the tests wait for.
  bool waitRemoved(std::chrono::milliseconds timeout = 30s) {
    return WaitFor([&] { return events_->removed.load() > 0; }, timeout);
  }

  // Members are built in declaration order and each one uses those above it: the connection needs
  // the bus, the service needs the connection and the log, and the engine needs the service.
  PrivateBus bus_;
  bus::Connection conn_ = bus_.Connect();
  LogCapture log_;
  std::shared_ptr<ControlService> service_ = NewControlService(conn_, log_.Logger());
  std::shared_ptr<timer::Timer> engine_ = timer::New(service_, log_.Logger());
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// Three of the five players are playing, and each is paused once whatever its Position or Metadata
// hold; the paused and stopped ones are left untouched.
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
  EXPECT_EQ(events_->fired.load(), 1);
  EXPECT_EQ(plain.PauseCount(), 1);
  EXPECT_EQ(noPosition.PauseCount(), 1);
  EXPECT_EQ(unsignedLength.PauseCount(), 1);
  EXPECT_EQ(paused.PauseCount(), 0);
  EXPECT_EQ(stopped.PauseCount(), 0);
  // Two warnings: one from the player whose Position read fails and one from the player whose
  // length is a uint64, which the int64 read rejects.
  EXPECT_EQ(log_.RecordsWith("WARN Incomplete player state").size(), 2u);
  // gtest builds the streamed message only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(log_.RecordsWith("ERROR").empty()) << log_.RecordsWith("ERROR").front();
  EXPECT_FALSE(engine_->HasTimer());
}

TEST_F(FiringTest, WaitForTrackFinishPausesAtTheEarliestTrackEnd) {
  FakePlayer soon(bus_, "soon");  // 6 s of track left at rate 2: 3 s
  soon.SetLength(10 * kSecondMicros);
  soon.SetPosition(4 * kSecondMicros);
  soon.Set("Rate", g_variant_new_double(2.0));
  FakePlayer later(bus_, "later");  // 60 s left
  later.SetLength(61 * kSecondMicros);
  later.SetPosition(1 * kSecondMicros);
  FakePlayer paused(bus_, "paused");  // would end at once, but is not playing
  paused.SetStatus("Paused");
  paused.SetLength(0);

  const auto fireDelay = 200ms;
  Clock::time_point armed = arm(fireDelay, true);
  // The firing logs that it reschedules instead of pausing, and at that moment nothing has been
  // paused yet.
  ASSERT_TRUE(log_.WaitForRecord("INFO rescheduling pause because wait for finish is enabled"));
  EXPECT_EQ(soon.PauseCount(), 0);
  ASSERT_TRUE(soon.WaitForPauses(1, 20s));
  Clock::duration pausedAfter = Clock::now() - armed;
  ASSERT_TRUE(waitRemoved());
  // The pause comes no earlier than the fire delay plus soon's 3 s, and the 15 s bound still rules
  // out waiting for later's 60 s.
  EXPECT_GE(pausedAfter, fireDelay + 3s);
  EXPECT_LT(pausedAfter, fireDelay + 15s);
  EXPECT_EQ(later.PauseCount(), 1);
  EXPECT_EQ(paused.PauseCount(), 0);
  EXPECT_EQ(events_->fired.load(), 1);
  EXPECT_TRUE(log_.RecordsWith("maximum configured wait time").empty());
}

// A 600 s track with a 2 s maximum wait should be paused 2 s after the firing, not at the end of
// the track.
TEST_F(FiringTest, WaitForTrackFinishIsBoundedByTheMaximumWait) {
  FakePlayer player(bus_, "long");
  player.SetLength(600 * kSecondMicros);

  const auto fireDelay = 100ms;
  Clock::time_point armed = arm(fireDelay, true, base::Seconds(2));
  ASSERT_TRUE(player.WaitForPauses(1, 20s));
  Clock::duration pausedAfter = Clock::now() - armed;
  ASSERT_TRUE(waitRemoved());
  EXPECT_GE(pausedAfter, fireDelay + 2s);
  EXPECT_LT(pausedAfter, fireDelay + 15s);
  EXPECT_EQ(log_.RecordsWith("INFO the playback will finish after the maximum configured wait time").size(), 1u);
  EXPECT_EQ(events_->fired.load(), 1);
}

// The silent player takes the pause call and never answers it, so the firing holds the engine
// until the bus call times out.
TEST_F(FiringTest, SilentPlayerHoldsTheEngineNoLongerThanTheLibraryTimeout) {
  FakePlayer silent(bus_, "silent");
  silent.SetPauseMode(FakePlayer::PauseMode::Never);

  arm(50ms, false);
  ASSERT_TRUE(silent.WaitForPauses(1));
  // A client request now waits for the engine lock held by the firing.
  Clock::time_point asked = Clock::now();
  std::atomic<bool> answered{false};
  std::thread client([&] {
    (void)engine_->HasTimer();
    answered = true;
  });
  bool freed = WaitFor([&] { return answered.load(); }, 60s);
  Clock::duration waited = Clock::now() - asked;
  client.join();
  ASSERT_TRUE(freed);
  EXPECT_LT(waited, 40s);
  ASSERT_TRUE(waitRemoved(5s));
  // When the pause fails, OnFired is never reported, but the timer is still removed.
  EXPECT_EQ(events_->fired.load(), 0);
  const std::string name = silent.BusName();
  EXPECT_EQ(log_.RecordsWith("ERROR"),
            std::vector<std::string>{"ERROR failed pausing player " + name + ": failed pausing player " + name +
                                     ": Timeout was reached"});
}

}  // namespace
}  // namespace hushmere::media
