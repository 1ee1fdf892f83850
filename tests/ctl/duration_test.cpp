// Durations as typed on the command line, and remaining times as printed.
#include "ctl/duration.h"

#include <gtest/gtest.h>

namespace hushmere::ctl {
namespace {

// One input for the parsers: the text, the seconds it must yield, and a fragment the error message
// must contain when the text is refused.
struct ParseCase {
  const char* text;
  int64_t seconds;  // -1: refused
  // Left empty on accepted rows. ParseSignedDuration's loop tests this field rather than the
  // seconds, because accepted signed rows may be negative.
  const char* why = "";
};

// Each accepted row is the sum of its units. For example, "1h30m15s" is 3600 + 1800 + 15 = 5415.
// "2h05" takes the digits after hours as minutes, so 7200 + 300 = 7500. "12:05:09" is 43200 + 300
// + 9 = 43509. The refused rows pair each input with the phrase its message must contain.
TEST(ParseDuration, AcceptedAndRefusedForms) {
  const ParseCase cases[] = {
      // A bare number is minutes, as for shutdown; "+m" too.
      {"30", 1800},
      {"1", 60},
      {"+30", 1800},
      {"007", 420},
      // Units, largest first, each at most once.
      {"90s", 90},
      {"30m", 1800},
      {"2h", 7200},
      {"1h30m", 5400},
      {"1h30m15s", 5415},
      {"1h15s", 3615},
      {"0h1s", 1},
      {"45s", 45},
      {"90m", 5400},
      {"90min", 5400},
      {"1h30min", 5400},
      {"1h30min15s", 5415},
      // Digits after hours alone are minutes.
      {"1h30", 5400},
      {"2h05", 7500},
      // Clock forms: fields after the first are two digits, 00..59.
      {"5:00", 300},
      {"05:30", 330},
      {"90:00", 5400},
      {"1:30:00", 5400},
      {"0:00:01", 1},
      {"12:05:09", 43509},
      // Zero and negative.
      {"0", -1, "greater than zero"},
      {"0s", -1, "greater than zero"},
      {"0:00", -1, "greater than zero"},
      {"-5", -1, "greater than zero"},
      {"-1h", -1, "greater than zero"},
      // Not a duration.
      {"", -1, "empty"},
      {"ten", -1, "not a duration"},
      {"1.5", -1, "not a duration"},
      {"1m30", -1, "not a duration"},
      {"1h30m15", -1, "not a duration"},
      {"90mins", -1, "not a duration"},
      {"90 min", -1, "not a duration"},
      {"1min30m", -1, "not a duration"},
      {"1hr", -1, "not a duration"},
      {"1h1h", -1, "not a duration"},
      {"30m1h", -1, "not a duration"},
      {"1m1m", -1, "not a duration"},
      {"1d", -1, "not a duration"},
      {"h", -1, "not a duration"},
      {"1H", -1, "not a duration"},
      {" 30", -1, "not a duration"},
      {"30 ", -1, "not a duration"},
      {"+", -1, "not a duration"},
      {"+1h", -1, "not a duration"},
      {"1:60", -1, "not a duration"},
      {"1:5", -1, "not a duration"},
      {"1:00:60", -1, "not a duration"},
      {"1:2:3:4", -1, "not a duration"},
      {":30", -1, "not a duration"},
      {"1:", -1, "not a duration"},
      {"0x10", -1, "not a duration"},
      // Beyond what the daemon's nanosecond clock holds.
      {"153722867280912931", -1, "too long"},  // minutes: overflows on the way to seconds
      {"99999999999999999999999", -1, "too long"},
      {"9223372037s", -1, "too long"},
      {"2562048h", -1, "too long"},
  };
  // SCOPED_TRACE tags every failure in the loop with the input text, since one test covers all
  // rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [seconds, err] = ParseDuration(c.text);
    // In this table a negative seconds value marks a refusal, because ParseDuration accepts only
    // positive results.
    if (c.seconds >= 0) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(seconds, c.seconds);
    } else {
      ASSERT_TRUE(err);
      // Every refused row carries a non-empty fragment. An empty one would be found in any message
      // and prove nothing.
      EXPECT_NE(err.Message().find(c.why), std::string::npos) << err.Message();
      // Every refusal shows the accepted forms.
      EXPECT_NE(err.Message().find(kDurationForms), std::string::npos) << err.Message();
    }
  }
}

// A leading '-' negates what the rest of the text parses to. "-1:30" is the clock form
// minutes:seconds, so 90 s, while "-1h30" is 5400 s. Plain "0" keeps ParseDuration's "greater than
// zero" message, but "-0" gets its own "must not be zero".
TEST(ParseSignedDuration, MovesEitherWay) {
  const ParseCase cases[] = {
      {"10m", 600},
      {"-10m", -600},
      {"-10", -600},
      {"-1h30", -5400},
      {"-1:30", -90},
      {"+10", 600},
      {"-0", -1, "must not be zero"},
      {"-0s", -1, "must not be zero"},
      {"-", -1, "not a duration"},
      {"--5", -1, "not a duration"},
      {"-+5", -1, "not a duration"},
      {"-9223372037s", -1, "too long"},
      {"0", -1, "greater than zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [seconds, err] = ParseSignedDuration(c.text);
    // A row is accepted when its fragment is empty. The sign of seconds cannot decide here, since
    // -600 is a valid result.
    if (c.why[0] == '\0') {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(seconds, c.seconds);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.why), std::string::npos) << err.Message();
      // Signed refusals list the accepted forms too, as unsigned ones do.
      EXPECT_NE(err.Message().find(kDurationForms), std::string::npos) << err.Message();
    }
  }
}

// The limit is inclusive: exactly kMaxDurationSeconds in seconds is accepted, and one second more
// is refused.
TEST(ParseDuration, LongestAcceptedIsTheLimit) {
  auto [atLimit, err] = ParseDuration(std::to_string(kMaxDurationSeconds) + "s");
  EXPECT_FALSE(err);
  EXPECT_EQ(atLimit, kMaxDurationSeconds);
  // Only the error matters here, so the seconds are bound to _.
  auto [_, over] = ParseDuration(std::to_string(kMaxDurationSeconds + 1) + "s");
  EXPECT_TRUE(over);
}

// FormatClock gives m:ss below an hour and h:mm:ss from an hour on, with hours not wrapped at 24
// (100 h gives "100:00:00"). FormatSpan leaves out zero units, so 3603 gives "1 h 3 s" with no
// minutes. Negative input is shown as zero, so -5 gives "0:00" and "0 s".
TEST(FormatDuration, ClockAndSpan) {
  const struct {
    int64_t seconds;
    const char* clock;
    const char* span;
  } cases[] = {
      {-5, "0:00", "0 s"},
      {0, "0:00", "0 s"},
      {1, "0:01", "1 s"},
      {59, "0:59", "59 s"},
      {60, "1:00", "1 min"},
      {61, "1:01", "1 min 1 s"},
      {1781, "29:41", "29 min 41 s"},
      {3599, "59:59", "59 min 59 s"},
      {3600, "1:00:00", "1 h"},
      {3603, "1:00:03", "1 h 3 s"},
      {5400, "1:30:00", "1 h 30 min"},
      {36000 + 62, "10:01:02", "10 h 1 min 2 s"},
      {100 * 3600, "100:00:00", "100 h"},
  };
  // SCOPED_TRACE records the seconds so a failing row can be identified.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatClock(c.seconds), c.clock);
    EXPECT_EQ(FormatSpan(c.seconds), c.span);
  }
}

}  // namespace
}  // namespace hushmere::ctl
