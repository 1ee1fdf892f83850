// hushmerectl against a fake control socket: which lines each command line
// sends (arm and its choices, status with its fallback to get, reload), and
// what it prints from the answers.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fake_socket_daemon.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace hushmere::ctl {
namespace {

using Args = std::vector<std::string>;
using testing::RunResult;
using testing::TempDir;

// Wall-clock seconds with their fraction, on the same clock as the Unix times the fake daemon
// reports.
double nowSeconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The UTC clock time an hour from now, "HH:MM" (the test runs hushmerectl
// with TZ=UTC0).
std::string inAnHour() {
  // For example, run at 12:00:40 UTC it returns "13:00", 3560 s ahead, which is why the "at" case
  // expects an arm of about 3600 seconds.
  time_t t = ::time(nullptr) + 3600;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

// Refusals in the daemon's JSON form; WORD in kUnknown is replaced by the request's first word, so
// a reload line yields unknown command "reload".
const std::string kInvalidSettings =
    R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.InvalidSettings",)"
    R"("message":"/home/u/.config/hushmere/settings.ini:4: key fade: \"x\" is not a duration"}})";
const std::string kUnknown = R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.UnknownCommand",)"
                             R"("message":"unknown command \"WORD\""}})";

// The daemon the fake plays: one timer, as create/arm/cancel leave it.
struct Daemon {
  bool knowsStatus = true;  // false: an older daemon, UnknownCommand for status, arm, reload
  bool exists = false;
  // Seconds from each answer to the timer's fireAtUnix; a negative value means that time has
  // already passed, as in the waiting case.
  int64_t fireIn = 600;  // the timer's, from when the daemon answers
  bool wait = false;
  int64_t maxWait = 0;
  // choices is pasted verbatim into status answers and is never updated from arm lines, so status
  // shows what the case set up.
  std::string choices = R"("tracks":1,"fade":0,"warn":0,"rearm":0,"rewind":0,"then":"none")";
  std::optional<double> trackEndIn;  // set: the daemon fired and waits, the track ends this far from now
  std::string reload = R"({"ok":true})";
  int64_t defaultSeconds = 1800;  // arm without seconds

  // Answers one request line by its first word. Each run works on its own copy of the case's
  // Daemon, changed only by that run's lines, so an arm after a cancel in the same run finds no
  // timer.
  std::string answer(const std::string& line) {
    std::string word = line.substr(0, line.find(' '));
    auto unknown = [&] { return std::regex_replace(kUnknown, std::regex("WORD"), word); };
    auto ok = std::string(R"({"ok":true})");
    double now = nowSeconds();
    auto fireAt = [&] { return std::to_string(static_cast<int64_t>(now) + fireIn); };
    // The fields that get and status share; createdAtUnix is always one minute before the answer.
    std::string record = R"("fireAtUnix":)" + fireAt() + R"(,"createdAtUnix":)" +
                         std::to_string(static_cast<int64_t>(now) - 60) + R"(,"waitForTrackFinish":)" +
                         (wait ? "true" : "false") + R"(,"maxWaitSeconds":)" + std::to_string(maxWait);
    if (word == "get") {
      if (!exists)
        return R"({"ok":true,"result":{"exists":false,"fireAtUnix":0,"createdAtUnix":0,)"
               R"("waitForTrackFinish":false,"maxWaitSeconds":0}})";
      return R"({"ok":true,"result":{"exists":true,)" + record + "}}";
    }
    if (word == "has") return std::string(R"({"ok":true,"result":)") + (exists ? "true" : "false") + "}";
    if (word == "status") {
      if (!knowsStatus) return unknown();
      if (!exists) return R"({"ok":true,"result":{"phase":"idle"}})";
      std::string phase = trackEndIn ? "waiting" : "armed";
      // trackEndUnix is written as a fractional number, for example now plus 161.5, which the json
      // case checks for.
      std::string end = trackEndIn ? R"(,"trackEndUnix":)" + std::to_string(now + *trackEndIn) : "";
      return R"({"ok":true,"result":{"phase":")" + phase + "\"," + record + "," + choices + end + "}}";
    }
    if (word == "cancel") {
      if (!exists) return R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.TimerNotFound"}})";
      exists = false;
      return ok;
    }
    // create stays known to an older daemon; only arm is refused.
    if (word == "create" || word == "arm") {
      if (word == "arm" && !knowsStatus) return unknown();
      if (exists) return R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.TimerAlreadyExists"}})";
      std::smatch m;
      // The first number after the word sets fireIn; with none, as in "arm fade=30", the default
      // of 1800 s applies.
      fireIn = std::regex_search(line, m, std::regex("^[a-z]+ ([0-9]+)")) ? std::stoll(m[1]) : defaultSeconds;
      // The timer waits for a track when the line asks track_end=true, gives any tracks= count, or
      // is an old create with true as its second field, as in "create 1800 true 120".
      wait = line.find("track_end=true") != std::string::npos || line.find("tracks=") != std::string::npos ||
             line.find("create " + std::to_string(fireIn) + " true") == 0;
      exists = true;
      // A new timer is armed rather than waiting, so status reports armed again.
      trackEndIn.reset();
      return ok;
    }
    if (word == "reload") return knowsStatus ? reload : unknown();
    return unknown();
  }
};

class AgainstFakeSocket : public ::testing::Test {
 protected:
  // Runs hushmerectl --socket at the fake; lines: what the fake received.
  RunResult run(Daemon daemon, const Args& args, std::vector<std::string>* lines) {
    FakeSocketDaemon fake(path_, [&](const std::string& line) { return daemon.answer(line); });
    EXPECT_TRUE(fake.Ok());
    Args argv = {HUSHMERECTL_PATH, "--socket", path_};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = testing::Run(argv, {{"TZ", "UTC0"}});
    *lines = fake.Lines();
    return r;
  }

  TempDir dir_;
  // path_ can be initialised from dir_ because dir_ is declared first.
  std::string path_ = dir_.File("fake.sock");
};

// Each line as sent matches its pattern, in order.
::testing::AssertionResult linesMatch(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  // The counts must agree, and each line must fully match its pattern in order; on failure, every
  // sent line is listed.
  bool ok = lines.size() == want.size();
  for (size_t i = 0; ok && i < lines.size(); ++i) ok = std::regex_match(lines[i], std::regex(want[i]));
  if (ok) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "sent:";
  for (const auto& l : lines) failure << "\n  " << l;
  return failure;
}

TEST_F(AgainstFakeSocket, WhatEachSetSends) {
  Daemon none;
  Daemon old = none;
  old.knowsStatus = false;
  // A timer 300 s away that waits at most 120 s for its track and has its own choices, so extend 5
  // must re-arm at about 600 s (59x allows for passing seconds) carrying every choice, and shorten
  // 1 at about 240 s.
  Daemon set = none;
  set.exists = true;
  set.fireIn = 300;
  set.wait = true;
  set.maxWait = 120;
  set.choices = R"("tracks":2,"fade":60,"warn":0,"rearm":0,"rewind":30,"then":"suspend")";
  Daemon oldSet = set;
  oldSet.knowsStatus = false;
  // Matches "Pausing in N min[ M s] (at HH:MM:SS[ tomorrow])", the opening of every successful
  // arm.
  const std::string kIn = R"(Pausing in \d+ min( \d+ s)? \(at \d\d:\d\d:\d\d( tomorrow)?\))";
  // The set amount is in minutes ("30" becomes 1800, "10" becomes 600), while option values such
  // as "2m", "1:30" and "1h" become 120, 90 and 3600 seconds; plain options keep the old create
  // line, new ones use arm, and --replace or extend read the timer with status first, falling back
  // to get on an older daemon.
  const struct {
    const char* name;
    Daemon daemon;
    Args args;
    std::vector<std::string> lines;  // patterns
    int status;
    std::string out;  // pattern
  } cases[] = {
      // Without a new option, what was always sent.
      {"plain", none, {"set", "30"}, {"create 1800 false 0"}, 0, kIn + R"(\.)"},
      {"plain with a track wait",
       none,
       {"set", "30", "--track-end", "--max-wait", "2m"},
       {"create 1800 true 120"},
       0,
       kIn + R"(, then waiting for the track to end, at most 2 min\.)"},
      {"plain replace", set, {"set", "30", "--replace"}, {"get", "cancel", "create 1800 false 0"}, 0, kIn + R"(\.)"},
      // The daemon's default: the answer says how long it chose.
      {"default", none, {"set"}, {"arm", "status"}, 0, R"(Pausing in 30 min \(at .*\)\.)"},
      {"every choice",
       none,
       {"set", "30", "--fade", "60", "--no-warn", "--tracks", "2", "--then", "suspend", "--rewind", "30"},
       {"arm 1800 tracks=2 fade=60 warn=0 rewind=30 then=suspend"},
       0,
       kIn + R"(, then waiting for the track to end\.)"},
      {"forms of S",
       none,
       {"set", "10", "--warn", "2m", "--rearm=1:30", "--no-fade"},
       {"arm 600 fade=0 warn=120 rearm=90"},
       0,
       kIn + R"(\.)"},
      {"track wait with a choice",
       none,
       {"set", "10", "--track-end", "--max-wait", "5m", "--rewind", "0"},
       {"arm 600 track_end=true max_wait=300 rewind=0"},
       0,
       kIn + ".*"},
      {"tracks bounded",
       none,
       {"set", "10", "--tracks", "3", "--max-wait", "1h"},
       {"arm 600 max_wait=3600 tracks=3"},
       0,
       kIn + R"(, then waiting for the track to end, at most 1 h\.)"},
      {"at", none, {"set", "--at", inAnHour(), "--then", "lock"}, {R"(arm 3[2-6]\d\d then=lock)"}, 0, kIn + R"(\.)"},
      // --replace asks first, with status so that a failure puts the old
      // timer back with its choices.
      {"replace nothing", none, {"set", "--replace"}, {"status", "arm", "status"}, 0, "Pausing in 30 min.*"},
      {"replace",
       set,
       {"set", "20", "--fade", "30", "--replace"},
       {"status", "cancel", "arm 1200 fade=30"},
       0,
       kIn + R"(\.)"},
      {"already set", set, {"set", "--fade", "30"}, {"arm fade=30"}, 1, ""},
      // An older daemon: arm is refused, and nothing else is tried.
      {"older daemon", old, {"set", "30", "--fade", "60"}, {"arm 1800 fade=60"}, 1, ""},
      // extend keeps every choice the daemon told.
      {"extend",
       set,
       {"extend", "5"},
       {"status", "cancel",
        R"(arm (59\d|600) track_end=true max_wait=120 tracks=2 fade=60 warn=0 rearm=0 rewind=30 then=suspend)"},
       0,
       kIn + ".*"},
      {"shorten, older daemon",
       oldSet,
       {"shorten", "1"},
       {"status", "get", "cancel", R"(create (23\d|240) true 120)"},
       0,
       kIn + ".*"},
  };
  // Each case gets a fresh fake and a fresh process, and SCOPED_TRACE names the case in any
  // failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    RunResult r = run(c.daemon, c.args, &lines);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(linesMatch(lines, c.lines));
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
  }
}

// Every refusal exits 1 with stdout empty and stderr equal to the expected text.
TEST_F(AgainstFakeSocket, RefusalsSayWhy) {
  Daemon none;
  Daemon old = none;
  old.knowsStatus = false;
  Daemon badFile = none;
  // reload answers with the InvalidSettings refusal, whose message hushmerectl passes on after its
  // own lead-in.
  badFile.reload = kInvalidSettings;
  Daemon set = none;
  set.exists = true;
  const struct {
    const char* name;
    Daemon daemon;
    Args args;
    std::vector<std::string> lines;
    std::string err;
  } cases[] = {
      {"settings refused",
       badFile,
       {"reload"},
       {"reload"},
       "hushmerectl: the daemon refused its settings file: /home/u/.config/hushmere/settings.ini:4: key fade: \"x\" "
       "is not a duration"},
      {"reload, older daemon",
       old,
       {"reload"},
       {"reload"},
       "hushmerectl: the daemon does not know this request; it is older than this hushmerectl (unknown command "
       "\"reload\")"},
      {"arm, older daemon",
       old,
       {"set"},
       {"arm"},
       "hushmerectl: the daemon does not know this request; it is older than this hushmerectl (unknown command "
       "\"arm\")"},
      {"already set",
       set,
       {"set", "--no-warn"},
       {"arm warn=0"},
       "hushmerectl: a sleep timer is already set; cancel it first (hushmerectl cancel) or move it with hushmerectl "
       "extend DURATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    RunResult r = run(c.daemon, c.args, &lines);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(linesMatch(lines, c.lines));
  }
  // The same reload against a daemon that accepts it, as the successful counterpart.
  std::vector<std::string> lines;
  RunResult r = run(none, {"reload"}, &lines);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Settings reloaded.");
  EXPECT_TRUE(linesMatch(lines, {"reload"}));
}

TEST_F(AgainstFakeSocket, StatusShowsTheTrackTimeAndFallsBackToGet) {
  Daemon idle;
  Daemon oldIdle = idle;
  oldIdle.knowsStatus = false;
  // The timer fired 30 s ago and the track ends 161.5 s after the answer; that is 2 min 41.5 s, so
  // an immediate print reads 2:41 or 2:42 and a delayed one reads lower.
  Daemon waiting = idle;
  waiting.exists = true;
  waiting.fireIn = -30;
  waiting.wait = true;
  waiting.trackEndIn = 161.5;
  // get carries no track end time, so against an older daemon the short form shows only the ♪
  // mark.
  Daemon oldWaiting = waiting;
  oldWaiting.knowsStatus = false;
  // A loaded machine may take a second or two between answer and output.
  const std::string kLeft = R"(♪ 2:(39|4[0-2]))";
  // Waiting shows as class track-end at percentage 100 in the waybar form and as phase track-end
  // in JSON; idle shows percentage 0, with --idle-text as its text or else an empty text.
  const struct {
    const char* name;
    Daemon daemon;
    Args args;
    std::vector<std::string> lines;
    std::string out;  // pattern
  } cases[] = {
      {"waiting",
       waiting,
       {"status"},
       {"status"},
       "Pausing at the end of the current track in " + kLeft + R"( \(at \d\d:\d\d:\d\d\)\.)"},
      {"waiting, short", waiting, {"status", "--short"}, {"status"}, kLeft},
      {"waiting, waybar",
       waiting,
       {"status", "--waybar"},
       {"status"},
       R"(\{"text":"⏾ )" + kLeft + R"(","tooltip":"Pausing at the end of the current track in )" + kLeft +
           R"( \(at \d\d:\d\d:\d\d\)\.","class":"track-end","percentage":100\})"},
      {"waiting, json",
       waiting,
       {"status", "--json"},
       {"status"},
       R"(\{"exists":true,.*,"phase":"track-end","trackEndUnix":\d+\.\d+\})"},
      // An older daemon: get, and the track wait without its time.
      {"waiting, older daemon", oldWaiting, {"status", "--short"}, {"status", "get"}, "♪"},
      {"idle text",
       idle,
       {"status", "--waybar", "--idle-text", "⏾"},
       {"status"},
       R"(\{"text":"⏾","tooltip":"No sleep timer is set\.","class":"idle","percentage":0\})"},
      {"idle text, older daemon", oldIdle, {"status", "--short", "--idle-text=--:--"}, {"status", "get"}, "--:--"},
      {"idle without idle text",
       idle,
       {"status", "--waybar"},
       {"status"},
       R"(\{"text":"","tooltip":"No sleep timer is set\.","class":"idle","percentage":0\})"},
  };
  // Every status form succeeds; only the lines sent and the printed text differ from case to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    RunResult r = run(c.daemon, c.args, &lines);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(linesMatch(lines, c.lines));
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
  }
}

}  // namespace
}  // namespace hushmere::ctl
