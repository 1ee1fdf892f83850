// What a person reads: status sentences, the status-bar form and watch lines.
#include "ctl/describe.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace hushmere::ctl {
namespace {

// 2025-03-14 23:15:02 UTC.
constexpr int64_t kNow = 1741994102;

class DescribeTest : public ::testing::Test {
 protected:
  testing::ScopedTimeZone utc{"UTC"};
};

dto::DBusTimerConfig timer(int64_t fireIn, bool wait = false, int64_t maxWait = 0) {
  return dto::DBusTimerConfig{true, kNow + fireIn, kNow - 60, wait, maxWait};
}

TEST_F(DescribeTest, LocalTimeNamesTheDayWhenNotToday) {
  EXPECT_EQ(FormatLocalTime(kNow, kNow), "23:15:02");
  EXPECT_EQ(FormatLocalTime(kNow + 1781, kNow), "23:44:43");
  EXPECT_EQ(FormatLocalTime(kNow + 3600, kNow), "00:15:02 tomorrow");
  EXPECT_EQ(FormatLocalTime(kNow + 2 * 86400, kNow), "2025-03-16 23:15:02");
  EXPECT_EQ(FormatLocalTime(kNow - 86400, kNow), "2025-03-13 23:15:02");
  // Across a month and a year end.
  EXPECT_EQ(FormatLocalTime(1767225599 + 1, 1767225599), "00:00:00 tomorrow");  // 2025-12-31 23:59:59 → 2026-01-01
}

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
       "Waiting for the track to end before pausing, at most until 23:19:52.", "0:00"},
      {"waiting unbounded", timer(-10, true), "Waiting for the track to end before pausing.", "0:00"},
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
