// hushmerectl as a user runs it, against the daemon process on a private bus,
// over each transport.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "support/daemon_runner.h"
#include "support/fake_player.h"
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

// Must appear in every not-reachable error, as DaemonNotRunning checks for each transport.
const char* const kNotRunningHint =
    "start it with 'systemctl --user start hushmere' (or run 'hushmere' in a terminal)";
// Compared with the whole of stderr, so any change in wording breaks SetStatusExtendCancel.
const char* const kAlreadySet =
    "hushmerectl: a sleep timer is already set; cancel it first (hushmerectl cancel) or move it with hushmerectl "
    "extend DURATION";
const char* const kNoTimer = "hushmerectl: no sleep timer is set; set one with hushmerectl set DURATION";
// The first stderr line of watch. Tests wait for it before touching the timer, so the events that
// follow reach a watcher that is already listening.
const char* const kWatching = "hushmerectl: watching the sleep timer; press Ctrl-C to stop";
// The leading space matters. Text lines from watch are a local HH:MM:SS, a space, then the
// message, so this matches only after a timestamp.
const char* const kFailedLine = " pause failed (see the daemon's log)";

// True once some line of lines matches pattern.
bool anyMatches(const std::vector<std::string>& lines, const std::string& pattern) {
  // regex_match needs the whole line to match, not a substring. So "4:5\\d" matches "4:59" but not
  // "14:59".
  std::regex re(pattern);
  for (const std::string& l : lines) {
    if (std::regex_match(l, re)) return true;
  }
  return false;
}

// Full-string match, like anyMatches, so patterns must describe the entire output.
bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// The wall-clock time of firing. " tomorrow" appears when that time falls after the next midnight.
const std::string kClock = R"(\d\d:\d\d:\d\d( tomorrow)?)";

// How many threads the process has now.
size_t threadsOf(pid_t pid) {
  // Counts the entries of /proc/PID/task, one per thread on Linux. This is a snapshot taken at the
  // moment of the call.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

// How hushmerectl reaches the daemon in one run of the suite.
struct Route {
  // Also used as the test-name suffix by INSTANTIATE_TEST_SUITE_P below.
  const char* name;
  bool socketArg;         // --socket PATH
  bool dbusArg;           // --dbus
  bool envSocket;         // SOCKET_CONTROLLER_PATH names the daemon's socket
  bool envMissingSocket;  // SOCKET_CONTROLLER_PATH names a path with nothing there
  const char* goneMessage;  // watch's message when the daemon stops
};

// Every TEST_P runs once per route. The two socket routes expect the socket's closed-connection
// wording when the daemon goes, and the two D-Bus routes expect the bus-departure message.
const Route kRoutes[] = {
    {"socket", true, false, false, false, "closed the connection"},
    {"dbus", false, true, false, false, "hushmerectl: quorvel.Dozewick left the session bus"},
    {"default_socket", false, false, true, false, "closed the connection"},
    // Nothing at the socket path: the default falls back to D-Bus.
    {"default_dbus", false, false, false, true, "hushmerectl: quorvel.Dozewick left the session bus"},
};

// Lets gtest print a route by its name in failure output, instead of as raw bytes.
void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

// Each test gets its own temporary directory, socket path, private bus and daemon, with the daemon
// started in SetUp.
class CtlEndToEnd : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override { startDaemon(); }

  // Waits for both front-ends to report ready, so the first client call finds its transport on
  // every route. FollowWaitOutlivesARestart calls it again to bring the daemon back on the same
  // bus and socket.
  void startDaemon() {
    daemon_ = testing::StartDaemon(testing::DaemonEnv(bus_.Address(), dir_, socket_));
    ASSERT_TRUE(daemon_->WaitForStderr("Socket controller listening")) << daemon_->Stderr();
    ASSERT_TRUE(daemon_->WaitForStderr("D-Bus controller registered")) << daemon_->Stderr();
  }

  EnvChanges env() const {
    // SOCKET_CONTROLLER_PATH starts unset, so the test runner's own environment cannot pick a
    // socket. Only the env routes set it. XDG_CONFIG_HOME points into the temporary directory, so
    // any default socket path lands there as well.
    EnvChanges e{{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()},
                 {"XDG_CONFIG_HOME", dir_.File("config")},
                 {"SOCKET_CONTROLLER_PATH", std::nullopt}};
    const Route& r = GetParam();
    if (r.envSocket) e["SOCKET_CONTROLLER_PATH"] = socket_;
    if (r.envMissingSocket) e["SOCKET_CONTROLLER_PATH"] = dir_.File("nothing.sock");
    return e;
  }

  std::vector<std::string> argv(std::vector<std::string> args) const {
    // Route flags go between the binary and the command, matching "hushmerectl [--socket PATH |
    // --dbus] COMMAND".
    std::vector<std::string> out = {HUSHMERECTL_PATH};
    const Route& r = GetParam();
    if (r.socketArg) {
      out.emplace_back("--socket");
      out.push_back(socket_);
    }
    if (r.dbusArg) out.emplace_back("--dbus");
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  // ctl runs a command to completion and returns its output. start leaves the process running, so
  // watch and follow output can be read while it goes on.
  RunResult ctl(std::vector<std::string> args) const { return testing::Run(argv(std::move(args)), env()); }
  std::unique_ptr<Subprocess> start(std::vector<std::string> args) const {
    return std::make_unique<Subprocess>(argv(std::move(args)), env());
  }

  nlohmann::json statusJson() const {
    RunResult r = ctl({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Parsing with exceptions off does not throw on bad output. The exit status is checked just
    // above.
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  // dir_ must stay declared before socket_, whose initializer calls dir_.File. Members are built
  // in declaration order.
  TempDir dir_;
  std::string socket_ = dir_.File("d.sock");
  PrivateBus bus_;
  // Declared last, so it is destroyed first, before the bus and directory it uses.
  std::unique_ptr<Subprocess> daemon_;
};

TEST_P(CtlEndToEnd, SetStatusExtendCancel) {
  // Walks one timer through its life: idle in all four output forms, set, refused second set,
  // extend, cancel, then cancel and extend with no timer.
  RunResult r = ctl({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No sleep timer is set.");
  EXPECT_EQ(r.err, "");
  r = ctl({"status", "--short"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = ctl({"status", "--json"});
  EXPECT_EQ(r.out,
            R"({"exists":false,"fireAtUnix":0,"createdAtUnix":0,"waitForTrackFinish":false,"maxWaitSeconds":0,)"
            R"("phase":"idle"})");
  r = ctl({"status", "--waybar"});
  EXPECT_EQ(r.out, R"({"text":"","tooltip":"No sleep timer is set.","class":"idle","percentage":0})");

  r = ctl({"set", "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(matches(r.out, R"(Pausing in 30 min \(at )" + kClock + R"(\)\.)")) << r.out;
  nlohmann::json armed = statusJson();
  ASSERT_TRUE(armed["exists"].get<bool>()) << armed;
  int64_t fireAt = armed["fireAtUnix"].get<int64_t>();
  int64_t delay = fireAt - armed["createdAtUnix"].get<int64_t>();
  // Both timestamps are whole seconds, so the 1800 s delay can show as 1801 when the set straddles
  // a second boundary.
  EXPECT_TRUE(delay == 1800 || delay == 1801) << delay;
  EXPECT_FALSE(armed["waitForTrackFinish"].get<bool>());
  EXPECT_EQ(armed["maxWaitSeconds"], 0);

  r = ctl({"status"});
  EXPECT_TRUE(matches(r.out, R"(Pausing in (30 min|29 min \d+ s) \(at )" + kClock + R"(\)\.)")) << r.out;
  r = ctl({"status", "--short"});
  // --short prints m:ss below an hour. A second may pass between set and status, so 29:59 and
  // lower are allowed.
  EXPECT_TRUE(matches(r.out, R"(30:00|29:[0-5]\d)")) << r.out;
  r = ctl({"status", "--waybar"});
  EXPECT_TRUE(matches(r.out, R"re(\{"text":"⏾ (30:00|29:[0-5]\d)","tooltip":"Pausing in [^"]+","class":"armed",)re"
                             R"re("percentage":[01]\})re"))
      << r.out;

  // A second timer is refused, and the first one stays.
  r = ctl({"set", "10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kAlreadySet);
  // An unchanged fire time shows that the refused set left the first timer alone.
  EXPECT_EQ(statusJson()["fireAtUnix"], fireAt);

  r = ctl({"extend", "15"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(matches(r.out, R"(Pausing in (45 min|44 min \d+ s) \(at )" + kClock + R"(\)\.)")) << r.out;
  // Extending by 15 minutes should move the fire time by 900 s. Up to 2 s of slack is allowed for
  // second boundaries.
  int64_t moved = statusJson()["fireAtUnix"].get<int64_t>() - fireAt;
  EXPECT_GE(moved, 900);
  EXPECT_LE(moved, 902);

  r = ctl({"cancel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Sleep timer cancelled.");
  EXPECT_FALSE(statusJson()["exists"].get<bool>());

  // With no timer, both commands fail the same way. extend needs a duration, so "5" is appended to
  // it.
  for (const char* command : {"cancel", "extend"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command};
    if (std::string(command) == "extend") args.emplace_back("5");
    r = ctl(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoTimer);
  }
}

TEST_P(CtlEndToEnd, TrackEndOptionsReachTheDaemonAndSurviveExtend) {
  // "--max-wait 5m" must reach the daemon as 300 s.
  RunResult r = ctl({"set", "10", "--track-end", "--max-wait", "5m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(matches(r.out, R"(Pausing in 10 min \(at )" + kClock +
                                 R"(\), then waiting for the track to end, at most 5 min\.)"))
      << r.out;
  nlohmann::json j = statusJson();
  EXPECT_TRUE(j["waitForTrackFinish"].get<bool>());
  EXPECT_EQ(j["maxWaitSeconds"], 300);

  // "1:00" is the clock form, one minute. The extend must keep the track-end option and the 5 min
  // cap.
  r = ctl({"extend", "1:00"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(", then waiting for the track to end, at most 5 min."), std::string::npos) << r.out;
  j = statusJson();
  EXPECT_TRUE(j["waitForTrackFinish"].get<bool>());
  EXPECT_EQ(j["maxWaitSeconds"], 300);
}

// A 1 s timer with no player on the bus fires at once, so all three events arrive within a few
// seconds.
TEST_P(CtlEndToEnd, WatchJsonPrintsTheEventLinesAndEndsOnCtrlC) {
  auto watch = start({"watch", "--json"});
  ASSERT_TRUE(watch->WaitForStderr(kWatching)) << watch->Stderr();

  // One second: the timer fires with no player to pause.
  RunResult r = ctl({"set", "1s"});
  ASSERT_EQ(r.status, 0) << r.err;
  // WaitFor polls until three lines have arrived or it gives up.
  ASSERT_TRUE(testing::WaitFor([&] { return watch->StdoutLines().size() >= 3; })) << watch->Stdout();
  std::vector<std::string> lines = watch->StdoutLines();
  // In their true order, also from a daemon that sends each event on a task
  // of its own.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"TimerConfigured"})", R"({"event":"TimerFired"})",
                                             R"({"event":"TimerRemoved"})"}));
  // The bus or the socket and the signals, on the one thread.
  EXPECT_EQ(threadsOf(watch->Pid()), 1u);

  // Interrupting watch is a normal end: exit 0, and stderr holds only the watching notice.
  watch->Signal(SIGINT);
  EXPECT_EQ(watch->WaitExit(), 0);
  // Waits for the pipes to close, so the stderr and stdout read next are complete.
  watch->WaitOutputClosed();
  EXPECT_EQ(watch->StderrLines(), std::vector<std::string>{kWatching});
  EXPECT_EQ(watch->StdoutLines().size(), 3u);
}

// Five events in order: set with track end, cancel, 1 s set, fire, removal.
TEST_P(CtlEndToEnd, WatchTextLinesCarryTheLocalTime) {
  auto watch = start({"watch"});
  ASSERT_TRUE(watch->WaitForStderr(kWatching)) << watch->Stderr();
  ASSERT_EQ(ctl({"set", "20", "--track-end"}).status, 0);
  ASSERT_TRUE(watch->WaitForStdout("timer set"));
  ASSERT_EQ(ctl({"cancel"}).status, 0);
  ASSERT_TRUE(watch->WaitForStdout("timer removed"));
  ASSERT_EQ(ctl({"set", "1s"}).status, 0);
  ASSERT_TRUE(watch->WaitForStdout("timer fired"));
  // One line for each of the five events.
  ASSERT_TRUE(testing::WaitFor([&] { return watch->StdoutLines().size() >= 5; })) << watch->Stdout();

  std::vector<std::string> lines = watch->StdoutLines();
  const std::string at = R"(\d\d:\d\d:\d\d )";
  EXPECT_TRUE(matches(lines[0], at + "timer set — pausing at " + kClock + ", then waiting for the track to end"))
      << lines[0];
  EXPECT_TRUE(matches(lines[1], at + "timer removed")) << lines[1];
  // The 1 s timer may be gone before its details are read.
  EXPECT_TRUE(matches(lines[2], at + "timer set( — pausing at " + kClock + ")?")) << lines[2];
  // substr(9) drops the 8-character "HH:MM:SS" and its space, leaving only the message.
  EXPECT_EQ(lines[3].substr(9), "timer fired — playing players paused");
  EXPECT_EQ(lines[4].substr(9), "timer removed");

  // SIGTERM ends watch with 0, the same as SIGINT.
  watch->Signal(SIGTERM);
  EXPECT_EQ(watch->WaitExit(), 0);
}

TEST_P(CtlEndToEnd, WatchFailsWhenTheDaemonGoesAway) {
  // When the daemon stops, watch must exit 1 on its own, and its second stderr line must name how
  // the connection went away.
  auto watch = start({"watch"});
  ASSERT_TRUE(watch->WaitForStderr(kWatching)) << watch->Stderr();
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(), 0);
  EXPECT_EQ(watch->WaitExit(), 1);
  watch->WaitOutputClosed();
  std::vector<std::string> err = watch->StderrLines();
  ASSERT_EQ(err.size(), 2u) << watch->Stderr();
  // rfind with position 0 is a starts-with check.
  EXPECT_EQ(err[1].rfind("hushmerectl: ", 0), 0u) << err[1];
  EXPECT_NE(err[1].find(GetParam().goneMessage), std::string::npos) << err[1];
}

// status --follow over each route: the line at once, again on every change
// and on each second of the countdown, and an end when the daemon goes.
TEST_P(CtlEndToEnd, FollowPrintsEachChangeAndEndsWhenTheDaemonGoes) {
  // In --short form an idle daemon prints an empty line, so the first line is "".
  auto follow = start({"status", "--follow", "--short"});
  ASSERT_TRUE(testing::WaitFor([&] { return follow->StdoutLines().size() >= 1; })) << follow->Stderr();
  EXPECT_EQ(follow->StdoutLines()[0], "");

  ASSERT_EQ(ctl({"set", "5"}).status, 0);
  // The first line after the set shows 5:00, or 4:5x if a tick has already passed.
  ASSERT_TRUE(testing::WaitFor([&] { return anyMatches(follow->StdoutLines(), "5:00|4:5\\d"); }))
      << follow->Stdout();
  // The countdown ticks without any event.
  ASSERT_TRUE(testing::WaitFor([&] { return anyMatches(follow->StdoutLines(), "4:5\\d"); })) << follow->Stdout();
  EXPECT_EQ(threadsOf(follow->Pid()), 1u) << "events, requests and ticks on the one thread";
  ASSERT_EQ(ctl({"cancel"}).status, 0);
  // Back to idle after the cancel: the last line is empty again.
  ASSERT_TRUE(testing::WaitFor([&] { return follow->StdoutLines().back() == ""; })) << follow->Stdout();
  // Counted now, so the check after the daemon exits can confirm that nothing more was printed.
  size_t printed = follow->StdoutLines().size();

  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(), 0);
  EXPECT_EQ(follow->WaitExit(), 1);
  follow->WaitOutputClosed();
  EXPECT_EQ(follow->StdoutLines().size(), printed) << "idle: nothing more to print";
  std::vector<std::string> err = follow->StderrLines();
  // Exactly one stderr line: the departure message, with no extra notice.
  ASSERT_EQ(err.size(), 1u) << follow->Stderr();
  EXPECT_NE(err[0].find(GetParam().goneMessage), std::string::npos) << err[0];
}

// A bar outlives the daemon: --follow --wait shows it offline and picks it
// up again when it is back.
TEST_P(CtlEndToEnd, FollowWaitOutlivesARestart) {
  // With --wait, the daemon going away is not the end. The follower keeps running and prints an
  // offline line.
  auto follow = start({"status", "--follow", "--wait", "--waybar"});
  ASSERT_TRUE(testing::WaitFor([&] { return follow->StdoutLines().size() >= 1; })) << follow->Stderr();
  EXPECT_EQ(follow->StdoutLines()[0], R"({"text":"","tooltip":"No sleep timer is set.","class":"idle","percentage":0})");

  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(), 0);
  // Waits for the notice that the follower is now waiting for the daemon.
  ASSERT_TRUE(follow->WaitForStderr("; waiting for it")) << follow->Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return follow->StdoutLines().size() >= 2; }));
  EXPECT_EQ(follow->StdoutLines()[1],
            R"({"text":"⏾ off","tooltip":"The hushmere daemon is not running.","class":"offline","percentage":0})");

  // Same bus and socket as before, so the waiting follower can find the new daemon.
  startDaemon();
  // "1h30" is 5400 s, shown as 1:30:00, or 1:29:xx once a tick has passed.
  ASSERT_EQ(ctl({"set", "1h30", "--track-end"}).status, 0);
  ASSERT_TRUE(testing::WaitFor([&] {
    return anyMatches(follow->StdoutLines(), R"re(\{"text":"⏾ 1:(30:00|29:\d\d)",.*"class":"armed".*)re");
  })) << follow->Stdout();
  // The waiting notice appears once and is not repeated when the daemon returns.
  EXPECT_EQ(follow->StderrWith("waiting for it").size(), 1u) << follow->Stderr();
  follow->Signal(SIGINT);
  EXPECT_EQ(follow->WaitExit(), 0);
}

// A bar that goes away takes its follower with it, also while nothing
// changes: the reader's end of the pipe closing ends the follower at once.
TEST_P(CtlEndToEnd, FollowEndsWhenItsReaderGoes) {
  // Each argument is wrapped in single quotes for sh. head -n 1 exits after one line, closing the
  // pipe. The shell waits for every process in the pipeline, so Run returns only once the follower
  // has exited too, within the 30 s limit.
  for (const char* form : {"--short", "--waybar"}) {
    SCOPED_TRACE(form);
    std::string command;
    for (const std::string& a : argv({"status", "--follow", "--wait", form})) command += "'" + a + "' ";
    RunResult r = testing::Run({"/bin/sh", "-c", command + "| head -n 1"}, env(), std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    // The pipeline's status is head's, so 0. The output is the single idle line for each form.
    EXPECT_EQ(r.out, std::string(form) == "--short" ? "" : R"({"text":"","tooltip":"No sleep timer is set.","class":"idle","percentage":0})");
  }
}

// A player that refuses to pause: the firing removes the timer without
// "fired", and watch says the pause failed, in words and in JSON.
TEST_P(CtlEndToEnd, WatchReportsAFailedPause) {
  // A fake player on the test's bus that answers Pause with a failure.
  testing::FakePlayer player(bus_, "refuser");
  player.SetPauseMode(testing::FakePlayer::PauseMode::Fail);
  // A slow status read keeps the firing's end clearly after the end of the
  // second the timer is due in.
  player.SetDelay("PlaybackStatus", std::chrono::milliseconds(1500));
  auto text = start({"watch"});
  auto json = start({"watch", "--json"});
  ASSERT_TRUE(text->WaitForStderr(kWatching)) << text->Stderr();
  ASSERT_TRUE(json->WaitForStderr(kWatching)) << json->Stderr();

  ASSERT_EQ(ctl({"set", "1s"}).status, 0);
  // The daemon's stderr is printed too on failure, since the cause of a missing line would show in
  // its log.
  ASSERT_TRUE(text->WaitForStdout(kFailedLine)) << text->Stdout() << daemon_->Stderr();
  ASSERT_TRUE(json->WaitForStdout("PauseFailed")) << json->Stdout();
  // Exactly one pause attempt, and no retry after the failure.
  EXPECT_EQ(player.PauseCount(), 1);
  // After a failed pause, the JSON watcher sees neither TimerFired nor TimerRemoved.
  EXPECT_EQ(json->StdoutLines(),
            (std::vector<std::string>{R"({"event":"TimerConfigured"})", R"({"event":"PauseFailed"})"}));
  std::vector<std::string> lines = text->StdoutLines();
  ASSERT_EQ(lines.size(), 2u) << text->Stdout();
  EXPECT_TRUE(matches(lines[1], R"(\d\d:\d\d:\d\d pause failed \(see the daemon's log\))")) << lines[1];

  // The same player pausing: fired, then removed.
  player.SetPauseMode(testing::FakePlayer::PauseMode::Answer);
  ASSERT_EQ(ctl({"set", "1s"}).status, 0);
  // Two lines from the failed round plus three from this one.
  ASSERT_TRUE(testing::WaitFor([&] { return json->StdoutLines().size() >= 5; })) << json->Stdout();
  lines = json->StdoutLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{R"({"event":"TimerConfigured"})", R"({"event":"TimerFired"})",
                                      R"({"event":"TimerRemoved"})"}));
  for (auto* p : {text.get(), json.get()}) {
    p->Signal(SIGINT);
    EXPECT_EQ(p->WaitExit(), 0);
  }
}

// A normal --replace is no failure: the daemon logs no refused request,
// whether there was a timer to replace or not.
TEST_P(CtlEndToEnd, ReplaceLeavesNoWarningInTheDaemonsLog) {
  RunResult r = ctl({"set", "10", "--replace"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = ctl({"set", "20", "--replace", "--track-end"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(matches(r.out, R"(Pausing in 20 min \(at )" + kClock + R"(\), then waiting for the track to end\.)"))
      << r.out;
  // Each answer comes after its log line; the reader may lag behind.
  auto count = [&](const std::string& text) {
    // Reads the daemon's log records again on each call, since WaitFor polls it.
    std::vector<std::string> records = testing::DaemonRecords(*daemon_);
    return std::count_if(records.begin(), records.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // Two creations, one for each set. There is a single cancel, because the first --replace found
  // no timer, and the second replaced the first.
  ASSERT_TRUE(testing::WaitFor([&] { return count("INFO Timer created from ") == 2; })) << daemon_->Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return count("INFO Timer cancelled from ") == 1; })) << daemon_->Stderr();
  // No warning at all, which is the point of the test.
  EXPECT_EQ(count("WARN "), 0) << daemon_->Stderr();
  // Read after the count: status asks a daemon without the status command
  // first, which it logs as a rejected command.
  EXPECT_TRUE(statusJson()["waitForTrackFinish"].get<bool>());
}

TEST_P(CtlEndToEnd, ReplaceShortenAndAt) {
  // --replace with nothing to replace is a plain set.
  RunResult r = ctl({"set", "10", "--replace"});
  ASSERT_EQ(r.status, 0) << r.err;
  int64_t first = statusJson()["fireAtUnix"].get<int64_t>();
  r = ctl({"set", "20", "--replace", "--track-end"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(matches(r.out, R"(Pausing in 20 min \(at )" + kClock + R"(\), then waiting for the track to end\.)"))
      << r.out;
  nlohmann::json j = statusJson();
  // The 10 min timer was replaced by a 20 min one, so the fire time is about 600 s later. 599
  // allows for second rounding.
  EXPECT_GE(j["fireAtUnix"].get<int64_t>() - first, 599);
  EXPECT_TRUE(j["waitForTrackFinish"].get<bool>());

  const struct {
    std::vector<std::string> args;
    int64_t moved;  // seconds, expected within a few seconds (a busy machine)
  } moves[] = {{{"shorten", "5m"}, -300}, {{"extend", "-1m30s"}, -90}, {{"extend", "90min"}, 5400}};
  for (const auto& m : moves) {
    SCOPED_TRACE(::testing::PrintToString(m.args));
    int64_t before = statusJson()["fireAtUnix"].get<int64_t>();
    r = ctl(m.args);
    ASSERT_EQ(r.status, 0) << r.err;
    j = statusJson();
    // A 5 s tolerance covers the time between reading the fire time and the move.
    EXPECT_NEAR(static_cast<double>(j["fireAtUnix"].get<int64_t>() - before), static_cast<double>(m.moved), 5.0);
    EXPECT_TRUE(j["waitForTrackFinish"].get<bool>()) << "options kept";
  }
  int64_t before = statusJson()["fireAtUnix"].get<int64_t>();
  r = ctl({"shorten", "3h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(matches(r.err, R"(hushmerectl: the timer has 1 h 4\d min( \d+ s)? left; shortening it by 3 h would )"
                             R"(put it in the past \(cancel it instead, or give less\))"))
      << r.err;
  // The refused shorten left the fire time unchanged.
  EXPECT_EQ(statusJson()["fireAtUnix"].get<int64_t>(), before) << "untouched";

  // --at: the next 23:30 or so, in the zone the client is given.
  ASSERT_EQ(ctl({"cancel"}).status, 0);
  EnvChanges e = env();
  e["TZ"] = "UTC0";
  // TZ=UTC0 makes the client's local time equal to epoch seconds modulo a day, so the HH:MM built
  // from target below is what the client reads.
  int64_t now = static_cast<int64_t>(::time(nullptr));
  // Truncates to a whole minute, then adds 90 minutes. For now = 100000: 100000 / 60 = 1666, + 90
  // = 1756, * 60 = 105360. That gives 105360 / 3600 % 24 = 5 and 1756 % 60 = 16, so "05:16".
  int64_t target = (now / 60 + 90) * 60;  // about 90 min ahead, on a whole minute
  char at[16];
  std::snprintf(at, sizeof at, "%02d:%02d", static_cast<int>(target / 3600 % 24), static_cast<int>(target / 60 % 60));
  r = testing::Run(argv({"set", "--at", at}), e);
  ASSERT_EQ(r.status, 0) << r.err;
  // Between 89 and 90 minutes away, depending on how far into the current minute the set happens.
  EXPECT_TRUE(matches(r.out, R"(Pausing in (1 h 29 min|1 h 30 min)( \d+ s)? \(at )" + std::string(at) +
                                 R"(:00( tomorrow)?\)\.)"))
      << r.out;
  int64_t fireAt = statusJson()["fireAtUnix"].get<int64_t>();
  EXPECT_GE(fireAt, target);
  EXPECT_LE(fireAt, target + 2);
  // Status 2 is a usage error. Even with --replace, the refused "24:00" leaves the existing timer
  // in place, as checked just below.
  r = testing::Run(argv({"set", "--at", "24:00", "--replace"}), e);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "hushmerectl: --at \"24:00\": there is no 24:00 on the 24-hour clock; midnight is 00:00\n"
                   "Try 'hushmerectl set --help'.");
  EXPECT_EQ(statusJson()["fireAtUnix"].get<int64_t>(), fireAt);
}

// Names each instance after its route, for example Routes/CtlEndToEnd.SetStatusExtendCancel/dbus.
INSTANTIATE_TEST_SUITE_P(Routes, CtlEndToEnd, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& p) { return std::string(p.param.name); });

// The default transport finds the daemon's own default socket (the same
// environment rules), with the daemon's D-Bus front-end off.
TEST(CtlDefaults, FindsTheSocketAtTheDaemonsDefaultPath) {
  // The daemon runs with only its socket front-end on, and the client gets no socket setting of
  // its own.
  TempDir dir;
  PrivateBus bus;
  EnvChanges env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                    {"XDG_CONFIG_HOME", dir.File("config")},
                    {"SOCKET_CONTROLLER_PATH", std::nullopt}};
  // No socket path is given, so the daemon chooses its default under XDG_CONFIG_HOME.
  EnvChanges daemonEnv = testing::DaemonEnv(bus.Address(), dir);
  daemonEnv["ENABLE_DBUS_CONTROLLER"] = "0";
  auto daemon = testing::StartDaemon(daemonEnv);
  std::string expected = dir.File("config") + "/veltmoor/hushmere/hushmere.sock";
  ASSERT_TRUE(daemon->WaitForStderr("Socket controller listening path=" + expected)) << daemon->Stderr();

  // No --socket and no SOCKET_CONTROLLER_PATH: the client must derive the same default path.
  RunResult r = testing::Run({HUSHMERECTL_PATH, "set", "5"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(daemon->WaitForStderr("Timer created from socket")) << daemon->Stderr();
  r = testing::Run({HUSHMERECTL_PATH, "--dbus", "status"}, env);
  // The D-Bus front-end is off, so a --dbus status must fail.
  EXPECT_EQ(r.status, 1) << "D-Bus is off, so only the socket could have served the set";
}

// Every failure to reach the daemon names where it looked and what to do.
TEST(CtlDefaults, DaemonNotRunning) {
  TempDir dir;
  PrivateBus bus;
  // A path in the temporary directory where nothing listens.
  std::string missing = dir.File("nothing.sock");
  std::string defaultPath = dir.File("config") + "/veltmoor/hushmere/hushmere.sock";
  EnvChanges env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                    {"XDG_CONFIG_HOME", dir.File("config")},
                    {"SOCKET_CONTROLLER_PATH", std::nullopt}};
  EnvChanges noBus = env;
  // The bus address points to a path with no bus, and XDG_RUNTIME_DIR is removed, so no session
  // bus can be found.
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
    // Starts-with check on the whole not-running sentence, with the reason for each transport.
    EXPECT_EQ(r.err.rfind("hushmerectl: the hushmere daemon is not running (" + c.reason, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(kNotRunningHint), std::string::npos) << r.err;
  }
}

// Output nobody got is a failure: exit 1 and say so, whatever the command.
TEST(CtlDefaults, WriteErrorsFail) {
  TempDir dir;
  PrivateBus bus;
  std::string socket = dir.File("d.sock");
  auto daemon = testing::StartDaemon(testing::DaemonEnv(bus.Address(), dir, socket));
  ASSERT_TRUE(daemon->WaitForStderr("Socket controller listening")) << daemon->Stderr();
  const std::vector<std::string> cases[] = {
      {HUSHMERECTL_PATH, "--help"},
      {HUSHMERECTL_PATH, "--version"},
      {HUSHMERECTL_PATH, "help", "set"},
      {HUSHMERECTL_PATH, "--socket", socket, "status"},
      {HUSHMERECTL_PATH, "--socket", socket, "status", "--waybar", "--follow"},
      {HUSHMERECTL_PATH, "--socket", socket, "set", "5", "--replace"},
      {HUSHMERECTL_PATH, "--socket", socket, "cancel"},
      {testing::DaemonPath(), "--help"},
      {testing::DaemonPath(), "--version"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // "sh" becomes $0 and the program's arguments become "$@". exec replaces the shell, so the
    // exit status is the program's. Its stdout goes to /dev/full, where writes fail with "no space
    // left".
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = testing::Run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("write error: "), std::string::npos) << r.err;
    // Leaves out the first letter, so either capitalisation of "No space left on device" matches.
    EXPECT_NE(r.err.find("o space left on device"), std::string::npos) << r.err;
  }
  // The set above went through: only its report was lost.
  RunResult r = testing::Run({HUSHMERECTL_PATH, "--socket", socket, "status", "--short"});
  // Runs with normal stdout, after the set and cancel cases above.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "the cancel went through as well";
}

// Waiting for a daemon that never comes, a follower shows it offline in
// each form, and still notices that its reader has gone.
TEST(CtlDefaults, FollowWaitingForTheDaemonEndsWhenItsReaderGoes) {
  TempDir dir;
  // No bus and a socket path with nothing at it, so the daemon never comes.
  EnvChanges env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.File("no-bus")},
                    {"SOCKET_CONTROLLER_PATH", dir.File("none.sock")}};
  const struct {
    const char* form;
    const char* line;
  } cases[] = {
      {"--json", R"({"exists":false,"fireAtUnix":0,"createdAtUnix":0,"waitForTrackFinish":false,)"
                 R"("maxWaitSeconds":0,"phase":"offline"})"},
      {"--waybar", R"({"text":"⏾ off","tooltip":"The hushmere daemon is not running.","class":"offline",)"
                   R"("percentage":0})"},
      {"--short", ""},
      {"", "The hushmere daemon is not running."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    // head -n 1 takes the first (offline) line and closes the pipe, which must end the follower.
    // Run's 30 s limit catches one that keeps running.
    RunResult r = testing::Run(
        {"/bin/sh", "-c", std::string("'") + HUSHMERECTL_PATH + "' status " + c.form + " --follow --wait | head -n 1"},
        env, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.line);
    // stderr holds the not-running reason and the waiting notice.
    EXPECT_NE(r.err.find("hushmerectl: the hushmere daemon is not running ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; waiting for it"), std::string::npos) << r.err;
  }
}

// The daemon answers --help and --version without starting; any other
// argument is ignored.
TEST(DaemonArguments, HelpAndVersion) {
  TempDir dir;
  // No bus at all: a daemon that started would fail to connect.
  EnvChanges env = testing::DaemonEnv("unix:path=" + dir.File("no-bus"), dir, dir.File("s.sock"));
  // --version prints and exits 0 without touching the missing bus.
  RunResult r = testing::Run({testing::DaemonPath(), "--version"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("hushmere ") + HUSHMERE_VERSION);
  EXPECT_EQ(r.err, "");
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    // An unknown argument in front does not stop --help or -h from being answered.
    r = testing::Run({testing::DaemonPath(), "--unknown", help}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: hushmere [--help | --version]", 0), 0u) << r.out;
    for (const std::string& mention :
         {std::string("ENABLE_DBUS_CONTROLLER"), std::string("ENABLE_SOCKET_CONTROLLER"),
          std::string("SOCKET_CONTROLLER_PATH"), std::string("DBUS_SESSION_BUS_ADDRESS"), dir.File("s.sock"),
          std::string("SIGTERM, SIGINT, SIGQUIT and SIGABRT")}) {
      // The help text shows the socket path from the environment as well as the variable and
      // signal names.
      EXPECT_NE(r.out.find(mention), std::string::npos) << mention;
    }
  }
  // Without help or version the daemon starts, and fails on the missing bus with status 1.
  r = testing::Run({testing::DaemonPath(), "--unknown"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to connect to dbus"), std::string::npos) << r.err;
}

// A daemon run by root on an abstract socket (which has no file permissions
// to keep others out) closes other users' connections: the client says so.
TEST(CtlDefaults, RootDaemonRefusesAnotherUser) {
  // The test needs root to run the daemon and setpriv to drop the client to another user, so it is
  // skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as root and the client as another user";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir;
  PrivateBus bus;
  // The "@" prefix makes this the abstract socket named in the comment above. The process ID keeps
  // concurrent runs apart.
  std::string socket = "@hushmerectl-test-" + std::to_string(::getpid());
  auto daemon = testing::StartDaemon(testing::DaemonEnv(bus.Address(), dir, socket));
  ASSERT_TRUE(daemon->WaitForStderr("Socket controller listening")) << daemon->Stderr();
  for (const char* command : {"status", "watch"}) {
    SCOPED_TRACE(command);
    // setpriv runs the client under a different user and group ID with no supplementary groups.
    // HOME is the only variable passed.
    RunResult r = testing::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                HUSHMERECTL_PATH, "--socket", socket, command},
                               {{"HOME", "/"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hushmerectl: the daemon at " + socket +
                         " runs as root and refused this user (user ID 65534): it serves only its own user; start "
                         "your own daemon, or pick it with --socket PATH or --dbus")
        << r.err;
  }
  // The daemon logs each rejected connection with the user ID it refused.
  EXPECT_TRUE(daemon->WaitForStderr("Rejected socket connection uid=65534")) << daemon->Stderr();
}

TEST(CtlDefaults, UsageHelpAndVersion) {
  // None of these needs a daemon: status 2 for usage errors, 0 for help and version.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string outStart;
    std::string err;
  } cases[] = {
      {{"set", "0"}, 2, "",
       "hushmerectl: invalid duration \"0\": it must be greater than zero; use a number of minutes (30), units (45s, "
       "90m, 90min, 1h30m, 1h30, 1h30m15s) or a clock time (90:00, 1:30:00)\nTry 'hushmerectl set --help'."},
      {{"extend", "1x"}, 2, "",
       "hushmerectl: invalid duration \"1x\": it is not a duration; use a number of minutes (30), units (45s, "
       "90m, 90min, 1h30m, 1h30, 1h30m15s) or a clock time (90:00, 1:30:00)\nTry 'hushmerectl extend --help'."},
      {{"frobnicate"}, 2, "", "hushmerectl: unknown command 'frobnicate'\nTry 'hushmerectl --help'."},
      {{}, 2, "", "hushmerectl: no command given\nTry 'hushmerectl --help'."},
      {{"--help"}, 0, "Usage: hushmerectl [--socket PATH | --dbus] COMMAND", ""},
      {{"watch", "--help"}, 0, "Usage: hushmerectl watch [--json]", ""},
      {{"help", "set"}, 0, "Usage: hushmerectl set [DURATION | --at TIME]", ""},
      {{"--dbus", "set", "30", "--fade", "60"}, 2, "",
       "hushmerectl: set --fade needs the daemon's control socket; D-Bus has no such option (leave out --dbus)\n"
       "Try 'hushmerectl set --help'."},
      {{"--dbus", "reload"}, 2, "",
       "hushmerectl: reload needs the daemon's control socket; D-Bus has no such method (leave out --dbus)\n"
       "Try 'hushmerectl reload --help'."},
      {{"shorten", "--help"}, 0, "Usage: hushmerectl shorten DURATION", ""},
      {{"--version"}, 0, std::string("hushmerectl ") + HUSHMERE_VERSION, ""},
  };
  // No daemon and no bus: none of these may need one.
  EnvChanges env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  // Each row gets the same no-bus environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {HUSHMERECTL_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = testing::Run(argv, env);
    EXPECT_EQ(r.status, c.status);
    // Starts-with check. Rows with an empty outStart always pass it, so only their status and
    // stderr are tested.
    EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace hushmere::ctl
