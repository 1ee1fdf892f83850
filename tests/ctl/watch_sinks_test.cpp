// What status --follow and watch print as events and time go by, on a clock
// of the test's own: when the follower wakes, and how watch tells a failed
// pause from a cancel while events may come out of order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ctl/event_reporter.h"
#include "ctl/status_follower.h"
#include "support/scoped_env.h"

namespace hushmere::ctl {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kT0 = 1741994102000;  // 2025-03-14 23:15:02.000 UTC
constexpr int64_t kT0Unix = kT0 / 1000;

dto::DBusTimerConfig armed(int64_t fireIn, bool wait = false, int64_t maxWait = 0, int64_t createdAgo = 0) {
  return dto::DBusTimerConfig{true, kT0Unix + fireIn, kT0Unix - createdAgo, wait, maxWait};
}

// The daemon's record as the sinks read it, their output, and the clock.
struct World {
  int64_t now = kT0;
  dto::DBusTimerConfig timer;
  bool fetchFails = false;
  bool printFails = false;
  std::vector<std::string> lines;

  FetchTimer Fetch() {
    return [this] {
      return base::Result<dto::DBusTimerConfig, Failure>{
          timer, fetchFails ? Failure::Broken("gone") : Failure{}};
    };
  }
  PrintLine Print() {
    return [this](const std::string& line) {
      if (printFails) return false;
      lines.push_back(line);
      return true;
    };
  }
  NowMillis Now() {
    return [this] { return now; };
  }
  // Moves the clock to t, waking the sink on the way as a watch loop does.
  void RunUntil(WatchSink& sink, int64_t t) {
    for (;;) {
      std::optional<milliseconds> wake = sink.NextWake();
      if (!wake || now + wake->count() > t) break;
      now += wake->count();
      sink.OnWake();
    }
    now = t;
  }
};

Event event(const std::string& name) { return Event{name, "{\"event\":\"" + name + "\"}"}; }

class SinkTest : public ::testing::Test {
 protected:
  testing::ScopedTimeZone utc_{"UTC0"};
  World world_;
};

TEST_F(SinkTest, FollowerWakesOnlyWhenWhatItShowsChanges) {
  const struct {
    const char* name;
    dto::DBusTimerConfig timer;
    int64_t nowOffsetMs;
    std::optional<int64_t> wakeInMs;
  } cases[] = {
      {"idle", dto::DBusTimerConfig{}, 0, std::nullopt},
      // Counting down: just after the next whole second.
      {"armed, on a second", armed(90), 0, 1020},
      {"armed, within a second", armed(90), 300, 720},
      {"armed, last second", armed(1), 999, 21},
      // Waiting for the track: only its bound changes anything.
      {"track end, bounded", armed(-10, true, 60), 0, 50 * 1000 + 20},
      {"track end, unbounded", armed(-10, true, 0), 0, std::nullopt},
      {"pausing", armed(-1), 0, std::nullopt},
      {"track end past its bound", armed(-100, true, 60), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.now = kT0 + c.nowOffsetMs;
    w.timer = c.timer;
    StatusFollower follower(StatusForm::kShort, w.Fetch(), w.Print(), w.Now());
    follower.OnReady();
    ASSERT_EQ(w.lines.size(), 1u);
    std::optional<milliseconds> wake = follower.NextWake();
    ASSERT_EQ(wake.has_value(), c.wakeInMs.has_value());
    if (wake) {
      EXPECT_EQ(wake->count(), *c.wakeInMs);
    }
  }
}

TEST_F(SinkTest, FollowerPrintsOnEveryEventAndOnTicksThatChangeTheLine) {
  world_.now = kT0 + 500;
  world_.timer = armed(3);
  StatusFollower follower(StatusForm::kShort, world_.Fetch(), world_.Print(), world_.Now());
  follower.OnReady();
  world_.RunUntil(follower, kT0 + 3500);
  EXPECT_EQ(world_.lines, (std::vector<std::string>{"0:03", "0:02", "0:01", "0:00"}));
  // Due: nothing more to tick for until the daemon says something.
  EXPECT_FALSE(follower.NextWake());
  // An event prints even when the line is the same.
  follower.OnEvent(event("TimerFired"));
  EXPECT_EQ(world_.lines.back(), "0:00");
  EXPECT_EQ(world_.lines.size(), 5u);
  world_.timer = {};
  follower.OnEvent(event("TimerRemoved"));
  EXPECT_EQ(world_.lines.back(), "");
  EXPECT_FALSE(follower.NextWake());

  // Offline once per outage, and not again until the daemon was back.
  follower.Offline();
  follower.Offline();
  EXPECT_EQ(world_.lines.size(), 7u);
  follower.OnReady();
  EXPECT_EQ(follower.ReadyCount(), 2);
  follower.Offline();
  EXPECT_EQ(world_.lines.size(), 9u);
}

// With the socket's status: the time left of the track counts down each
// second; the fire time brings no event, so the daemon is asked again once
// it has passed, until it says it waits (and then only on events).
TEST_F(SinkTest, FollowerCountsDownTheTrackAndAsksAgainAfterTheFireTime) {
  for (bool detailed : {true, false}) {
    SCOPED_TRACE(detailed ? "status" : "older daemon");
    World w;
    w.now = kT0 + 300;
    int fetches = 0;
    // Armed to fire at kT0 + 2 s; from kT0 + 2.6 s on the daemon waits for a
    // track that ends at kT0 + 5.5 s.
    FetchStatus fetch = [&]() -> base::Result<TimerStatus, Failure> {
      ++fetches;
      TimerStatus s = StatusOfRecord(armed(2, true));
      if (!detailed) return {s, {}};
      s.detailed = true;
      s.phase = "armed";
      if (w.now >= kT0 + 2600) {
        s.phase = "waiting";
        s.trackEndUnix = kT0Unix + 5.5;
      }
      return {s, {}};
    };
    StatusFollower follower(StatusForm::kShort, fetch, w.Print(), w.Now());
    follower.OnReady();
    w.RunUntil(follower, kT0 + 8000);
    if (detailed) {
      EXPECT_EQ(w.lines, (std::vector<std::string>{"0:02", "0:01", "♪", "♪ 0:03", "♪ 0:02", "♪ 0:01", "♪ 0:00"}));
      // Asked when ready, then every quarter second from 2.02 s until it
      // says it waits (at 2.77 s).
      EXPECT_EQ(fetches, 5);
      EXPECT_FALSE(follower.NextWake());
    } else {
      EXPECT_EQ(w.lines, (std::vector<std::string>{"0:02", "0:01", "♪"}));
      EXPECT_EQ(fetches, 1);
    }
  }
}

TEST_F(SinkTest, FollowerShowsTheIdleText) {
  FetchStatus fetch = [&]() -> base::Result<TimerStatus, Failure> { return {StatusOfRecord(world_.timer), {}}; };
  StatusFollower follower(StatusForm::kWaybar, fetch, world_.Print(), world_.Now(), StatusOptions{"⏾"});
  follower.OnReady();
  follower.Offline();
  ASSERT_EQ(world_.lines.size(), 2u);
  EXPECT_EQ(world_.lines[0], R"({"text":"⏾","tooltip":"No sleep timer is set.","class":"idle","percentage":0})");
  EXPECT_EQ(world_.lines[1],
            R"({"text":"⏾ off","tooltip":"The hushmere daemon is not running.","class":"offline","percentage":0})");
}

TEST_F(SinkTest, FollowerStopsWhenOutputFails) {
  world_.timer = armed(30);
  StatusFollower follower(StatusForm::kWaybar, world_.Fetch(), world_.Print(), world_.Now());
  world_.printFails = true;
  follower.OnReady();
  EXPECT_TRUE(follower.Done());
  EXPECT_FALSE(follower.NextWake());
}

TEST_F(SinkTest, FollowerKeepsItsLineWhenTheDaemonCannotBeRead) {
  world_.timer = armed(30);
  StatusFollower follower(StatusForm::kShort, world_.Fetch(), world_.Print(), world_.Now());
  follower.OnReady();
  world_.fetchFails = true;
  follower.OnEvent(event("TimerRemoved"));
  EXPECT_EQ(world_.lines, std::vector<std::string>{"0:30"});
  EXPECT_FALSE(follower.Done());
}

// One step of a watch: at a time, the daemon's record changes (when given)
// and an event arrives ("ready", "finish" for the watch's end).
struct Step {
  int64_t atMs;  // from kT0
  const char* what;
  std::optional<dto::DBusTimerConfig> daemon = std::nullopt;
};

std::vector<std::string> runWatch(bool json, const std::vector<Step>& steps) {
  World w;
  w.timer = {};
  int readies = 0;
  EventReporter reporter(json, w.Fetch(), w.Print(), [&] { ++readies; }, w.Now());
  for (const Step& s : steps) {
    w.RunUntil(reporter, kT0 + s.atMs);
    if (s.daemon) w.timer = *s.daemon;
    std::string what = s.what;
    if (what == "ready") {
      reporter.OnReady();
    } else if (what == "finish") {
      reporter.Finish();
    } else if (what != "") {
      reporter.OnEvent(event(what));
    }
  }
  EXPECT_EQ(readies, 1);
  return w.lines;
}

TEST_F(SinkTest, WatchTellsAFailedPauseFromACancel) {
  const dto::DBusTimerConfig none{};
  const dto::DBusTimerConfig in2s = armed(2);
  const std::string set = "23:15:02 timer set — pausing at 23:15:04";
  const std::string fired = "23:15:04 timer fired — playing players paused";
  const std::string removed = "23:15:04 timer removed";
  const std::string failed = "23:15:04 pause failed (see the daemon's log)";
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  } cases[] = {
      {"fired, then removed",
       {{0, "ready"}, {0, "TimerConfigured", in2s}, {2001, "TimerFired"}, {2002, "TimerRemoved", none}, {9000, ""}},
       {set, fired, removed}},
      {"removed before fired: put in order",
       {{0, "ready"}, {0, "TimerConfigured", in2s}, {2002, "TimerRemoved", none}, {2300, "TimerFired"}},
       {set, fired, removed}},
      {"removed at the due time without fired",
       {{0, "ready"}, {0, "TimerConfigured", in2s}, {2004, "TimerRemoved", none}, {9000, ""}},
       {set, failed}},
      {"a late fired after the wait is still shown",
       {{0, "ready"}, {0, "TimerConfigured", in2s}, {2004, "TimerRemoved", none}, {3100, "TimerFired"}},
       {set, failed, "23:15:05 timer fired — playing players paused"}},
      // Seen set late (a busy machine): the end of the fire second still
      // bounds the due time.
      {"seen set late, removed after its fire second",
       {{0, "ready"}, {900, "TimerConfigured", in2s}, {3001, "TimerRemoved", none}, {9000, ""}},
       {"23:15:02 timer set — pausing at 23:15:04", "23:15:05 pause failed (see the daemon's log)"}},
      {"cancelled long before",
       {{0, "ready"}, {0, "TimerConfigured", in2s}, {500, "TimerRemoved", none}},
       {set, "23:15:02 timer removed"}},
      {"cancelled just before the due time",
       {{0, "ready"}, {0, "TimerConfigured", in2s}, {1700, "TimerRemoved", none}, {9000, ""}},
       {set, "23:15:03 timer removed"}},
      // Nothing playing ends a track-end timer without fired: no failure.
      {"track wait, removed after the due time",
       {{0, "ready"}, {0, "TimerConfigured", armed(2, true)}, {2004, "TimerRemoved", none}},
       {"23:15:02 timer set — pausing at 23:15:04, then waiting for the track to end", removed}},
      // Set before the watch began: it may fire as late as the end of its
      // fire second.
      {"set before the watch, removed within its fire second",
       {{0, "ready", in2s}, {2500, "TimerRemoved", none}, {9000, ""}},
       {removed}},
      {"set before the watch, removed after its fire second",
       {{0, "ready", in2s}, {3010, "TimerRemoved", none}, {9000, ""}},
       {"23:15:05 pause failed (see the daemon's log)"}},
      // extend's cancel and create, their events overtaking each other: the
      // new timer stays known.
      {"extend reordered, then the new timer fails",
       {{0, "ready", in2s},
        {1000, "TimerConfigured", dto::DBusTimerConfig{true, kT0Unix + 6, kT0Unix + 1, false, 0}},
        {1001, "TimerRemoved"},
        {6003, "TimerRemoved", none},
        {9000, ""}},
       {"23:15:03 timer set — pausing at 23:15:08", "23:15:03 timer removed",
        "23:15:08 pause failed (see the daemon's log)"}},
      {"the watch ends while a removal is held back",
       {{0, "ready"}, {0, "TimerConfigured", in2s}, {2004, "TimerRemoved", none}, {2100, "finish"}},
       {set, failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runWatch(false, c.steps), c.lines);
  }
}

TEST_F(SinkTest, WatchJsonNamesTheFailedPause) {
  std::vector<std::string> lines = runWatch(
      true, {{0, "ready"}, {0, "TimerConfigured", armed(2)}, {2004, "TimerRemoved", dto::DBusTimerConfig{}},
             {9000, ""}});
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"TimerConfigured"})", R"({"event":"PauseFailed"})"}));
  lines = runWatch(true, {{0, "ready"},
                          {0, "TimerConfigured", armed(2)},
                          {2004, "TimerRemoved", dto::DBusTimerConfig{}},
                          {2100, "TimerFired"}});
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"TimerConfigured"})", R"({"event":"TimerFired"})",
                                             R"({"event":"TimerRemoved"})"}));
}

}  // namespace
}  // namespace hushmere::ctl
