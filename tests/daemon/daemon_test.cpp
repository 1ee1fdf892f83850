// The built daemon as a process: start-up lines, signals, exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "stalling_proxy.h"
#include "support/daemon_runner.h"
#include "support/dbus_client.h"
#include "support/fake_player.h"
#include "support/loop.h"
#include "support/private_bus.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

namespace fs = std::filesystem;

const std::string kStarting = "INFO Starting hushmere daemon";
const std::string kConnected = "INFO Connected to D-Bus session bus";

// Whether sig waits in the process's shared pending set.
bool SignalPending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("ShdPnd:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1;
    }
  }
  return false;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(runtimeDir()); }

  std::string runtimeDir() const { return tmp.File("runtime"); }

  // Front-ends off, and nothing outside the test's own directory to find: no
  // session bus unless the test names one.
  EnvChanges Env(const std::optional<std::string>& busAddress) const {
    EnvChanges env = DaemonEnv(busAddress, tmp, tmp.File("ctl.sock"));
    env["ENABLE_DBUS_CONTROLLER"] = "0";
    env["ENABLE_SOCKET_CONTROLLER"] = "0";
    return env;
  }

  // Once start-up is done the lines between "Connected" and the wait are
  // only the front-ends' notes that they are switched off.
  static void ExpectStartupLines(const std::vector<std::string>& records, size_t upTo) {
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0], kStarting);
    EXPECT_EQ(records[1], kConnected);
    for (size_t i = 2; i < upTo; ++i) {
      EXPECT_TRUE(records[i] == "INFO D-Bus controller disabled" || records[i] == "INFO Socket controller disabled")
          << records[i];
    }
  }

  TempDir tmp;
};

TEST_F(DaemonTest, WithoutABusWritesTwoLinesAndExitsOne) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"autolaunch", "autolaunch:"},
      {"nobody listening", "unix:path=" + tmp.File("no-bus")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = StartDaemon(Env(c.address));
    EXPECT_EQ(daemon->WaitExit(), 1);
    ASSERT_TRUE(daemon->WaitOutputClosed());
    std::vector<std::string> lines = daemon->StderrLines();
    ASSERT_EQ(lines.size(), 2u) << daemon->Stderr();
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (const std::string& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    std::vector<std::string> records = DaemonRecords(*daemon);
    EXPECT_EQ(records[0], kStarting);
    EXPECT_EQ(records[1].rfind("ERROR Failed to connect to dbus error=\"", 0), 0u) << records[1];
  }
}

TEST_F(DaemonTest, ShutsDownOnEachTerminationSignal) {
  PrivateBus bus;
  struct Case {
    int sig;
    const char* name;
  };
  for (Case c :
       {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}, Case{SIGQUIT, "quit"}, Case{SIGABRT, "aborted"}}) {
    SCOPED_TRACE(c.name);
    auto daemon = StartDaemon(Env(bus.Address()));
    ASSERT_TRUE(daemon->WaitForStderr(kConnected)) << daemon->Stderr();
    daemon->Signal(c.sig);
    EXPECT_EQ(daemon->WaitExit(), 0);
    ASSERT_TRUE(daemon->WaitOutputClosed());
    std::vector<std::string> records = DaemonRecords(*daemon);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), std::string("INFO Shutdown signal received signal=") + c.name) << daemon->Stderr();
    ExpectStartupLines(records, records.size() - 1);
  }
}

TEST_F(DaemonTest, OtherSignalsKeepTheirDefaultAction) {
  PrivateBus bus;
  auto daemon = StartDaemon(Env(bus.Address()));
  ASSERT_TRUE(daemon->WaitForStderr(kConnected)) << daemon->Stderr();
  daemon->Signal(SIGHUP);
  EXPECT_EQ(daemon->WaitExit(), 128 + SIGHUP);
  ASSERT_TRUE(daemon->WaitOutputClosed());
  EXPECT_TRUE(daemon->StderrWith("Shutdown signal received").empty()) << daemon->Stderr();
}

// Start-up is held in its connect step; signals sent meanwhile act once it is
// done. The first one is the one taken; the second is dropped.
TEST_F(DaemonTest, SignalDuringStartupActsOnceStartupIsDone) {
  PrivateBus bus;
  StallingProxy proxy(tmp.File("proxy.sock"), bus.Address());
  auto daemon = StartDaemon(Env(proxy.Address()));
  ASSERT_TRUE(daemon->WaitForStderr(kStarting)) << daemon->Stderr();
  ASSERT_TRUE(proxy.WaitForClient());

  daemon->Signal(SIGTERM);
  // Pending signals lose their order, so let the first one be taken before the
  // second is sent: lower in number than SIGTERM, SIGINT still came second.
  ASSERT_TRUE(WaitFor([&] { return !SignalPending(daemon->Pid(), SIGTERM); }));
  daemon->Signal(SIGINT);
  EXPECT_FALSE(daemon->WaitExit(std::chrono::milliseconds(300))) << "a signal must not end start-up";
  EXPECT_TRUE(daemon->StderrWith("Shutdown signal received").empty());

  proxy.Release();
  EXPECT_EQ(daemon->WaitExit(), 0);
  ASSERT_TRUE(daemon->WaitOutputClosed());
  std::vector<std::string> records = DaemonRecords(*daemon);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "INFO Shutdown signal received signal=terminated") << daemon->Stderr();
  ExpectStartupLines(records, records.size() - 1);
}

// A firing waiting on a player that does not answer its pause holds the
// shutdown, which is parked behind the firing like any request; a second
// signal meanwhile changes nothing. When the player goes away the firing
// ends, and only then do the front-ends close: the firing's outcome (its
// ERROR, the TimerRemoved event) comes before them. Then the engine closes,
// and the exit status is 0.
TEST_F(DaemonTest, ShutdownDuringAFiringWaitsForItAndExitsZero) {
  PrivateBus bus;
  FakePlayer player(bus, "slow");
  player.SetPauseMode(FakePlayer::PauseMode::Never);
  EnvChanges env = Env(bus.Address());
  env["ENABLE_SOCKET_CONTROLLER"] = "1";
  env["ENABLE_DBUS_CONTROLLER"] = "1";
  auto daemon = StartDaemon(env);
  ASSERT_TRUE(daemon->WaitForStderr("Socket controller listening")) << daemon->Stderr();
  auto client = SocketClient::Connect(tmp.File("ctl.sock"));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SendLine("create 1"));
  // The event line may come before the response.
  std::optional<std::string> line;
  do {
    line = client->ReadLine();
  } while (line && *line == "{\"event\":\"TimerConfigured\"}");
  EXPECT_EQ(line, std::optional<std::string>("{\"ok\":true}"));
  ASSERT_TRUE(player.WaitForPauses(1)) << daemon->Stderr();

  daemon->Signal(SIGTERM);
  ASSERT_TRUE(daemon->WaitForStderr("Shutdown signal received signal=terminated")) << daemon->Stderr();
  daemon->Signal(SIGINT);
  EXPECT_FALSE(daemon->WaitExit(std::chrono::milliseconds(300))) << "the shutdown waits for the firing";

  player.Leave();
  EXPECT_EQ(daemon->WaitExit(), 0) << daemon->Stderr();
  ASSERT_TRUE(daemon->WaitOutputClosed());
  EXPECT_EQ(daemon->StderrWith("Shutdown signal received").size(), 1u) << daemon->Stderr();
  EXPECT_EQ(daemon->StderrWith("ERROR failed pausing player org.mpris.MediaPlayer2.slow: ").size(), 1u)
      << daemon->Stderr();
  EXPECT_TRUE(RecordsInOrder(DaemonRecords(*daemon), {"INFO Shutdown signal received",
                                                      "ERROR failed pausing player org.mpris.MediaPlayer2.slow: ",
                                                      "INFO Socket controller closed", "INFO D-Bus controller closed"}))
      << daemon->Stderr();
  // The client was still connected when the firing ended, and heard of it.
  std::vector<std::string> rest;
  while (std::optional<std::string> next = client->ReadLine()) rest.push_back(*next);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "{\"event\":\"TimerRemoved\"}"), 1) << ::testing::PrintToString(rest);
}

// The session bus going away ends the daemon through its normal shutdown,
// with status 1 so that a service manager starts it again, and the socket
// file is gone so that the next daemon can take the path.
TEST_F(DaemonTest, LosingTheBusShutsDownWithStatusOne) {
  auto bus = std::make_unique<PrivateBus>();
  EnvChanges env = Env(bus->Address());
  env["ENABLE_DBUS_CONTROLLER"] = "1";
  env["ENABLE_SOCKET_CONTROLLER"] = "1";
  const std::string socketPath = tmp.File("ctl.sock");
  auto daemon = StartDaemon(env);
  ASSERT_TRUE(daemon->WaitForStderr("Socket controller listening")) << daemon->Stderr();
  ASSERT_TRUE(fs::exists(socketPath));
  auto client = SocketClient::Connect(socketPath);
  ASSERT_TRUE(client);

  bus.reset();
  EXPECT_EQ(daemon->WaitExit(), 1) << daemon->Stderr();
  ASSERT_TRUE(daemon->WaitOutputClosed());
  std::vector<std::string> records = DaemonRecords(*daemon);
  EXPECT_EQ(daemon->StderrWith("ERROR Lost connection to D-Bus session bus error=").size(), 1u) << daemon->Stderr();
  EXPECT_TRUE(RecordsInOrder(records, {"ERROR Lost connection to D-Bus session bus error=",
                                       "INFO Socket controller closed", "INFO D-Bus controller closed"}))
      << daemon->Stderr();
  EXPECT_TRUE(daemon->StderrWith("Shutdown signal received").empty()) << daemon->Stderr();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath))) << "the socket file must be removed";
  EXPECT_TRUE(client->WaitClosed()) << "the socket clients are let go";
}

// Started with descriptors 0 to 2 closed, the daemon takes /dev/null for
// them: its log lines must not land in the bus connection or a socket that
// took one of those numbers.
TEST_F(DaemonTest, ServesWithTheStandardDescriptorsClosed) {
  PrivateBus bus;
  EnvChanges env = Env(bus.Address());
  env["ENABLE_DBUS_CONTROLLER"] = "1";
  env["ENABLE_SOCKET_CONTROLLER"] = "1";
  const std::string socketPath = tmp.File("ctl.sock");
  Subprocess daemon({"/bin/sh", "-c", "exec \"$0\" 0<&- 1>&- 2>&-", HUSHMERE_DAEMON_PATH}, env);

  // Nothing to read on stderr: ready once the socket answers, which comes
  // after the D-Bus front-end in start-up.
  std::unique_ptr<SocketClient> socket;
  ASSERT_TRUE(WaitFor([&] {
    socket = SocketClient::Connect(socketPath);
    return socket != nullptr;
  }));
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon.Pid()) + "/fd/" + std::to_string(fd), ec), "/dev/null")
        << "fd " << fd << ": " << ec.message();
  }

  // Each of these writes a log line; one written into the bus stream would
  // break the connection before the next call.
  EXPECT_EQ(socket->Request("has"), std::optional<std::string>("{\"ok\":true,\"result\":false}"));
  GConnection client = bus.Connect();
  Reply created = CallController(client, "CreateTimer",
                                 g_variant_new("(xbx)", static_cast<gint64>(600), FALSE, static_cast<gint64>(0)));
  EXPECT_TRUE(created.ok) << created.errorName << created.transportError;
  Reply has = CallController(client, "HasTimer");
  EXPECT_EQ(has.Text(), "(true,)") << has.errorName << has.transportError;
  EXPECT_TRUE(CallController(client, "CancelTimer").ok);
  EXPECT_EQ(CallController(client, "HasTimer").Text(), "(false,)");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitExit(), 0);
}

// No thread per call, per signal or per event: the daemon has as many
// threads while 200 calls are in flight, and after them, as when idle, and no
// more than GLib's own, the loop and the signal receiver.
TEST_F(DaemonTest, CallsStartNoThreads) {
  PrivateBus bus;
  EnvChanges env = Env(bus.Address());
  env["ENABLE_DBUS_CONTROLLER"] = "1";
  env["ENABLE_SOCKET_CONTROLLER"] = "1";
  auto daemon = StartDaemon(env);
  ASSERT_TRUE(daemon->WaitForStderr("Socket controller listening")) << daemon->Stderr();
  auto threads = [&] {
    std::error_code ec;
    auto it = fs::directory_iterator("/proc/" + std::to_string(daemon->Pid()) + "/task", ec);
    return ec ? 0L : static_cast<long>(std::distance(it, fs::directory_iterator()));
  };
  GConnection client = bus.Connect();
  auto socket = SocketClient::Connect(tmp.File("ctl.sock"));
  ASSERT_TRUE(socket);
  // A first call of each kind, so that what GLib starts once is there.
  ASSERT_TRUE(CallController(client, "HasTimer").ok);
  ASSERT_EQ(socket->Request("has"), std::optional<std::string>("{\"ok\":true,\"result\":false}"));
  const long idle = threads();
  EXPECT_LE(idle, 5);

  MessageLog traffic(client, "/quorvel/Dozewick", "quorvel.Dozewick.Controller");
  auto args = [] { return g_variant_new("(xbx)", static_cast<gint64>(600), FALSE, static_cast<gint64>(0)); };
  constexpr size_t kCalls = 200;
  for (size_t i = 0; i < kCalls / 2; ++i) {
    traffic.Send("quorvel.Dozewick", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CreateTimer", args());
    traffic.Send("quorvel.Dozewick", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CancelTimer");
  }
  long most = 0L;
  // Signals go out to the socket client as event lines too, which it never
  // reads here: that must not hold anything up either.
  ASSERT_TRUE(PumpUntil([&] {
    most = std::max(most, threads());
    return traffic.Replies() >= kCalls;
  })) << traffic.Replies();
  EXPECT_LE(most, idle) << "threads while calls were in flight";
  EXPECT_EQ(threads(), idle);
  EXPECT_EQ(StopDaemon(*daemon), 0);
}

// Where no address is given, the bus socket in XDG_RUNTIME_DIR is used.
TEST_F(DaemonTest, FindsTheBusInTheRuntimeDirectory) {
  PrivateBus bus;
  std::string path = bus.Address().substr(std::string("unix:path=").size());
  path = path.substr(0, path.find(','));
  fs::create_symlink(path, runtimeDir() + "/bus");
  for (const std::optional<std::string>& address : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto daemon = StartDaemon(Env(address));
    ASSERT_TRUE(daemon->WaitForStderr(kConnected)) << daemon->Stderr();
    EXPECT_EQ(StopDaemon(*daemon), 0);
  }
}

}  // namespace
}  // namespace hushmere::testing
