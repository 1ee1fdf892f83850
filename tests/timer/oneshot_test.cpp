// The system one-shot timer, and the engine on top of it in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/task.h"
#include "fakes.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "timer/oneshot.h"
#include "timer/timer.h"

namespace hushmere::testing {
namespace {

using base::Duration;
using std::chrono::milliseconds;

// Every test leaves no one-shot task behind.
class OneShotTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(base::WaitTasksIdle(kDefaultWait)); }
};

struct Flag {
  std::atomic<bool> ran{false};
  std::atomic<std::thread::id> thread{};
};

TEST_F(OneShotTest, RunsAtOnceOnItsOwnThreadForNoDelay) {
  for (Duration delay : {Duration::zero(), Duration(-milliseconds(1)), Duration::min()}) {
    SCOPED_TRACE(delay.count());
    auto flag = std::make_shared<Flag>();
    auto shot = timer::StartOneShot(delay, [flag] {
      flag->thread = std::this_thread::get_id();
      flag->ran = true;
    });
    ASSERT_TRUE(WaitFor([&] { return flag->ran.load(); }));
    EXPECT_NE(flag->thread.load(), std::this_thread::get_id());
    EXPECT_FALSE(shot->Stop()) << "too late to stop a routine that ran";
  }
}

TEST_F(OneShotTest, NeverRunsBeforeItsDelay) {
  auto ranAt = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
  auto started = std::chrono::steady_clock::now();
  auto shot = timer::StartOneShot(milliseconds(40), [ranAt] { ranAt->set_value(std::chrono::steady_clock::now()); });
  auto future = ranAt->get_future();
  ASSERT_EQ(future.wait_for(kDefaultWait), std::future_status::ready);
  EXPECT_GE(future.get() - started, milliseconds(40));
}

TEST_F(OneShotTest, RunsEvenWhenTheHandleIsDropped) {
  auto flag = std::make_shared<Flag>();
  (void)timer::StartOneShot(milliseconds(5), [flag] { flag->ran = true; });
  EXPECT_TRUE(WaitFor([&] { return flag->ran.load(); }));
}

TEST_F(OneShotTest, StopBeforeExpiryCancelsAndEndsTheTask) {
  auto flag = std::make_shared<Flag>();
  auto shot = timer::StartOneShot(std::chrono::hours(1), [flag] { flag->ran = true; });
  EXPECT_TRUE(shot->Stop());
  EXPECT_FALSE(shot->Stop()) << "only the first stop finds it pending";
  EXPECT_TRUE(base::WaitTasksIdle(kDefaultWait)) << "the waiting task must wake and end";
  EXPECT_FALSE(flag->ran);
}

// The engine stops its one-shot timer while holding the lock that the
// routine takes: Stop must not wait for a routine that has begun.
TEST_F(OneShotTest, StopDoesNotWaitForARunningRoutine) {
  auto mu = std::make_shared<std::mutex>();
  auto flag = std::make_shared<Flag>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  std::unique_lock held(*mu);
  auto shot = timer::StartOneShot(Duration::zero(), [mu, flag, entered] {
    *entered = true;
    std::lock_guard lock(*mu);
    flag->ran = true;
  });
  ASSERT_TRUE(WaitFor([&] { return entered->load(); }));
  EXPECT_FALSE(shot->Stop());
  held.unlock();
  EXPECT_TRUE(WaitFor([&] { return flag->ran.load(); }));
}

TEST_F(OneShotTest, CopesWithDelaysOfCenturies) {
  for (Duration delay : {Duration::max(), base::Seconds(int64_t{300} * 365 * 24 * 3600)}) {
    SCOPED_TRACE(delay.count());
    auto flag = std::make_shared<Flag>();
    auto shot = timer::StartOneShot(delay, [flag] { flag->ran = true; });
    // Gives the task time to compute its deadline and begin waiting; a wait
    // that overflowed would run the routine at once or trip the sanitizer.
    EXPECT_FALSE(WaitFor([&] { return flag->ran.load(); }, milliseconds(100)));
    EXPECT_TRUE(shot->Stop());
    EXPECT_TRUE(base::WaitTasksIdle(kDefaultWait));
    EXPECT_FALSE(flag->ran);
  }
}

// ---- The engine with its real one-shot timer ----

class RealTimeEngineTest : public OneShotTest {
 protected:
  void SetUp() override {
    engine = timer::New(service, log.Logger(), clock.Clock());
    engine->AddCallbacks(journal.Record("R"));
  }
  dto::TimerConfig Config(Duration fireIn, bool wait = false) {
    dto::TimerConfig c;
    c.CreatedAt = clock.Now();
    c.FireAt = clock.Now() + fireIn;
    c.WaitForTrackFinish = wait;
    return c;
  }

  LogCapture log;
  ManualClock clock;
  std::shared_ptr<FakeControlService> service = std::make_shared<FakeControlService>();
  Journal journal;
  std::shared_ptr<timer::Timer> engine;
};

TEST_F(RealTimeEngineTest, ZeroDelayFiresOnlyAfterOnConfigured) {
  service->SetPlayers({Player("p1", "Playing")});
  for (int i = 0; i < 20; ++i) {
    journal.Clear();
    ASSERT_FALSE(engine->CreateTimer(Config(Duration::zero())));
    ASSERT_TRUE(WaitFor([&] { return !engine->HasTimer(); }));
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:fired", "R:removed"}));
  }
  EXPECT_EQ(service->Paused().size(), 20u);
  EXPECT_TRUE(log.Records().empty());
}

TEST_F(RealTimeEngineTest, WaitsForTheTrackEndInRealTime) {
  // 20 ms left: the second expiry comes on a real one-shot timer.
  service->SetPlayers({PlayingWithLeft("p1", milliseconds(20))});
  ASSERT_FALSE(engine->CreateTimer(Config(milliseconds(5), true)));
  ASSERT_TRUE(WaitFor([&] { return !engine->HasTimer(); }));
  EXPECT_EQ(service->Paused(), (std::vector<std::string>{"org.mpris.MediaPlayer2.p1"}));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:fired", "R:removed"}));
  EXPECT_EQ(log.Records(),
            (std::vector<std::string>{"INFO rescheduling pause because wait for finish is enabled"}));
}

TEST_F(RealTimeEngineTest, ClosingOrDroppingEndsThePendingTask) {
  ASSERT_FALSE(engine->CreateTimer(Config(std::chrono::hours(1))));
  EXPECT_FALSE(engine->Close());
  EXPECT_TRUE(base::WaitTasksIdle(kDefaultWait));

  ASSERT_FALSE(engine->CreateTimer(Config(Duration::max())));
  engine.reset();
  EXPECT_TRUE(base::WaitTasksIdle(kDefaultWait));
  EXPECT_TRUE(service->Paused().empty());
}

}  // namespace
}  // namespace hushmere::testing
