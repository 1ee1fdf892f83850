/*
 * Turns an --at wall-clock time into the seconds from a given instant in the local zone. The text
 * is parsed into hour, minute and second. The target day is today when that reading is still ahead
 * on today's clock, and tomorrow otherwise. mktime is then asked for the reading under both
 * daylight saving settings, which finds times the clocks skip or repeat. The result is refused
 * when the next occurrence is too far off, or when a 12:MM reading comes later than 00:MM. Every
 * refusal quotes the text and gives the reason.
 */
#include "ctl/at_time.h"

#include <time.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ctl/duration.h"

namespace hushmere::ctl {
namespace {

struct WallTime {
  int hour = 0, minute = 0, second = 0;
};

struct Date {
  int year = 0, month = 0, day = 0;  // as in struct tm: years since 1900, months 0..11
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts only ASCII digits, between minDigits and maxDigits of them: with 2 and 2, "05" gives 5,
// while "5" and "005" are refused; the small maxima used here keep v from overflowing.
std::optional<int> number(std::string_view s, size_t minDigits, size_t maxDigits) {
  if (s.size() < minDigits || s.size() > maxDigits) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

base::Result<int64_t> refuse(std::string_view text, const std::string& why) {
  return {0, base::Error::New("--at \"" + std::string(text) + "\": " + why)};
}

base::Result<WallTime> parseWallTime(std::string_view text) {
  auto bad = [&](const std::string& why) { return base::Result<WallTime>{{}, base::Error::New(why)}; };
  std::string lower;
  // This lower-cased copy serves only the am/pm check, so "11PM" and "11P.M." are caught; the
  // fields are split from the original text.
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* suffix : {"am", "pm", "a.m.", "p.m."}) {
    std::string_view s(suffix);
    if (lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0) {
      return bad("use the 24-hour clock, e.g. 23:30 rather than 11:30pm");
    }
  }
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Letting i run one past the end closes the last field: "23:30" gives "23" and "30", and "23:"
  // gives an empty second field, which number() refuses.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':') {
      fields.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  const char* form = "give the time as HH:MM or HH:MM:SS, e.g. 23:30";
  if (fields.size() < 2 || fields.size() > 3) return bad(form);
  auto hour = number(fields[0], 1, 2);
  auto minute = number(fields[1], 2, 2);
  auto second = fields.size() == 3 ? number(fields[2], 2, 2) : std::optional<int>(0);
  if (!hour || !minute || !second) return bad(form);
  if (*minute > 59 || *second > 59) return bad("minutes and seconds go from 00 to 59");
  if (*hour == 24) return bad("there is no 24:00 on the 24-hour clock; midnight is 00:00");
  if (*hour > 23) return bad("hours go from 00 to 23");
  return {{*hour, *minute, *second}, {}};
}

struct tm localTm(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// mktime normalises an out-of-range tm_mday, so day 31 of a 30-day month becomes day 1 of the next
// month, and December 31 rolls into the next year.
Date nextDay(Date d) {
  struct tm tm {};
  tm.tm_year = d.year;
  tm.tm_mon = d.month;
  tm.tm_mday = d.day + 1;
  tm.tm_hour = 12;  // far from any clock change
  tm.tm_isdst = -1;
  (void)mktime(&tm);  // normalises the day, month and year
  return {tm.tm_year, tm.tm_mon, tm.tm_mday};
}

// The instants at which the local clock shows at on day: none when the
// clocks skip it, two when they pass it twice.
std::vector<int64_t> instants(Date day, WallTime at) {
  std::vector<int64_t> out;
  // Trying isdst 0 and 1 finds every instant with that reading on the day; in a zone without
  // daylight saving only 0 reads back. Comparing with front() keeps a single instant when both
  // settings give the same t.
  for (int isdst : {0, 1}) {
    struct tm tm {};
    tm.tm_year = day.year;
    tm.tm_mon = day.month;
    tm.tm_mday = day.day;
    tm.tm_hour = at.hour;
    tm.tm_min = at.minute;
    tm.tm_sec = at.second;
    tm.tm_isdst = isdst;
    time_t t = mktime(&tm);
    // mktime moves a time that does not exist with this isdst elsewhere:
    // keep only what reads back unchanged.
    struct tm back = localTm(t);
    if (back.tm_year == day.year && back.tm_mon == day.month && back.tm_mday == day.day &&
        back.tm_hour == at.hour && back.tm_min == at.minute && back.tm_sec == at.second &&
        back.tm_isdst == isdst) {
      if (out.empty() || out.front() != t) out.push_back(t);
    }
  }
  return out;
}

std::string dateText(Date d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year + 1900, d.month + 1, d.day);
  return buf;
}

std::string twoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string clockText(WallTime t) {
  std::string s = twoDigits(t.hour) + ":" + twoDigits(t.minute);
  if (t.second) {
    // Appended in two steps: g++ 12 at -O3 takes `":" + string` for an
    // overlapping copy (-Wrestrict), which -Werror turns into a failed build.
    s += ':';
    s += twoDigits(t.second);
  }
  return s;
}

// Gives the text for the suggested set command: 3725 gives 1h2m5s, 5400 gives 1h30m, 3600 gives
// 1h, and 0 gives an empty string.
std::string compactDuration(int64_t seconds) {
  std::string s;
  if (seconds >= 3600) s += std::to_string(seconds / 3600) + "h";
  if (seconds % 3600 >= 60) s += std::to_string(seconds / 60 % 60) + "m";
  if (seconds % 60) s += std::to_string(seconds % 60) + "s";
  return s;
}

}  // namespace

base::Result<int64_t> SecondsUntilLocalTime(std::string_view text, int64_t nowUnix) {
  auto [at, err] = parseWallTime(text);
  if (err) return refuse(text, err.Message());
  struct tm now = localTm(nowUnix);
  Date today{now.tm_year, now.tm_mon, now.tm_mday};
  int nowOfDay = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
  int atOfDay = at.hour * 3600 + at.minute * 60 + at.second;
  // A time equal to now counts as passed. At 23:58 with text 23:55, nowOfDay 86280 exceeds atOfDay
  // 86100, so tomorrow is tried.
  Date day = atOfDay > nowOfDay ? today : nextDay(today);
  std::vector<int64_t> found = instants(day, at);
  if (found.size() == 1 && found.front() <= nowUnix) {
    // Only on a day whose clock went back past us: the next one is tomorrow.
    day = nextDay(day);
    found = instants(day, at);
  }
  std::string when = day.year == today.year && day.month == today.month && day.day == today.day
                         ? "today"
                         : "on " + dateText(day);
  if (found.empty()) {
    return refuse(text, "the clocks skip that time " + when +
                            " (daylight saving time begins); give a DURATION instead");
  }
  if (found.size() > 1) {
    return refuse(text, "that time comes twice " + when +
                            " (the clocks go back at the end of daylight saving time); give a DURATION instead");
  }
  // The difference is taken between instants, not clock readings, so a clock change in between is
  // counted.
  int64_t seconds = found.front() - nowUnix;
  // At 23:58 the next 23:55 is 86220 seconds away, more than 72000, so it is refused with the
  // suggestion set 23h57m.
  if (seconds > kMaxAtAheadSeconds) {
    return refuse(text, "that time has just passed; the next " + std::string(text) + " is " + FormatSpan(seconds) +
                            " from now. If you mean it, give the duration: hushmerectl set " +
                            compactDuration(seconds));
  }
  // At 22:00, 12:30 lies 14.5 hours ahead but 00:30 only 2.5 hours, so 12:30 is refused. The inner
  // call for 00:MM cannot recurse again, because its hour is 0.
  if (at.hour == 12) {
    // Half past twelve at night is 00:30 on this clock.
    WallTime past = at;
    past.hour = 0;
    auto [midnightSeconds, midnightErr] = SecondsUntilLocalTime(clockText(past), nowUnix);
    if (!midnightErr && midnightSeconds < seconds) {
      return refuse(text, "12:" + twoDigits(at.minute) + " is after noon, " + FormatSpan(seconds) +
                              " from now; for after midnight write " + clockText(past));
    }
  }
  return {seconds, {}};
}

}  // namespace hushmere::ctl
