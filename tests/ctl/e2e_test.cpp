// hushmerectl as a user runs it, against the daemon process on a private bus,
// over each transport.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "support/daemon_runner.h"
#include "support/private_bus.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace hushmere::ctl {
namespace {

using testing::EnvChanges;
using testing::PrivateBus;
using testing::RunResult;
using testing::Subprocess;
using testing::TempDir;

const char* const kNotRunningHint =
    "start it with 'systemctl --user start hushmere' (or run 'hushmere' in a terminal)";
const char* const kAlreadySet =
    "hushmerectl: a sleep timer is already set; cancel it first (hushmerectl cancel) or move it with hushmerectl "
    "extend DURATION";
const char* const kNoTimer = "hushmerectl: no sleep timer is set; set one with hushmerectl set DURATION";
const char* const kWatching = "hushmerectl: watching the sleep timer; press Ctrl-C to stop";

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

const std::string kClock = R"(\d\d:\d\d:\d\d( tomorrow)?)";

// How hushmerectl reaches the daemon in one run of the suite.
struct Route {
  const char* name;
  bool socketArg;         // --socket PATH
  bool dbusArg;           // --dbus
  bool envSocket;         // SOCKET_CONTROLLER_PATH names the daemon's socket
  bool envMissingSocket;  // SOCKET_CONTROLLER_PATH names a path with nothing there
  const char* goneMessage;  // watch's message when the daemon stops
};

const Route kRoutes[] = {
    {"socket", true, false, false, false, "closed the connection"},
    {"dbus", false, true, false, false, "hushmerectl: quorvel.Dozewick left the session bus"},
    {"default_socket", false, false, true, false, "closed the connection"},
    // Nothing at the socket path: the default falls back to D-Bus.
    {"default_dbus", false, false, false, true, "hushmerectl: quorvel.Dozewick left the session bus"},
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

class CtlEndToEnd : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    daemon_ = testing::StartDaemon(testing::DaemonEnv(bus_.Address(), dir_, socket_));
    ASSERT_TRUE(daemon_->WaitForStderr("Socket controller listening")) << daemon_->Stderr();
    ASSERT_TRUE(daemon_->WaitForStderr("D-Bus controller registered")) << daemon_->Stderr();
  }

  EnvChanges env() const {
    EnvChanges e{{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()},
                 {"XDG_CONFIG_HOME", dir_.File("config")},
                 {"SOCKET_CONTROLLER_PATH", std::nullopt}};
    const Route& r = GetParam();
    if (r.envSocket) e["SOCKET_CONTROLLER_PATH"] = socket_;
    if (r.envMissingSocket) e["SOCKET_CONTROLLER_PATH"] = dir_.File("nothing.sock");
    return e;
  }

  std::vector<std::string> argv(std::vector<std::string> args) const {
    std::vector<std::string> out = {HUSHMERECTL_PATH};
    const Route& r = GetParam();
    if (r.socketArg) {
      out.push_back("--socket");
      out.push_back(socket_);
    }
    if (r.dbusArg) out.push_back("--dbus");
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  RunResult ctl(std::vector<std::string> args) const { return testing::Run(argv(std::move(args)), env()); }
  std::unique_ptr<Subprocess> start(std::vector<std::string> args) const {
    return std::make_unique<Subprocess>(argv(std::move(args)), env());
  }

  nlohmann::json statusJson() const {
    RunResult r = ctl({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  TempDir dir_;
  std::string socket_ = dir_.File("d.sock");
  PrivateBus bus_;
  std::unique_ptr<Subprocess> daemon_;
};

TEST_P(CtlEndToEnd, SetStatusExtendCancel) {
  RunResult r = ctl({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No sleep timer is set.");
  EXPECT_EQ(r.err, "");
  r = ctl({"status", "--short"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = ctl({"status", "--json"});
  EXPECT_EQ(r.out,
            R"({"exists":false,"fireAtUnix":0,"createdAtUnix":0,"waitForTrackFinish":false,"maxWaitSeconds":0})");

  r = ctl({"set", "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(matches(r.out, R"(Pausing in 30 min \(at )" + kClock + R"(\)\.)")) << r.out;
  nlohmann::json armed = statusJson();
  ASSERT_TRUE(armed["exists"].get<bool>()) << armed;
  int64_t fireAt = armed["fireAtUnix"].get<int64_t>();
  int64_t delay = fireAt - armed["createdAtUnix"].get<int64_t>();
  EXPECT_TRUE(delay == 1800 || delay == 1801) << delay;
  EXPECT_FALSE(armed["waitForTrackFinish"].get<bool>());
  EXPECT_EQ(armed["maxWaitSeconds"], 0);

  r = ctl({"status"});
  EXPECT_TRUE(matches(r.out, R"(Pausing in (30 min|29 min \d+ s) \(at )" + kClock + R"(\)\.)")) << r.out;
  r = ctl({"status", "--short"});
  EXPECT_TRUE(matches(r.out, R"(30:00|29:[0-5]\d)")) << r.out;

  // A second timer is refused, and the first one stays.
  r = ctl({"set", "10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kAlreadySet);
  EXPECT_EQ(statusJson()["fireAtUnix"], fireAt);

  r = ctl({"extend", "15"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(matches(r.out, R"(Pausing in (45 min|44 min \d+ s) \(at )" + kClock + R"(\)\.)")) << r.out;
  int64_t moved = statusJson()["fireAtUnix"].get<int64_t>() - fireAt;
  EXPECT_GE(moved, 900);
  EXPECT_LE(moved, 902);

  r = ctl({"cancel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Sleep timer cancelled.");
  EXPECT_FALSE(statusJson()["exists"].get<bool>());

  for (const char* command : {"cancel", "extend"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command};
    if (std::string(command) == "extend") args.push_back("5");
    r = ctl(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoTimer);
  }
}

TEST_P(CtlEndToEnd, TrackEndOptionsReachTheDaemonAndSurviveExtend) {
  RunResult r = ctl({"set", "10", "--track-end", "--max-wait", "5m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(matches(r.out, R"(Pausing in 10 min \(at )" + kClock +
                                 R"(\), then waiting for the track to end, at most 5 min\.)"))
      << r.out;
  nlohmann::json j = statusJson();
  EXPECT_TRUE(j["waitForTrackFinish"].get<bool>());
  EXPECT_EQ(j["maxWaitSeconds"], 300);

  r = ctl({"extend", "1:00"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(", then waiting for the track to end, at most 5 min."), std::string::npos) << r.out;
  j = statusJson();
  EXPECT_TRUE(j["waitForTrackFinish"].get<bool>());
  EXPECT_EQ(j["maxWaitSeconds"], 300);
}

TEST_P(CtlEndToEnd, WatchJsonPrintsTheEventLinesAndEndsOnCtrlC) {
  auto watch = start({"watch", "--json"});
  ASSERT_TRUE(watch->WaitForStderr(kWatching)) << watch->Stderr();

  // One second: the timer fires with no player to pause.
  RunResult r = ctl({"set", "1s"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(testing::WaitFor([&] { return watch->StdoutLines().size() >= 3; })) << watch->Stdout();
  std::vector<std::string> lines = watch->StdoutLines();
  EXPECT_EQ(lines[0], R"({"event":"TimerConfigured"})");
  // Fired and removed go out on tasks of their own: either order.
  EXPECT_EQ((std::set<std::string>{lines[1], lines[2]}),
            (std::set<std::string>{R"({"event":"TimerFired"})", R"({"event":"TimerRemoved"})"}));

  watch->Signal(SIGINT);
  EXPECT_EQ(watch->WaitExit(), 0);
  watch->WaitOutputClosed();
  EXPECT_EQ(watch->StderrLines(), std::vector<std::string>{kWatching});
  EXPECT_EQ(watch->StdoutLines().size(), 3u);
}

TEST_P(CtlEndToEnd, WatchTextLinesCarryTheLocalTime) {
  auto watch = start({"watch"});
  ASSERT_TRUE(watch->WaitForStderr(kWatching)) << watch->Stderr();
  ASSERT_EQ(ctl({"set", "20", "--track-end"}).status, 0);
  ASSERT_TRUE(watch->WaitForStdout("timer set"));
  ASSERT_EQ(ctl({"cancel"}).status, 0);
  ASSERT_TRUE(watch->WaitForStdout("timer removed"));
  ASSERT_EQ(ctl({"set", "1s"}).status, 0);
  ASSERT_TRUE(watch->WaitForStdout("timer fired"));
  ASSERT_TRUE(testing::WaitFor([&] { return watch->StdoutLines().size() >= 5; })) << watch->Stdout();

  std::vector<std::string> lines = watch->StdoutLines();
  const std::string at = R"(\d\d:\d\d:\d\d )";
  EXPECT_TRUE(matches(lines[0], at + "timer set — pausing at " + kClock + ", then waiting for the track to end"))
      << lines[0];
  EXPECT_TRUE(matches(lines[1], at + "timer removed")) << lines[1];
  // The 1 s timer may be gone before its details are read.
  EXPECT_TRUE(matches(lines[2], at + "timer set( — pausing at " + kClock + ")?")) << lines[2];
  std::set<std::string> last;
  for (size_t i = 3; i < 5; ++i) last.insert(lines[i].substr(9));
  EXPECT_EQ(last, (std::set<std::string>{"timer fired — playing players paused", "timer removed"}));

  watch->Signal(SIGTERM);
  EXPECT_EQ(watch->WaitExit(), 0);
}

TEST_P(CtlEndToEnd, WatchFailsWhenTheDaemonGoesAway) {
  auto watch = start({"watch"});
  ASSERT_TRUE(watch->WaitForStderr(kWatching)) << watch->Stderr();
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(), 0);
  EXPECT_EQ(watch->WaitExit(), 1);
  watch->WaitOutputClosed();
  std::vector<std::string> err = watch->StderrLines();
  ASSERT_EQ(err.size(), 2u) << watch->Stderr();
  EXPECT_EQ(err[1].rfind("hushmerectl: ", 0), 0u) << err[1];
  EXPECT_NE(err[1].find(GetParam().goneMessage), std::string::npos) << err[1];
}

INSTANTIATE_TEST_SUITE_P(Routes, CtlEndToEnd, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& p) { return std::string(p.param.name); });

// The default transport finds the daemon's own default socket (the same
// environment rules), with the daemon's D-Bus front-end off.
TEST(CtlDefaults, FindsTheSocketAtTheDaemonsDefaultPath) {
  TempDir dir;
  PrivateBus bus;
  EnvChanges env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                    {"XDG_CONFIG_HOME", dir.File("config")},
                    {"SOCKET_CONTROLLER_PATH", std::nullopt}};
  EnvChanges daemonEnv = testing::DaemonEnv(bus.Address(), dir);
  daemonEnv["ENABLE_DBUS_CONTROLLER"] = "0";
  auto daemon = testing::StartDaemon(daemonEnv);
  std::string expected = dir.File("config") + "/veltmoor/hushmere/hushmere.sock";
  ASSERT_TRUE(daemon->WaitForStderr("Socket controller listening path=" + expected)) << daemon->Stderr();

  RunResult r = testing::Run({HUSHMERECTL_PATH, "set", "5"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(daemon->WaitForStderr("Timer created from socket")) << daemon->Stderr();
  r = testing::Run({HUSHMERECTL_PATH, "--dbus", "status"}, env);
  EXPECT_EQ(r.status, 1) << "D-Bus is off, so only the socket could have served the set";
}

// Every failure to reach the daemon names where it looked and what to do.
TEST(CtlDefaults, DaemonNotRunning) {
  TempDir dir;
  PrivateBus bus;
  std::string missing = dir.File("nothing.sock");
  std::string defaultPath = dir.File("config") + "/veltmoor/hushmere/hushmere.sock";
  EnvChanges env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                    {"XDG_CONFIG_HOME", dir.File("config")},
                    {"SOCKET_CONTROLLER_PATH", std::nullopt}};
  EnvChanges noBus = env;
  noBus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir.File("no-bus");
  noBus["XDG_RUNTIME_DIR"] = std::nullopt;
  const struct {
    const char* name;
    std::vector<std::string> args;
    EnvChanges env;
    std::string reason;
  } cases[] = {
      {"socket", {"--socket", missing, "status"}, env, "no socket at " + missing},
      {"dbus", {"--dbus", "status"}, env, "quorvel.Dozewick is not on the session bus"},
      {"default", {"status"}, env, "no socket at " + defaultPath + "; quorvel.Dozewick is not on the session bus"},
      {"no session bus", {"--dbus", "cancel"}, noBus, "cannot reach quorvel.Dozewick, no session bus: "},
      {"watch", {"watch"}, env, "no socket at " + defaultPath + "; quorvel.Dozewick is not on the session bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {HUSHMERECTL_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = testing::Run(argv, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("hushmerectl: the hushmere daemon is not running (" + c.reason, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(kNotRunningHint), std::string::npos) << r.err;
  }
}

TEST(CtlDefaults, UsageHelpAndVersion) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string outStart;
    std::string err;
  } cases[] = {
      {{"set", "0"}, 2, "",
       "hushmerectl: invalid duration \"0\": it must be greater than zero; use a number of minutes (30), units (90s, "
       "30m, 1h30m, 1h30m15s) or a clock time (mm:ss, h:mm:ss)\nTry 'hushmerectl set --help'."},
      {{"frobnicate"}, 2, "", "hushmerectl: unknown command 'frobnicate'\nTry 'hushmerectl --help'."},
      {{}, 2, "", "hushmerectl: no command given\nTry 'hushmerectl --help'."},
      {{"--help"}, 0, "Usage: hushmerectl [--socket PATH | --dbus] COMMAND", ""},
      {{"watch", "--help"}, 0, "Usage: hushmerectl watch [--json]", ""},
      {{"help", "set"}, 0, "Usage: hushmerectl set DURATION", ""},
      {{"--version"}, 0, std::string("hushmerectl ") + HUSHMERE_VERSION, ""},
  };
  // No daemon and no bus: none of these may need one.
  EnvChanges env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {HUSHMERECTL_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = testing::Run(argv, env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace hushmere::ctl
