// The one-shot timer on the default main context, and the engine on top of it
// in real time. The test thread runs the loop.
#include "timer/oneshot.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes.h"
#include "support/log_capture.h"
#include "support/loop.h"
#include "timer/timer.h"

namespace hushmere::testing {
namespace {

using base::Duration;
using std::chrono::milliseconds;
using Mono = std::chrono::steady_clock;

TEST(OneShotTest, RunsOnTheLoopOnALaterIterationForNoDelay) {
  for (Duration delay : {Duration::zero(), Duration(-milliseconds(1)), Duration::min()}) {
    SCOPED_TRACE(delay.count());
    int runs = 0;
    auto shot = timer::StartOneShot(delay, [&] { runs++; });
    EXPECT_EQ(runs, 0) << "never from within StartOneShot";
    ASSERT_TRUE(PumpUntil([&] { return runs > 0; }));
    EXPECT_FALSE(shot->Stop()) << "too late to stop a routine that ran";
    PumpPending();
    EXPECT_EQ(runs, 1);
  }
}

TEST(OneShotTest, NeverRunsBeforeItsDelay) {
  Mono::time_point ranAt{};
  Mono::time_point started = Mono::now();
  auto shot = timer::StartOneShot(milliseconds(40), [&] { ranAt = Mono::now(); });
  ASSERT_TRUE(PumpUntil([&] { return ranAt != Mono::time_point{}; }));
  EXPECT_GE(ranAt - started, milliseconds(40));
}

// The source owns the routine: stopping or dropping the handle releases it
// at once, so nothing it holds outlives the timer.
TEST(OneShotTest, StopAndDropReleaseThePendingRoutine) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "stop");
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> held = token;
    auto shot = timer::StartOneShot(std::chrono::hours(1), [token] { ++*token; });
    token.reset();
    ASSERT_FALSE(held.expired());
    if (drop) {
      shot.reset();
    } else {
      EXPECT_TRUE(shot->Stop());
      EXPECT_FALSE(shot->Stop()) << "only the first stop finds it pending";
    }
    EXPECT_TRUE(held.expired());
  }
}

TEST(OneShotTest, StoppedTimerNeverRuns) {
  bool ran = false;
  auto shot = timer::StartOneShot(milliseconds(1), [&] { ran = true; });
  EXPECT_TRUE(shot->Stop());
  // A later timer running shows the loop has passed the first one's instant.
  bool later = false;
  auto other = timer::StartOneShot(milliseconds(20), [&] { later = true; });
  ASSERT_TRUE(PumpUntil([&] { return later; }));
  EXPECT_FALSE(ran);
}

// The engine stops and drops its timer from within the routine (a firing
// that removes the timer): that must be safe, and Stop then finds it no
// longer pending.
TEST(OneShotTest, RoutineMayStopAndDropItsOwnHandle) {
  std::shared_ptr<timer::OneShot> shot;
  int runs = 0;
  bool stopResult = true;
  shot = timer::StartOneShot(Duration::zero(), [&] {
    runs++;
    stopResult = shot->Stop();
    shot.reset();
  });
  ASSERT_TRUE(PumpUntil([&] { return runs > 0; }));
  EXPECT_FALSE(stopResult);
  EXPECT_EQ(shot, nullptr);
  PumpPending();
  EXPECT_EQ(runs, 1);
}

TEST(OneShotTest, CopesWithDelaysOfCenturies) {
  for (Duration delay : {Duration::max(), base::Seconds(int64_t{300} * 365 * 24 * 3600)}) {
    SCOPED_TRACE(delay.count());
    bool ran = false;
    auto shot = timer::StartOneShot(delay, [&] { ran = true; });
    // A deadline that overflowed would lie in the past and run at once.
    bool later = false;
    auto other = timer::StartOneShot(milliseconds(30), [&] { later = true; });
    ASSERT_TRUE(PumpUntil([&] { return later; }));
    PumpPending();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(shot->Stop());
  }
}

size_t openDescriptors() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  while (::readdir(dir)) n++;
  ::closedir(dir);
  return n;
}

bool timerFdOpen() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string_view(target) == "anon_inode:[timerfd]") {
      found = true;
    }
  }
  ::closedir(dir);
  return found;
}

// The timers that wake the loop on time share one descriptor, however many
// are pending, run or stopped.
TEST(OneShotTest, ShareOneDescriptor) {
  PumpPending();  // the loop's own wake-up descriptor is not the timers'
  const size_t before = openDescriptors();
  std::vector<std::shared_ptr<timer::OneShot>> shots;
  shots.reserve(40);
  int runs = 0;
  for (int i = 0; i < 20; i++) shots.push_back(timer::StartOneShot(milliseconds(i % 3), [&] { runs++; }));
  for (int i = 0; i < 20; i++) shots.push_back(timer::StartOneShot(std::chrono::hours(1 + i), [] {}));
  EXPECT_LE(openDescriptors(), before + 1);
  for (int i = 20; i < 30; i++) shots[i]->Stop();
  ASSERT_TRUE(PumpUntil([&] { return runs == 20; }));
  shots.clear();
  PumpPending();
  EXPECT_LE(openDescriptors(), before + 1);
}

// Timers started, stopped and run in any order each run, never early: the
// shared descriptor is re-armed for whichever is next.
TEST(OneShotTest, EachRunsAfterItsOwnDelayWhateverTheOrder) {
  Mono::time_point started = Mono::now();
  std::vector<Mono::time_point> ranAt(4);
  std::vector<std::shared_ptr<timer::OneShot>> shots;
  shots.reserve(4);
  const int delays[] = {60, 20, 40, 30};  // ms; the third is stopped
  for (int i = 0; i < 4; i++) {
    shots.push_back(timer::StartOneShot(milliseconds(delays[i]), [&ranAt, i] { ranAt[i] = Mono::now(); }));
  }
  shots[2]->Stop();
  ASSERT_TRUE(PumpUntil([&] { return ranAt[0] != Mono::time_point{}; }));
  PumpPending();
  for (int i : {0, 1, 3}) {
    SCOPED_TRACE(i);
    ASSERT_NE(ranAt[i], Mono::time_point{});
    EXPECT_GE(ranAt[i] - started, milliseconds(delays[i]));
  }
  EXPECT_EQ(ranAt[2], Mono::time_point{});
}

// Out of descriptors, a timer still runs, only less precisely: it must
// neither fail nor run early. The test program's own timerfd_create stands
// in for the C library's, so that only the timer is refused a descriptor.
std::atomic<bool> refuseTimerFd{false};

}  // namespace
}  // namespace hushmere::testing

extern "C" int timerfd_create(int clockid, int flags) {
  if (hushmere::testing::refuseTimerFd) {
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_timerfd_create, clockid, flags));
}

namespace hushmere::testing {
namespace {

TEST(OneShotTest, RunsWhenNoDescriptorCanBeHad) {
  // The descriptor is made once per process, by the first timer: in a run of
  // the whole program an earlier test has made it.
  if (timerFdOpen()) GTEST_SKIP() << "this process has its timer descriptor already; run this test alone";
  refuseTimerFd = true;
  Mono::time_point ranAt{};
  Mono::time_point started = Mono::now();
  auto shot = timer::StartOneShot(milliseconds(30), [&] { ranAt = Mono::now(); });
  refuseTimerFd = false;
  EXPECT_FALSE(timerFdOpen()) << "the stand-in was not used";
  ASSERT_TRUE(PumpUntil([&] { return ranAt != Mono::time_point{}; }));
  EXPECT_GE(ranAt - started, milliseconds(30));
  // The next timer gets the descriptor after all.
  bool later = false;
  auto next = timer::StartOneShot(milliseconds(1), [&] { later = true; });
  EXPECT_TRUE(timerFdOpen());
  ASSERT_TRUE(PumpUntil([&] { return later; }));
}

// ---- The engine with its real one-shot timer ----

class RealTimeEngineTest : public ::testing::Test {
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

TEST_F(RealTimeEngineTest, ZeroDelayFiresOnlyAfterCreateReturned) {
  service->SetPlayers({Player("p1", "Playing")});
  for (int i = 0; i < 20; ++i) {
    journal.Clear();
    ASSERT_FALSE(engine->CreateTimer(Config(Duration::zero())));
    EXPECT_TRUE(engine->HasTimer()) << "the expiry is a later loop iteration";
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured"}));
    ASSERT_TRUE(PumpUntil([&] { return !engine->HasTimer(); }));
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:fired", "R:removed"}));
  }
  EXPECT_EQ(service->Paused().size(), 20u);
  EXPECT_TRUE(log.Records().empty());
}

TEST_F(RealTimeEngineTest, WaitsForTheTrackEndInRealTime) {
  // 300 ms left: the second expiry comes 150 ms later, on a real timer.
  service->SetPlayers({PlayingWithLeft("p1", milliseconds(300))});
  ASSERT_FALSE(engine->CreateTimer(Config(milliseconds(5), true)));
  ASSERT_TRUE(PumpUntil([&] { return !engine->HasTimer(); }));
  EXPECT_EQ(service->Paused(), (std::vector<std::string>{"org.mpris.MediaPlayer2.p1"}));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"R:configured", "R:fired", "R:removed"}));
  EXPECT_EQ(log.Records(),
            (std::vector<std::string>{"INFO rescheduling pause because wait for finish is enabled"}));
}

TEST_F(RealTimeEngineTest, ClosingOrDroppingLeavesNoExpiry) {
  ASSERT_FALSE(engine->CreateTimer(Config(milliseconds(10))));
  EXPECT_FALSE(engine->Close());
  ASSERT_FALSE(engine->CreateTimer(Config(milliseconds(10))));
  engine.reset();
  bool later = false;
  auto other = timer::StartOneShot(milliseconds(40), [&] { later = true; });
  ASSERT_TRUE(PumpUntil([&] { return later; }));
  PumpPending();
  EXPECT_TRUE(service->Paused().empty());
  EXPECT_EQ(service->Listings(), 0);
  EXPECT_TRUE(log.Records().empty());
}

}  // namespace
}  // namespace hushmere::testing
