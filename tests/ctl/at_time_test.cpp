// set --at: the next occurrence of a local time, around midnight and across
// daylight-saving changes, with the zone set in the test (POSIX TZ rules, so
// no time zone database is needed).
#include "ctl/at_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include "support/scoped_env.h"

namespace hushmere::ctl {
namespace {

// UTC has no daylight rule, so every day has 86400 seconds and the rows in this zone test only the
// wrap at midnight, the year end and the month end.
constexpr const char* kUtc = "UTC0";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";  // 2025: Mar 30 02:00→03:00, Oct 26 03:00→02:00
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";     // 2025: Mar 9 02:00→03:00, Nov 2 02:00→01:00

// A wall-clock reading with month and day counted from 1, as written; unixOf turns it into an
// instant in whatever zone is set when it is called.
struct Local {
  int year, month, day, hour, minute, second;
};

// The instant the local clock of the current zone shows t (not ambiguous).
int64_t unixOf(Local t) {
  // Brace initialisation zeroes every field not set below, so mktime sees no leftover values.
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // -1 lets mktime decide from the zone's rules whether daylight saving time applies; a fixed 0
  // would read a summer reading such as Berlin 2025-10-25 23:00 as winter time and give an instant
  // one hour off.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// Each row gives the clock reading of now, the --at text and the exact seconds expected; the DST
// rows count elapsed seconds, not the move of the wall clock. Berlin, Mar 29: from 23:00 CET to
// 03:30 CEST the clock moves 4 h 30 min but only 3 h 30 min (12600 s) pass; Oct 25: 23:00 to 03:30
// is 5 h 30 min, 19800 s.
TEST(SecondsUntilLocalTime, NextOccurrence) {
  const struct {
    const char* name;
    const char* tz;
    Local now;
    const char* at;
    int64_t seconds;
  } cases[] = {
      {"later today", kUtc, {2025, 3, 14, 22, 0, 0}, "23:30", 5400},
      {"with seconds", kUtc, {2025, 3, 14, 23, 50, 0}, "23:50:01", 1},
      {"one digit hour", kUtc, {2025, 3, 14, 8, 0, 0}, "9:15", 4500},
      {"after midnight", kUtc, {2025, 3, 14, 23, 50, 0}, "00:10", 1200},
      {"after midnight, one digit", kUtc, {2025, 3, 14, 23, 50, 0}, "0:10", 1200},
      {"midnight itself", kUtc, {2025, 3, 14, 23, 50, 0}, "00:00", 600},
      {"across the year end", kUtc, {2025, 12, 31, 23, 30, 0}, "0:30", 3600},
      {"across a month end", kUtc, {2025, 2, 28, 23, 0, 0}, "01:00", 7200},
      {"tonight, planned in the morning", kUtc, {2025, 3, 14, 10, 0, 0}, "23:30", 48600},
      {"tomorrow, at the limit", kUtc, {2025, 3, 14, 10, 0, 0}, "06:00", 20 * 3600},
      {"12:30 when noon is next", kUtc, {2025, 3, 14, 3, 0, 0}, "12:30", 34200},
      // Daylight saving time begins tonight: the night is an hour shorter.
      {"Berlin: after the skipped hour", kBerlin, {2025, 3, 29, 23, 0, 0}, "03:30", 12600},
      {"Berlin: before the skipped hour", kBerlin, {2025, 3, 29, 23, 0, 0}, "01:30", 9000},
      // It ends tonight: an hour longer.
      {"Berlin: after the repeated hour", kBerlin, {2025, 10, 25, 23, 0, 0}, "03:30", 19800},
      {"Berlin: before the repeated hour", kBerlin, {2025, 10, 25, 23, 0, 0}, "01:59", 10740},
      {"New York: after the skipped hour", kNewYork, {2025, 3, 8, 23, 0, 0}, "03:00", 10800},
      {"New York: a day without a change", kNewYork, {2025, 7, 1, 22, 0, 0}, "1:00", 10800},
  };
  for (const auto& c : cases) {
    // The row's name is attached to every failure inside this iteration, since the loop alone
    // would not say which row failed.
    SCOPED_TRACE(c.name);
    // The zone is set before unixOf runs below, so the row's now is read as local time in that
    // zone; it stays set until the iteration ends.
    testing::ScopedTimeZone tz(c.tz);
    // now is passed in rather than read from the clock, which keeps every expected answer fixed.
    auto [seconds, err] = SecondsUntilLocalTime(c.at, unixOf(c.now));
    // ASSERT returns from the whole test body on an error, so seconds is compared only for an
    // accepted time.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(seconds, c.seconds);
  }
}

// Every refusal must begin with --at "TIME": and contain the row's why text; the rows cover times
// just passed or at this second, 12:15 read as noon at 23:50, out-of-range fields, the 12-hour
// clock, malformed text, and local times a DST change skips or repeats, both tonight and later the
// same night.
TEST(SecondsUntilLocalTime, Refused) {
  const struct {
    const char* name;
    const char* tz;
    Local now;
    const char* at;
    const char* why;
  } cases[] = {
      {"just passed", kUtc, {2025, 3, 14, 23, 50, 0}, "23:45",
       "that time has just passed; the next 23:45 is 23 h 55 min from now. If you mean it, give the duration: "
       "hushmerectl set 23h55m"},
      {"this very second", kUtc, {2025, 3, 14, 23, 50, 0}, "23:50", "hushmerectl set 24h"},
      {"a second ago", kUtc, {2025, 3, 14, 23, 50, 0}, "23:49:59", "hushmerectl set 23h59m59s"},
      {"noon for half past midnight", kUtc, {2025, 3, 14, 23, 50, 0}, "12:15",
       "12:15 is after noon, 12 h 25 min from now; for after midnight write 00:15"},
      {"24:00", kUtc, {2025, 3, 14, 22, 0, 0}, "24:00", "there is no 24:00 on the 24-hour clock; midnight is 00:00"},
      {"24:30", kUtc, {2025, 3, 14, 22, 0, 0}, "24:30", "midnight is 00:00"},
      {"25:00", kUtc, {2025, 3, 14, 22, 0, 0}, "25:00", "hours go from 00 to 23"},
      {"12-hour clock", kUtc, {2025, 3, 14, 22, 0, 0}, "11:30pm", "use the 24-hour clock"},
      {"12-hour clock, capitals", kUtc, {2025, 3, 14, 22, 0, 0}, "11PM", "use the 24-hour clock"},
      {"minutes out of range", kUtc, {2025, 3, 14, 22, 0, 0}, "23:60", "minutes and seconds go from 00 to 59"},
      {"seconds out of range", kUtc, {2025, 3, 14, 22, 0, 0}, "23:30:75", "minutes and seconds go from 00 to 59"},
      {"one digit minutes", kUtc, {2025, 3, 14, 22, 0, 0}, "23:5", "HH:MM or HH:MM:SS"},
      {"hour alone", kUtc, {2025, 3, 14, 22, 0, 0}, "23", "HH:MM or HH:MM:SS"},
      {"four fields", kUtc, {2025, 3, 14, 22, 0, 0}, "1:02:03:04", "HH:MM or HH:MM:SS"},
      {"a sign", kUtc, {2025, 3, 14, 22, 0, 0}, "+1:00", "HH:MM or HH:MM:SS"},
      {"spaces", kUtc, {2025, 3, 14, 22, 0, 0}, " 1:00", "HH:MM or HH:MM:SS"},
      {"empty", kUtc, {2025, 3, 14, 22, 0, 0}, "", "HH:MM or HH:MM:SS"},
      {"Berlin: skipped", kBerlin, {2025, 3, 29, 23, 0, 0}, "02:30",
       "the clocks skip that time on 2025-03-30 (daylight saving time begins); give a DURATION instead"},
      {"Berlin: skipped, later the same night", kBerlin, {2025, 3, 30, 0, 30, 0}, "02:00",
       "the clocks skip that time today"},
      {"Berlin: comes twice", kBerlin, {2025, 10, 25, 23, 0, 0}, "02:30",
       "that time comes twice on 2025-10-26 (the clocks go back at the end of daylight saving time); give a "
       "DURATION instead"},
      {"Berlin: comes twice later tonight", kBerlin, {2025, 10, 26, 1, 0, 0}, "02:00", "comes twice today"},
      {"New York: skipped", kNewYork, {2025, 3, 8, 23, 0, 0}, "2:15", "the clocks skip that time"},
      {"New York: comes twice", kNewYork, {2025, 11, 1, 23, 0, 0}, "1:30", "that time comes twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTimeZone tz(c.tz);
    auto [seconds, err] = SecondsUntilLocalTime(c.at, unixOf(c.now));
    // A wrongly accepted time prints the seconds it resolved to.
    ASSERT_TRUE(err) << "gave " << seconds;
    // rfind with start 0 matches only at position 0, so this checks that the message starts with
    // the quoted --at value and a colon.
    EXPECT_EQ(err.Message().rfind("--at \"" + std::string(c.at) + "\": ", 0), 0u) << err.Message();
    // The why text may sit anywhere after that prefix, so each row fixes only the part that
    // matters to it.
    EXPECT_NE(err.Message().find(c.why), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace hushmere::ctl
