// Faults from outside: the session bus going away, a player that never
// answers, a shutdown in the middle of a firing.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "harness.h"
#include "support/fake_player.h"

namespace hushmere::stress {
namespace {

namespace fs = std::filesystem;

using testing::FakePlayer;

bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---------------------------------------------------------------------------
// The session bus killed under the daemon. A daemon without its bus can carry
// out no timer, and its socket would keep the next session's daemon out: it
// must say why, shut down in order, remove its socket file and exit 1, so
// that the service manager starts it again.

class BusLoss : public Scenario {
 protected:
  void ExpectOrderlyExit(Commander& client) {
    auto killed = Clock::now();
    bus.Kill();
    std::optional<int> status = daemon->WaitExit(15s);
    ASSERT_TRUE(status) << "still running 15 s after its bus went away" << LogTail(*daemon);
    Figure("from the bus's end to the daemon's exit", ms(Clock::now() - killed), "ms");
    EXPECT_EQ(*status, 1) << LogTail(*daemon);
    EXPECT_EQ(daemon->StderrWith("ERROR Lost connection to D-Bus session bus").size(), 1u) << LogTail(*daemon);
    EXPECT_FALSE(exists(path)) << "the socket file stayed behind";
    EXPECT_TRUE(client.Client().WaitClosed(5s)) << "the socket client was not let go";
  }
};

TEST_F(BusLoss, WhileATimerIsArmed) {
  StartDaemon();
  Commander client(testing::SocketClient::Connect(path));
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(client.Ask("create 600"), std::optional<std::string>(kOk));
  ExpectOrderlyExit(client);
}

TEST_F(BusLoss, WhileAPauseIsInProgress) {
  FakePlayer player(bus.Bus(), "silent");
  player.SetPauseMode(FakePlayer::PauseMode::Never);
  StartDaemon();
  Commander client(testing::SocketClient::Connect(path));
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(client.Ask("create 1"), std::optional<std::string>(kOk));
  ASSERT_TRUE(player.WaitForPauses(1, 15s)) << LogTail(*daemon);
  ExpectOrderlyExit(client);
}

// ---------------------------------------------------------------------------
// A player that never answers its Pause, listed on the bus before a healthy
// one. The healthy one must be paused at once, not after the hung one's time
// limit (25 s) and not never. The firing then fails, as one pause failed.

using HungPlayer = Scenario;

TEST_F(HungPlayer, DoesNotKeepTheNextPlayerPlaying) {
  FakePlayer one(bus.Bus(), "one");
  FakePlayer two(bus.Bus(), "two");
  StartDaemon();
  // The daemon lists the names as the bus does. Ours is asked with every
  // connection in place, and stays until the firing is over, so the bus
  // holds the same names in the same order when the daemon asks.
  BusPeer peer(bus.Address());
  std::vector<std::string> names = peer.ListNames();
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  ASSERT_LT(at(one.BusName()), static_cast<long>(names.size()));
  ASSERT_LT(at(two.BusName()), static_cast<long>(names.size()));
  bool oneFirst = at(one.BusName()) < at(two.BusName());
  FakePlayer& hung = oneFirst ? one : two;
  FakePlayer& healthy = oneFirst ? two : one;
  hung.SetPauseMode(FakePlayer::PauseMode::Never);

  Commander client(testing::SocketClient::Connect(path));
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(client.Ask("create 1"), std::optional<std::string>(kOk));
  ASSERT_TRUE(hung.WaitForPauses(1, 15s)) << LogTail(*daemon);
  auto asked = Clock::now();
  bool pausedPromptly = healthy.WaitForPauses(1, 10s);
  if (pausedPromptly) Figure("healthy player paused after the hung one was asked", ms(Clock::now() - asked), "ms");
  EXPECT_TRUE(pausedPromptly) << "the healthy player listed after a hung one was not paused within 10 s";

  // The firing ends when the hung pause reaches its limit: waited out once.
  const std::string failedLine = "ERROR failed pausing player " + hung.BusName();
  ASSERT_TRUE(daemon->WaitForStderr(failedLine, 45s)) << LogTail(*daemon);
  ASSERT_TRUE(client.WaitEvents(2, 15s)) << LogTail(*daemon);
  const std::vector<std::string> want = {std::string(kConfigured), std::string(kRemoved)};
  EXPECT_EQ(client.Events(), want) << "a failed firing removes the timer and does not report it fired";
  EXPECT_EQ(healthy.PauseCount(), 1);
  EXPECT_EQ(daemon->StderrWith("ERROR failed pausing player").size(), 1u) << LogTail(*daemon);
  EXPECT_EQ(client.Ask("has"), std::optional<std::string>(kHasNone));
}

// ---------------------------------------------------------------------------
// SIGTERM in the middle of a firing with 50 clients connected, 100 times,
// the signal landing at different points of the firing. Every run ends with
// status 0, its socket file gone and every client let go.

using ShutdownDuringFiring = Scenario;

TEST_F(ShutdownDuringFiring, HundredRunsExitZeroAndRemoveTheSocket) {
  constexpr int kLanes = 4, kRunsPerLane = 25;
  constexpr size_t kClients = 50;
  RaiseFdLimit(kLanes * (kClients + 64));

  struct Run {
    int lane = 0, run = 0;
    std::string when;
    std::optional<int> status;
    bool socketLeft = false;
    size_t clientsLetGo = 0;
    double exitMs = -1;
    std::string log;
  };
  std::mutex mu;
  std::vector<Run> runs;

  // Each lane has its own bus and players, so that lanes run side by side
  // (a timer fires a second after it is made at the soonest).
  auto lane = [&](int laneNo) {
    // Declared before the players, whose threads run the hook below.
    std::atomic<pid_t> target{0};
    std::atomic<Clock::rep> signalledAt{0};
    std::atomic<int> gets{0};
    std::atomic<int> signalAtGet{0};
    StressBus laneBus;
    TempDir laneDir;
    std::vector<std::unique_ptr<FakePlayer>> players;
    for (const char* name : {"alpha", "bravo", "charlie"}) {
      players.push_back(std::make_unique<FakePlayer>(laneBus.Bus(), name));
    }
    players[1]->SetStatus("Paused");
    players[0]->SetDelay("Position", 20ms);  // the firing lasts a little
    for (auto& p : players) {
      p->OnGet([&](const std::string&) {
        int n = ++gets;
        if (n == signalAtGet.load()) {
          pid_t pid = target.exchange(0);
          if (pid > 0) {
            signalledAt.store(Clock::now().time_since_epoch().count());
            ::kill(pid, SIGTERM);
          }
        }
      });
    }

    for (int runNo = 0; runNo < kRunsPerLane; ++runNo) {
      Run r;
      r.lane = laneNo;
      r.run = runNo;
      // Appended, not "r" + ...: g++ 12 at -O3 warns falsely (-Wrestrict)
      // about a literal before a temporary string.
      std::string name = std::to_string(runNo);
      name.insert(0, 1, 'r').append(".sock");
      const std::string sock = laneDir.File(name);
      auto d = std::make_unique<Subprocess>(std::vector<std::string>{HUSHMERE_DAEMON_PATH},
                                            StressEnv(laneBus, laneDir, sock));
      if (!WaitServing(*d, sock)) {
        r.log = "did not serve\n" + LogTail(*d);
        std::lock_guard lock(mu);
        runs.push_back(std::move(r));
        continue;
      }
      Crowd crowd;
      bool greeted = crowd.Connect(sock, kClients) && crowd.SendAll("has") &&
                     crowd.PumpUntil([&] { return crowd.WithLines(1) == kClients; }, 30s);
      // Where the signal lands: at the first property read of the firing,
      // among the reads of the second or third player, or once a pause came.
      const int base = gets.load();
      const int kind = runNo % 4;
      const int pausesBefore = players[0]->PauseCount();
      if (kind < 3) {
        static constexpr int kAtRead[] = {1, 7, 12};
        static constexpr const char* kWhen[] = {"first read", "seventh read", "twelfth read"};
        r.when = kWhen[kind];
        signalAtGet.store(base + kAtRead[kind]);
        target.store(d->Pid());
      } else {
        r.when = "first pause";
      }
      signalledAt.store(0);
      if (greeted) crowd.Send(0, "create 1");
      auto deadline = Clock::now() + 30s;
      if (kind == 3) {
        while (Clock::now() < deadline && players[0]->PauseCount() == pausesBefore) crowd.Pump(2ms);
        if (players[0]->PauseCount() > pausesBefore) {
          signalledAt.store(Clock::now().time_since_epoch().count());
          d->Signal(SIGTERM);
        }
      }
      while (Clock::now() < deadline && !d->WaitExit(0ms)) crowd.Pump(5ms);
      target.store(0);
      bool fired = signalledAt.load() != 0;
      if (!fired) d->Signal(SIGTERM);  // the firing never came: end the run anyway
      r.status = d->WaitExit(30s);
      if (fired) r.exitMs = ms(Clock::now() - Clock::time_point(Clock::duration(signalledAt.load())));
      crowd.PumpUntil([&] { return crowd.EndedCount() == kClients; }, 5s);
      r.clientsLetGo = crowd.EndedCount();
      r.socketLeft = exists(sock);
      if (!fired) r.when += " (never reached: the firing did not come)";
      if (!greeted || !fired || r.status != 0 || r.socketLeft || r.clientsLetGo != kClients) r.log = LogTail(*d);
      std::lock_guard lock(mu);
      runs.push_back(std::move(r));
    }
  };
  std::vector<std::thread> lanes;
  for (int l = 0; l < kLanes; ++l) lanes.emplace_back(lane, l);
  for (auto& t : lanes) t.join();

  std::map<std::string, int> statuses;
  std::vector<double> exitTimes;
  size_t bad = 0;
  for (const Run& r : runs) {
    statuses[r.status ? std::to_string(*r.status) : "none"]++;
    if (r.exitMs >= 0) exitTimes.push_back(r.exitMs);
    if (!r.log.empty() && bad++ < 3) {
      ADD_FAILURE() << "lane " << r.lane << " run " << r.run << " (signal at " << r.when << "): status "
                    << (r.status ? std::to_string(*r.status) : "none") << ", socket file "
                    << (r.socketLeft ? "left" : "gone") << ", clients let go " << r.clientsLetGo << "\n"
                    << r.log;
    }
  }
  std::sort(exitTimes.begin(), exitTimes.end());
  Figure("runs", static_cast<double>(runs.size()), "");
  for (const auto& [status, count] : statuses) Figure("runs with exit status " + status, count, "");
  if (!exitTimes.empty()) {
    Figure("signal to exit, median", exitTimes[exitTimes.size() / 2], "ms");
    Figure("signal to exit, max", exitTimes.back(), "ms");
  }
  EXPECT_EQ(runs.size(), static_cast<size_t>(kLanes * kRunsPerLane));
  EXPECT_EQ(statuses["0"], kLanes * kRunsPerLane);
  EXPECT_EQ(bad, 0u) << "runs that failed (the first three are shown above)";
}

}  // namespace
}  // namespace hushmere::stress
