// The daemon under limits it does not choose: few tasks for its user, few
// file descriptors. It must not crash, and what cannot be had for one client
// costs that client alone, and only for as long as the shortage lasts.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "harness.h"

namespace hushmere::stress {
namespace {

// A scenario whose daemon runs as an unprivileged user (when the harness is
// root, as in CI), so that no capability lifts the limits; its socket lives
// in a directory owned by that user.
class Limited : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    user = StressUser(&why);
    ::chmod(dir.Path().c_str(), 0755);
    socketDir = dir.File("sock");
    ASSERT_EQ(::mkdir(socketDir.c_str(), 0700), 0);
    if (user) {
      ASSERT_EQ(::chown(socketDir.c_str(), user->uid, user->gid), 0);
    }
    path = socketDir + "/hushmere.sock";
  }

  void Start(const std::vector<std::string>& limits) {
    daemon = StartLimitedDaemon(StressEnv(bus, dir, path), user, limits);
    ASSERT_TRUE(WaitServing(*daemon, path)) << LogTail(*daemon);
  }

  // Fails with the daemon's end when it is no longer running.
  void ExpectRunning(const char* when) {
    if (ReadProc(daemon->Pid())) return;
    std::optional<int> status = daemon->WaitExit(5s);
    ADD_FAILURE() << "the daemon ended " << when << " with status " << (status ? std::to_string(*status) : "?")
                  << (status == 134 ? " (SIGABRT)" : "") << "\n"
                  << LogTail(*daemon);
  }

  std::optional<User> user;
  StressBus bus;
  TempDir dir;
  std::string socketDir;
  std::string path;
  std::unique_ptr<Subprocess> daemon;
};

// ---------------------------------------------------------------------------
// A task limit for the daemon's user: the daemon may not be able to start a
// thread. It must not abort; every client keeps being answered, also while a
// client that never reads holds events.

using TaskLimit = Limited;

TEST_F(TaskLimit, DaemonKeepsServingUnderAProcessLimit) {
  if (!user) GTEST_SKIP() << "a task limit needs a user of its own: not root";
  constexpr int kTasks = 16;
  constexpr size_t kClients = 100, kPairs = 500;
  Start({"--nproc=" + std::to_string(kTasks) + ":" + std::to_string(kTasks)});
  if (HasFatalFailure()) return;
  Sampler sampler(daemon->Pid());
  Figure("task limit", kTasks, "");

  Crowd crowd;
  std::string err;
  ASSERT_TRUE(crowd.Connect(path, kClients, &err)) << err;
  ASSERT_TRUE(crowd.SendAll("has"));
  bool answered = crowd.PumpUntil(
      [&] { return crowd.WithLines(1) == kClients || !ReadProc(daemon->Pid()); }, 30s);
  Figure("clients answered", static_cast<double>(crowd.WithLines(1)), "of 100");
  EXPECT_TRUE(answered && crowd.WithLines(1) == kClients) << crowd.WithLines(1) << " of " << kClients;
  ExpectRunning("with 100 clients connected");
  if (HasFailure()) return;

  // A client that never reads, while another creates and cancels.
  auto stalled = testing::SocketClient::Connect(path);
  ASSERT_TRUE(stalled);
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += "has\n";
  ::send(stalled->Fd(), flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  PairLoop loop(path, kPairs);
  loop.Start();
  while (!loop.PairsDone()) crowd.Pump(10ms);
  const PairResult& r = loop.Result();
  Figure("daemon threads, peak", static_cast<double>(sampler.PeakThreads()), "");
  EXPECT_EQ(r.unexpected, 0u) << "first: " << r.firstUnexpected;
  ExpectRunning("after create/cancel pairs with a client that never reads");
  if (HasFailure()) return;

  auto fresh = testing::SocketClient::Connect(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Request("has"), std::optional<std::string>(kHasNone)) << LogTail(*daemon);
  ExpectRunning("at the end");
}

// ---------------------------------------------------------------------------
// A descriptor limit: more clients come than the daemon can take. Those it
// cannot take wait; once others leave, the daemon takes them and answers.

using FdLimit = Limited;

TEST_F(FdLimit, AcceptsAgainOnceDescriptorsAreFree) {
  constexpr long kFds = 64;
  constexpr size_t kClients = 90, kLeaving = 40;
  Start({"--nofile=" + std::to_string(kFds) + ":" + std::to_string(kFds)});
  if (HasFatalFailure()) return;
  Figure("descriptor limit", kFds, "");
  // What the daemon holds without clients: at the limit, each descriptor
  // beyond these is a client it took.
  auto resting = ReadSettled(daemon->Pid());
  ASSERT_TRUE(resting) << LogTail(*daemon);

  // Every client asks at once; those beyond the limit wait in the backlog.
  Crowd crowd;
  std::string err;
  ASSERT_TRUE(crowd.Connect(path, kClients, &err)) << err;
  ASSERT_TRUE(crowd.SendAll("has"));
  bool full = crowd.PumpUntil(
      [&] {
        auto r = ReadProc(daemon->Pid());
        return !r || r->fds >= kFds;
      },
      30s);
  ExpectRunning("at its descriptor limit");
  if (HasFailure()) return;
  ASSERT_TRUE(full) << "the daemon never reached its descriptor limit";
  // Whatever it took before the limit, it answers. Only answered clients
  // leave below, so counting them before every taken client is answered
  // would leave too few descriptors free for the ones still waiting.
  auto taken = [&] {
    auto r = ReadProc(daemon->Pid());
    return r ? static_cast<size_t>(std::max(0L, r->fds - resting->fds)) : 0;
  };
  bool answeredTaken = crowd.PumpUntil([&] { return crowd.WithLines(1) >= taken(); }, 30s);
  size_t before = crowd.WithLines(1);
  Figure("clients the daemon took at the limit", static_cast<double>(taken()), "of 90");
  EXPECT_TRUE(answeredTaken) << before << " of the " << taken() << " clients taken were answered" << LogTail(*daemon);
  Figure("clients answered at the limit", static_cast<double>(before), "of 90");
  ASSERT_LT(before, kClients) << "every client was answered: the limit was never felt";

  // Some answered clients leave; the waiting ones must now be taken.
  size_t left = 0;
  for (size_t i = 0; i < kClients && left < kLeaving; ++i) {
    if (!crowd.Lines(i).empty()) {
      crowd.Close(i);
      ++left;
    }
  }
  auto waiting = [&] {
    size_t n = 0;
    for (size_t i = 0; i < kClients; ++i) n += crowd.Lines(i).empty();
    return n;
  };
  const size_t waitingBefore = waiting();
  bool all = crowd.PumpUntil([&] { return waiting() == 0; }, 20s);
  Figure("waiting clients answered once descriptors were free", static_cast<double>(waitingBefore - waiting()),
         "of " + std::to_string(waitingBefore));
  EXPECT_TRUE(all) << waiting() << " clients never answered after descriptors were freed" << LogTail(*daemon);
  ExpectRunning("after the descriptor shortage");
  if (HasFailure()) return;

  auto fresh = testing::SocketClient::Connect(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Request("has"), std::optional<std::string>(kHasNone)) << LogTail(*daemon);
}

}  // namespace
}  // namespace hushmere::stress
