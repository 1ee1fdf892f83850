// The log line format and the quoting of values and %q texts.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/time.h"
#include "support/scoped_env.h"

namespace hushmere::testing {
namespace {

using namespace std::chrono;

// 2025-03-14T20:07:09.120999999Z
base::TimePoint At(int64_t unixSeconds, int64_t nanos) {
  // The monotonic reading is an arbitrary fixed value; the checks in this file use Wall() and the
  // formatted output.
  return base::TimePoint(base::WallTime(seconds(unixSeconds) + nanoseconds(nanos)), base::MonoTime(hours(1)));
}
const int64_t kMarch14 = 1741982829;  // 2025-03-14 20:07:09 UTC

struct Captured {
  std::vector<std::string> lines;
  std::shared_ptr<base::Logger> logger;
};

// The sink appends each finished line to c.lines. The clock always returns `at`, so every line
// carries the same timestamp.
Captured Capture(base::TimePoint at) {
  Captured c;
  auto* lines = &c.lines;
  c.logger = std::make_shared<base::Logger>([lines](std::string_view l) { lines->emplace_back(l); },
                                            [at] { return at; });
  return c;
}

struct ValueCase {
  const char* name;
  std::string in;
  std::string want;
};

// How a text attribute value is written. Escapes follow double-quoted string
// literals; what needs no quoting is written as it is.
TEST(LogValue, TextQuotingTable) {
  const ValueCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "plain", "plain"},
      {"punctuation", "a/b:c,d;e-f_g.h", "a/b:c,d;e-f_g.h"},
      {"space", "D-Bus controller", R"("D-Bus controller")"},
      {"equals", "a=b", R"("a=b")"},
      {"double quote", "say\"hi", R"("say\"hi")"},
      {"backslash alone", R"(back\slash)", R"(back\slash)"},
      {"backslash when quoted", R"(a\ b)", R"("a\\ b")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control byte", std::string("x\x01y", 3), R"("x\x01y")"},
      {"nul byte", std::string("a\0b", 3), R"("a\x00b")"},
      {"escape sequence", "\x1b[31m", R"("\x1b[31m")"},
      {"DEL alone", "x\x7fy", "x\x7fy"},
      {"DEL when quoted", "x \x7f", R"("x \x7f")"},
      {"invalid byte", "a\xff", R"("a\xff")"},
      {"truncated sequence", "a\xc3", R"("a\xc3")"},
      {"broken sequence", "\xe2\x82" "A", R"("\xe2\x82A")"},
      {"overlong", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"ideographic space", "a\u3000b", R"("a\u3000b")"},
      {"line separator", "a\u2028b", R"("a\u2028b")"},
      {"next line C1", "a\u0085b", R"("a\u0085b")"},
      {"zero width space", "a\u200bb", R"("a\u200bb")"},
      {"soft hyphen", "a\u00adb", R"("a\u00adb")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"astral format char", "\U000e0001", R"("\U000e0001")"},
      {"noncharacter", "\U0010ffff", R"("\U0010ffff")"},
      {"printable latin", "café", "café"},
      {"printable CJK", "日本語", "日本語"},
      {"printable emoji", "😀", "😀"},
      {"replacement char itself", "\ufffd", "\ufffd"},
      {"printable kept inside quotes", "é b😀", R"("é b😀")"},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(base::LogValue(c.in).Text(), c.want) << c.name;
  }
}

// Quote wraps every text in quotes, even a plain or empty one, and applies the same escapes as
// LogValue.
TEST(Quote, AlwaysQuotesWithTheSameEscapes) {
  const ValueCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "plain", R"("plain")"},
      {"path with space", "/tmp/my dir/x.sock", R"("/tmp/my dir/x.sock")"},
      {"backslash", R"(a\b)", R"("a\\b")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"newline", "a\nb", R"("a\nb")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"invalid", "\xfe", R"("\xfe")"},
      {"non-printable", "\u200b", R"("\u200b")"},
      {"printable", "naïve", R"("naïve")"},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(base::Quote(c.in), c.want) << c.name;
  }
}

TEST(LogValue, OtherKinds) {
  // The time zone is fixed to UTC for this test, so the TimePoint formats with a Z offset.
  ScopedTimeZone utc("UTC");
  EXPECT_EQ(base::LogValue(int64_t{-42}).Text(), "-42");
  EXPECT_EQ(base::LogValue(INT64_MAX).Text(), "9223372036854775807");
  EXPECT_EQ(base::LogValue(true).Text(), "true");
  EXPECT_EQ(base::LogValue(false).Text(), "false");
  // 120,999,999 ns is truncated to .120 rather than rounded to .121.
  EXPECT_EQ(base::LogValue(At(kMarch14, 120'999'999)).Text(), "2025-03-14T20:07:09.120Z");
  // An error is its message, quoted like any text.
  EXPECT_EQ(base::LogValue(base::Error::New("boom")).Text(), "boom");
  // The wrapped message contains ": ", and its space forces quoting.
  EXPECT_EQ(base::LogValue(base::Error::Wrap("failed x", base::Error::New("y"))).Text(), R"("failed x: y")");
}

struct ZoneCase {
  const char* tz;
  base::TimePoint at;
  const char* wantRfc3339;
  const char* wantLinePrefix;
};

// RFC 3339 with three truncated digits, and the line's local date and time.
TEST(LogTime, Rfc3339AndLinePrefixPerZone) {
  // POSIX TZ offsets have inverted signs, so "IST-5:30" means UTC+05:30: 20:07:09 plus 5:30 gives
  // 01:37:09 the next day. 120 days later, Berlin is in summer time at +02:00, giving 22:07:09. At
  // -2 s plus 0.5 s the instant is -1.5 s, which falls in the second starting at 23:59:58 and
  // gives .500.
  const ZoneCase cases[] = {
      {"UTC", At(kMarch14, 120'999'999), "2025-03-14T20:07:09.120Z", "2025/03/14 20:07:09 "},
      {"UTC", At(kMarch14, 0), "2025-03-14T20:07:09.000Z", "2025/03/14 20:07:09 "},
      {"UTC", At(kMarch14, 999'999'999), "2025-03-14T20:07:09.999Z", "2025/03/14 20:07:09 "},
      {"CET-1", At(kMarch14, 120'000'000), "2025-03-14T21:07:09.120+01:00", "2025/03/14 21:07:09 "},
      {"IST-5:30", At(kMarch14, 5'000'000), "2025-03-15T01:37:09.005+05:30", "2025/03/15 01:37:09 "},
      {"EST5", At(kMarch14, 1'000'000), "2025-03-14T15:07:09.001-05:00", "2025/03/14 15:07:09 "},
      {"NST3:30", At(kMarch14, 0), "2025-03-14T16:37:09.000-03:30", "2025/03/14 16:37:09 "},
      {"GMT0", At(kMarch14, 0), "2025-03-14T20:07:09.000Z", "2025/03/14 20:07:09 "},
      {"Europe/Berlin", At(kMarch14, 0), "2025-03-14T21:07:09.000+01:00", "2025/03/14 21:07:09 "},
      {"Europe/Berlin", At(kMarch14 + 120 * 86400, 0), "2025-07-12T22:07:09.000+02:00", "2025/07/12 22:07:09 "},
      // Before the epoch the fraction still counts forward within its second.
      {"UTC", At(-2, 500'000'000), "1969-12-31T23:59:58.500Z", "1969/12/31 23:59:58 "},
  };
  for (const ZoneCase& c : cases) {
    // Several rows share a zone, so the trace shows only which zone failed, not which row.
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(base::FormatRfc3339Millis(c.at.Wall()), c.wantRfc3339);
    Captured cap = Capture(c.at);
    // A line is the local "YYYY/MM/DD HH:MM:SS " prefix with no offset, then the level, the
    // message and the attributes; the attribute value here uses the RFC 3339 form.
    cap.logger->Info("Tick", {{"at", c.at}});
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], std::string(c.wantLinePrefix) + "INFO Tick at=" + c.wantRfc3339 + "\n");
  }
}

// Attributes keep call order rather than being sorted (z comes before a). The message is written
// raw even when it contains spaces, quotes or '='. Keys are quoted by the same rules as values.
TEST(Logger, WholeLinesWithAttributesInCallOrder) {
  ScopedTimeZone utc("UTC");
  Captured cap = Capture(At(kMarch14, 0));
  cap.logger->Info("Starting hushmere daemon");
  cap.logger->Info("Shutdown signal received", {{"signal", "terminated"}});
  cap.logger->Warn("Failed to close component",
                   {{"component", "D-Bus controller"}, {"error", base::Error::New("failed closing: gone away")}});
  cap.logger->Error("message with spaces = \"kept\" as is",
                    {{"z", int64_t{1}}, {"a", false}, {"m", std::string("")}, {"key with space", "v"}});
  EXPECT_EQ(cap.lines, (std::vector<std::string>{
                           "2025/03/14 20:07:09 INFO Starting hushmere daemon\n",
                           "2025/03/14 20:07:09 INFO Shutdown signal received signal=terminated\n",
                           "2025/03/14 20:07:09 WARN Failed to close component component=\"D-Bus controller\" "
                           "error=\"failed closing: gone away\"\n",
                           "2025/03/14 20:07:09 ERROR message with spaces = \"kept\" as is z=1 a=false m=\"\" "
                           "\"key with space\"=v\n",
                       }));
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  std::vector<std::string> lines;
  std::mutex mu;  // the sink is called under the logger's lock; this guards the test's reads only
  // Only a sink is given here, so the logger uses its own clock.
  auto logger = std::make_shared<base::Logger>([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own copy of the shared_ptr to the same logger.
    threads.emplace_back([logger, t] {
      for (int i = 0; i < 200; ++i) logger->Info("line", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads × 200 lines.
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& l : lines) {
    // One sink call per line, with a single newline at the end, shows that no line was split or
    // merged with another.
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
    EXPECT_EQ(l.back(), '\n');
  }
}

}  // namespace
}  // namespace hushmere::testing
