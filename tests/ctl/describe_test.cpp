// What a person reads: status sentences, the status-bar form and watch lines.
#include "ctl/describe.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/scoped_env.h"
#include "wire/json.h"

namespace hushmere::ctl {
namespace {

// 2025-03-14 23:15:02 UTC.
constexpr int64_t kNow = 1741994102;

// Fixture for the tests whose expected strings carry clock times. Every such time below is kNow
// read in UTC, so the zone is pinned while the test runs and the host's own zone cannot shift
// them.
class DescribeTest : public ::testing::Test {
 protected:
  testing::ScopedTimeZone utc{"UTC"};
};

// Builds a record that exists, fires fireIn seconds after kNow and was made 60 s before it, with
// the members in this order: exists, fire time, creation time, track wait, wait bound. So
// timer(1781) fires at 23:44:43 and spans 1841 s from its creation, the span the bar's percentage
// is taken over.
dto::DBusTimerConfig timer(int64_t fireIn, bool wait = false, int64_t maxWait = 0) {
  return dto::DBusTimerConfig{true, kNow + fireIn, kNow - 60, wait, maxWait};
}

// On kNow's own day only the clock is shown, on the next day the clock with "tomorrow", and on any
// other day a full date, the day before included (there is no "yesterday"). kNow + 3600 crosses
// midnight and so gets "tomorrow"; two days on it gets the date.
TEST_F(DescribeTest, LocalTimeNamesTheDayWhenNotToday) {
  EXPECT_EQ(FormatLocalTime(kNow, kNow), "23:15:02");
  EXPECT_EQ(FormatLocalTime(kNow + 1781, kNow), "23:44:43");
  EXPECT_EQ(FormatLocalTime(kNow + 3600, kNow), "00:15:02 tomorrow");
  EXPECT_EQ(FormatLocalTime(kNow + 2 * int64_t{86400}, kNow), "2025-03-16 23:15:02");
  EXPECT_EQ(FormatLocalTime(kNow - 86400, kNow), "2025-03-13 23:15:02");
  // Across a month and a year end.
  EXPECT_EQ(FormatLocalTime(1767225599 + 1, 1767225599), "00:00:00 tomorrow");  // 2025-12-31 23:59:59 → 2026-01-01
}

// Each record is checked for its sentence and its short form. Durations name each unit that is not
// zero: 1781 s is 29 min 41 s and "29:41", 5400 s is 1 h 30 min and "1:30:00". Once the fire time
// has passed with a track wait, the latest pause is the fire time plus the bound. -10 + 300 puts
// it at kNow + 290, which is 23:19:52. With -400 + 300 the bound is already over, so the record
// reads as a plain due timer.
TEST_F(DescribeTest, StatusSentenceInEachForm) {
  const struct {
    const char* name;
    dto::DBusTimerConfig timer;
    const char* sentence;
    const char* shortForm;
  } cases[] = {
      {"none", {}, "No sleep timer is set.", ""},
      {"plain", timer(1781), "Pausing in 29 min 41 s (at 23:44:43).", "29:41"},
      {"track end bounded", timer(1781, true, 300),
       "Pausing in 29 min 41 s (at 23:44:43), then waiting for the track to end, at most 5 min.", "29:41"},
      {"track end unbounded", timer(5400, true),
       "Pausing in 1 h 30 min (at 00:45:02 tomorrow), then waiting for the track to end.", "1:30:00"},
      // The fire time has passed: the daemon waits for the track or pauses.
      {"waiting bounded", timer(-10, true, 300),
       "Pausing at the end of the current track, at the latest at 23:19:52.", "♪"},
      {"waiting unbounded", timer(-10, true), "Pausing at the end of the current track.", "♪"},
      {"waiting, due this second", timer(0, true, 60),
       "Pausing at the end of the current track, at the latest at 23:16:02.", "♪"},
      {"waiting past its bound", timer(-400, true, 300), "Pausing now.", "0:00"},
      {"due", timer(0), "Pausing now.", "0:00"},
      {"overdue", timer(-3), "Pausing now.", "0:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeTimer(c.timer, kNow), c.sentence);
    EXPECT_EQ(ShortStatus(c.timer, kNow), c.shortForm);
  }
}

// Every form for every phase, and for a daemon that is away (a follower
// waiting for it).
TEST_F(DescribeTest, StatusForms) {
  // The percentage is time elapsed over fire minus creation, truncated. Armed is 60 of 1840 s,
  // which is 3.26 and so 3; over an hour is 100 of 3800, so 2; a minute left is 60 of 120, so 50;
  // five seconds left is 60 of 65, so 92. The class turns from armed to soon by a minute left and
  // stays soon for a due pause; the track wait has its own class and 100.
  const struct {
    const char* name;
    std::optional<dto::DBusTimerConfig> timer;
    const char* phase;
    const char* waybar;
  } cases[] = {
      {"idle", dto::DBusTimerConfig{}, "idle",
       R"({"text":"","tooltip":"No sleep timer is set.","class":"idle","percentage":0})"},
      // Not the idle form: a bar can tell that no timer can be set now.
      {"offline", std::nullopt, "offline",
       R"({"text":"⏾ off","tooltip":"The hushmere daemon is not running.","class":"offline","percentage":0})"},
      // Set a minute ago, 29 min 40 s to go: 3 % elapsed.
      {"armed", timer(1780, false), "armed",
       R"({"text":"⏾ 29:40","tooltip":"Pausing in 29 min 40 s (at 23:44:42).","class":"armed","percentage":3})"},
      {"armed, over an hour", dto::DBusTimerConfig{true, kNow + 3700, kNow - 100, false, 0}, "armed",
       R"({"text":"⏾ 1:01:40","tooltip":"Pausing in 1 h 1 min 40 s (at 00:16:42 tomorrow).","class":"armed","percentage":2})"},
      {"a minute left", timer(60), "armed",
       R"({"text":"⏾ 1:00","tooltip":"Pausing in 1 min (at 23:16:02).","class":"soon","percentage":50})"},
      {"seconds left, track wait to come", timer(5, true, 300), "armed",
       R"({"text":"⏾ 0:05","tooltip":"Pausing in 5 s (at 23:15:07), then waiting for the track to end, at most 5 min.","class":"soon","percentage":92})"},
      {"track end", timer(-10, true, 300), "track-end",
       R"({"text":"⏾ ♪","tooltip":"Pausing at the end of the current track, at the latest at 23:19:52.","class":"track-end","percentage":100})"},
      {"pausing", timer(-1), "pausing",
       R"({"text":"⏾ 0:00","tooltip":"Pausing now.","class":"soon","percentage":100})"},
  };
  // Only the waybar form is compared whole. The JSON is checked for its closing phase and its
  // leading exists member, and the short and sentence forms against ShortStatus and DescribeTimer.
  // In the short form offline counts as an empty record; in the sentence it gets the not-running
  // text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatStatus(StatusForm::kWaybar, c.timer, kNow), c.waybar);
    std::string json = FormatStatus(StatusForm::kJson, c.timer, kNow);
    // The search includes the closing brace, so the phase must be the last member.
    EXPECT_NE(json.find(std::string(R"(,"phase":")") + c.phase + "\"}"), std::string::npos) << json;
    dto::DBusTimerConfig record = c.timer.value_or(dto::DBusTimerConfig{});
    // rfind from position 0 that finds the text at 0 means the JSON starts with the exists member.
    EXPECT_EQ(json.rfind(std::string(R"({"exists":)") + (record.Exists ? "true" : "false"), 0), 0u) << json;
    EXPECT_EQ(FormatStatus(StatusForm::kShort, c.timer, kNow), ShortStatus(record, kNow));
    EXPECT_EQ(FormatStatus(StatusForm::kSentence, c.timer, kNow),
              c.timer ? DescribeTimer(record, kNow) : "The hushmere daemon is not running.");
  }
  // Offline, --short stays empty as when idle: it hides a polybar or tmux module.
  EXPECT_EQ(FormatStatus(StatusForm::kShort, std::nullopt, kNow), "");
  // The record keeps the daemon's members and order, the phase last.
  EXPECT_EQ(FormatStatus(StatusForm::kJson, timer(1800, true, 120), kNow),
            R"({"exists":true,"fireAtUnix":1741995902,"createdAtUnix":1741994042,"waitForTrackFinish":true,)"
            R"("maxWaitSeconds":120,"phase":"armed"})");
}

// The socket's status: while the daemon waits for a track whose end it told,
// every form shows the time left; the idle text fills an idle bar.
TEST_F(DescribeTest, TrackTimeAndIdleText) {
  // Builds a detailed status in the socket's waiting phase for a timer that fired 30 s before
  // kNow. trackEndUnix is set only when an estimate is given, so nullopt stands for a daemon that
  // did not tell the track's end.
  auto waiting = [](std::optional<double> endIn, int64_t maxWait = 0) {
    TimerStatus s;
    s.timer = timer(-30, true, maxWait);
    s.detailed = true;
    s.phase = "waiting";
    if (endIn) s.trackEndUnix = static_cast<double>(kNow) + *endIn;
    return s;
  };
  // The time left is the earlier of the track end and the wait's bound, which is the fire time
  // plus maxWait. Bound first is kNow - 30 + 90 = kNow + 60, before the track end at +600, so it
  // shows "♪ 1:00" at 23:16:02. With a bound of 300 (+270) the track end at +20 comes first.
  // Fractions are dropped: 161.5 s is "2:41" at 23:17:43. A passed or NaN estimate shows 0:00 at
  // kNow. The idle text fills the idle short and bar text only, never offline.
  const struct {
    const char* name;
    std::optional<TimerStatus> status;
    StatusOptions options;
    const char* sentence;
    const char* shortForm;
    const char* waybarText;
    const char* waybarClass;
  } cases[] = {
      {"track end told", waiting(161.5), {}, "Pausing at the end of the current track in ♪ 2:41 (at 23:17:43).",
       "♪ 2:41", "⏾ ♪ 2:41", "track-end"},
      {"over an hour", waiting(3725), {}, "Pausing at the end of the current track in ♪ 1:02:05 (at 00:17:07 tomorrow).",
       "♪ 1:02:05", "⏾ ♪ 1:02:05", "track-end"},
      // The bound of the wait comes first: the pause comes then.
      {"bound first", waiting(600, 90), {}, "Pausing in ♪ 1:00 (at 23:16:02), when the wait for the track ends.",
       "♪ 1:00", "⏾ ♪ 1:00", "track-end"},
      {"bound after the track", waiting(20, 300), {}, "Pausing at the end of the current track in ♪ 0:20 (at 23:15:22).",
       "♪ 0:20", "⏾ ♪ 0:20", "track-end"},
      // The estimate has passed (the pause is under way).
      {"end passed", waiting(-2), {}, "Pausing at the end of the current track in ♪ 0:00 (at 23:15:02).", "♪ 0:00",
       "⏾ ♪ 0:00", "track-end"},
      {"end not told", waiting(std::nullopt), {}, "Pausing at the end of the current track.", "♪", "⏾ ♪",
       "track-end"},
      {"not a number", waiting(std::nan("")), {}, "Pausing at the end of the current track in ♪ 0:00 (at 23:15:02).",
       "♪ 0:00", "⏾ ♪ 0:00", "track-end"},
      {"idle text", StatusOfRecord({}), {"⏾"}, "No sleep timer is set.", "⏾", "⏾", "idle"},
      {"idle text, armed", StatusOfRecord(timer(90)), {"⏾"}, "Pausing in 1 min 30 s (at 23:16:32).", "1:30",
       "⏾ 1:30", "armed"},
      // Offline is not idle: its form stays.
      {"idle text, offline", std::nullopt, {"⏾"}, "The hushmere daemon is not running.", "", "⏾ off", "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All forms come from the same status, and the bar's tooltip must be the sentence itself.
    EXPECT_EQ(FormatStatusOf(StatusForm::kSentence, c.status, kNow, c.options), c.sentence);
    EXPECT_EQ(FormatStatusOf(StatusForm::kShort, c.status, kNow, c.options), c.shortForm);
    wire::Json waybar = wire::Json::parse(FormatStatusOf(StatusForm::kWaybar, c.status, kNow, c.options));
    EXPECT_EQ(waybar["text"], c.waybarText);
    EXPECT_EQ(waybar["tooltip"], c.sentence);
    EXPECT_EQ(waybar["class"], c.waybarClass);
  }
  // The JSON form reports the socket's waiting phase as track-end and puts trackEndUnix after it.
  // fireAtUnix is kNow - 30, from the helper.
  EXPECT_EQ(FormatStatusOf(StatusForm::kJson, waiting(161.5), kNow),
            R"({"exists":true,"fireAtUnix":1741994072,"createdAtUnix":1741994042,"waitForTrackFinish":true,)"
            R"("maxWaitSeconds":0,"phase":"track-end","trackEndUnix":1741994263.5})");
}

// The parser returns the status with an error beside it. A phase alone is enough for idle, which
// is marked detailed with no timer; a full record fills the timer and each extra choice. The loop
// below checks what is rejected: a non-object, a missing phase, an armed phase without every timer
// member, a number where a boolean goes, and a string for fade or trackEndUnix.
TEST(TimerStatusFromJson, ReadsTheSocketsStatus) {
  auto parse = [](const char* text) { return TimerStatusFromJson(wire::Json::parse(text)); };
  auto [idle, idleErr] = parse(R"({"phase":"idle"})");
  ASSERT_FALSE(idleErr) << idleErr.Message();
  EXPECT_TRUE(idle.detailed);
  EXPECT_FALSE(idle.timer.Exists);
  auto [s, err] = parse(
      R"({"phase":"waiting","fireAtUnix":100,"createdAtUnix":40,"waitForTrackFinish":true,"maxWaitSeconds":60,)"
      R"("tracks":2,"fade":30,"warn":60,"rearm":900,"rewind":10,"then":"suspend","trackEndUnix":161.25})");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s.timer, (dto::DBusTimerConfig{true, 100, 40, true, 60}));
  EXPECT_EQ(s.phase, "waiting");
  EXPECT_EQ(s.tracks, 2);
  EXPECT_EQ(s.fade, 30);
  EXPECT_EQ(s.warn, 60);
  EXPECT_EQ(s.rearm, 900);
  EXPECT_EQ(s.rewind, 10);
  EXPECT_EQ(s.then, "suspend");
  EXPECT_EQ(s.trackEndUnix, 161.25);
  for (const char* bad : {R"([])", R"({"fireAtUnix":1})", R"({"phase":"armed","fireAtUnix":1})",
                          R"({"phase":"armed","fireAtUnix":1,"createdAtUnix":0,"waitForTrackFinish":1,"maxWaitSeconds":0})",
                          R"({"phase":"armed","fireAtUnix":1,"createdAtUnix":0,"waitForTrackFinish":true,"maxWaitSeconds":0,"fade":"x"})",
                          R"({"phase":"waiting","fireAtUnix":1,"createdAtUnix":0,"waitForTrackFinish":true,"maxWaitSeconds":0,"trackEndUnix":"soon"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(parse(bad).err);
  }
}

// A record no daemon of ours sends must not break the arithmetic.
TEST_F(DescribeTest, ExtremeRecords) {
  // Covers the limits of int64 and a creation time after the fire time, where a plain difference
  // such as INT64_MAX minus INT64_MIN would overflow or a span would go negative. Each form must
  // still give text.
  for (const auto& t : {dto::DBusTimerConfig{true, INT64_MAX, INT64_MIN, true, INT64_MAX},
                        dto::DBusTimerConfig{true, INT64_MIN + 1, 0, true, INT64_MAX},
                        dto::DBusTimerConfig{true, kNow + 10, kNow + 20, false, 0}}) {
    for (auto form : {StatusForm::kSentence, StatusForm::kShort, StatusForm::kJson, StatusForm::kWaybar}) {
      // Fails only when the text is empty and the form is not the short one, which may be empty.
      EXPECT_FALSE(FormatStatus(form, t, kNow).empty() && form != StatusForm::kShort);
    }
  }
}

// Each watch line starts with the clock of the event's time. A set timer with details adds its
// fire time and its wait. An empty record, as when the timer went away, falls back to the bare
// line, and an unknown event name is shown as it came.
TEST_F(DescribeTest, WatchLines) {
  EXPECT_EQ(DescribeEvent("TimerConfigured", kNow), "23:15:02 timer set");
  EXPECT_EQ(DescribeEvent("TimerConfigured", kNow, timer(1800, true, 300)),
            "23:15:02 timer set — pausing at 23:45:02, then waiting for the track to end, at most 5 min");
  // The timer went away before its details were read.
  EXPECT_EQ(DescribeEvent("TimerConfigured", kNow, dto::DBusTimerConfig{}), "23:15:02 timer set");
  EXPECT_EQ(DescribeEvent("TimerFired", kNow), "23:15:02 timer fired — playing players paused");
  EXPECT_EQ(DescribeEvent("TimerRemoved", kNow), "23:15:02 timer removed");
  EXPECT_EQ(DescribeEvent("SomethingNew", kNow), "23:15:02 event SomethingNew");
}

}  // namespace
}  // namespace hushmere::ctl
