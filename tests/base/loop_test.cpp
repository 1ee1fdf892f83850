// The loop's three primitives and its guarantees: order of expiries, a
// handle that cancels (also from inside its own callback), a watch that can
// be narrowed and widened, and a callback that throws costs only itself.
#include "base/loop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/wait.h"

namespace hushmere::testing {
namespace {

using namespace std::chrono_literals;

struct LoopFixture : ::testing::Test {
  LogCapture log;
  std::unique_ptr<base::Loop> loop = [this] {
    auto [l, err] = base::Loop::New(log.Logger());
    EXPECT_FALSE(err) << err.Message();
    return std::move(l);
  }();

  // Runs the loop until pred holds, at most kDefaultWait.
  bool RunUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      loop->RunOnce(10ms);
    }
    return true;
  }
};

TEST_F(LoopFixture, ExpiriesRunInTheOrderOfTheirTimesNotOfTheirCreation) {
  std::vector<int> ran;
  base::TimePoint now = loop->Now();
  // After counts from the moment it is called, which on a loaded machine
  // may be well past now: the last one is far enough to stay last.
  base::Source late = loop->At(now + 1s, [&] { ran.push_back(3); });
  base::Source early = loop->At(now + 10ms, [&] { ran.push_back(1); });
  base::Source past = loop->At(now + base::Duration(-5s), [&] { ran.push_back(0); });
  base::Source middle = loop->After(20ms, [&] { ran.push_back(2); });
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(late.Pending());
}

TEST_F(LoopFixture, ADroppedHandleNeverRuns) {
  int ran = 0;
  base::Source kept = loop->After(5ms, [&] { ++ran; });
  {
    base::Source dropped = loop->After(1ms, [&] { ran += 100; });
    EXPECT_TRUE(dropped.Pending());
  }
  base::Source cancelled = loop->Defer([&] { ran += 1000; });
  cancelled.Cancel();
  EXPECT_FALSE(cancelled.Pending());
  ASSERT_TRUE(RunUntil([&] { return ran > 0; }));
  loop->RunOnce(20ms);
  EXPECT_EQ(ran, 1);
}

TEST_F(LoopFixture, ACallbackMayDropOrReplaceItsOwnHandle) {
  // The callback's state must live until it returns although its handle goes.
  std::vector<std::string> ran;
  base::Source self;
  std::string text = "a long enough string to live on the heap, not in the object";
  self = loop->Defer([&, text] {
    self = loop->Defer([&] { ran.push_back("second"); });
    ran.push_back(text);
  });
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran[0], text);
  EXPECT_EQ(ran[1], "second");
}

TEST_F(LoopFixture, DeferRunsAfterWhatIsReadyNowAndOnlyOnce) {
  std::vector<int> ran;
  base::Source first = loop->Defer([&] { ran.push_back(1); });
  base::Source second = loop->Defer([&] { ran.push_back(2); });
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 2; }));
  loop->RunOnce(10ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(LoopFixture, AWatchReportsWhatItAsksForAndNothingWhenOff) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::vector<unsigned> seen;
  base::Watch watch = loop->WatchFd(fds[0], base::kReadable, [&](unsigned ready) {
    seen.push_back(ready);
    char buf[16];
    (void)!::read(fds[0], buf, sizeof buf);
  });
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ASSERT_TRUE(RunUntil([&] { return seen.size() == 1; }));
  EXPECT_TRUE(seen[0] & base::kReadable);

  // Off: neither data nor the writer's hang-up is reported.
  watch.SetEvents(0);
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  ::close(fds[1]);
  loop->RunOnce(20ms);
  loop->RunOnce(0ms);
  EXPECT_EQ(seen.size(), 1u);

  // Asked again: the data, then the hang-up.
  watch.SetEvents(base::kReadable);
  ASSERT_TRUE(RunUntil([&] { return !seen.empty() && (seen.back() & base::kHungUp); }));
  watch.Cancel();
  ::close(fds[0]);
}

TEST_F(LoopFixture, ACallbackThatThrowsIsLoggedAndTheLoopGoesOn) {
  bool after = false;
  base::Source bad = loop->Defer([] { throw std::runtime_error("no memory for this"); });
  base::Source good = loop->After(1ms, [&] { after = true; });
  ASSERT_TRUE(RunUntil([&] { return after; }));
  EXPECT_EQ(log.Records(),
            (std::vector<std::string>{"ERROR failed running a loop callback error=\"no memory for this\""}));
}

TEST_F(LoopFixture, ExitEndsRunWithItsStatus) {
  base::Source stop = loop->After(1ms, [&] { loop->Exit(7); });
  EXPECT_EQ(loop->Run(), 7);
}

}  // namespace
}  // namespace hushmere::testing
