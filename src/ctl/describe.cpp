#include "ctl/describe.h"

#include <time.h>

#include <cstdio>

#include "ctl/duration.h"

namespace hushmere::ctl {
namespace {

struct tm localTm(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// The local calendar day as a number that grows by one per day.
int64_t dayNumber(const struct tm& tm) {
  // Days from civil (proleptic Gregorian), so month and year ends need no care.
  int64_t y = tm.tm_year + 1900;
  int64_t m = tm.tm_mon + 1;
  int64_t d = tm.tm_mday;
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

// The sentence's tail about the track wait, or empty.
std::string trackTail(const dto::DBusTimerConfig& timer) {
  if (!timer.WaitForTrackFinish) return "";
  std::string s = ", then waiting for the track to end";
  if (timer.MaxWaitSeconds > 0) s += ", at most " + FormatSpan(timer.MaxWaitSeconds);
  return s;
}

}  // namespace

std::string FormatLocalTime(int64_t unixSeconds, int64_t nowUnix) {
  struct tm at = localTm(unixSeconds);
  struct tm now = localTm(nowUnix);
  char buf[64];
  int64_t days = dayNumber(at) - dayNumber(now);
  if (days == 0 || days == 1) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%s", at.tm_hour, at.tm_min, at.tm_sec, days ? " tomorrow" : "");
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(at.tm_year) + 1900,
                  at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec);
  }
  return buf;
}

std::string DescribeTimer(const dto::DBusTimerConfig& timer, int64_t nowUnix) {
  if (!timer.Exists) return "No sleep timer is set.";
  int64_t left = timer.FireAtUnix - nowUnix;
  if (left > 0) {
    return "Pausing in " + FormatSpan(left) + " (at " + FormatLocalTime(timer.FireAtUnix, nowUnix) + ")" +
           trackTail(timer) + ".";
  }
  if (!timer.WaitForTrackFinish) return "Pausing now.";
  if (timer.MaxWaitSeconds <= 0) return "Waiting for the track to end before pausing.";
  int64_t bound = timer.FireAtUnix + timer.MaxWaitSeconds;
  if (bound <= nowUnix) return "Pausing now.";
  return "Waiting for the track to end before pausing, at most until " + FormatLocalTime(bound, nowUnix) + ".";
}

std::string ShortStatus(const dto::DBusTimerConfig& timer, int64_t nowUnix) {
  if (!timer.Exists) return "";
  return FormatClock(timer.FireAtUnix - nowUnix);
}

std::string DescribeEvent(const std::string& event, int64_t nowUnix,
                          const std::optional<dto::DBusTimerConfig>& timer) {
  std::string line = FormatLocalTime(nowUnix, nowUnix) + " ";
  if (event == "TimerConfigured") {
    line += "timer set";
    if (timer && timer->Exists) {
      line += " — pausing at " + FormatLocalTime(timer->FireAtUnix, nowUnix) + trackTail(*timer);
    }
  } else if (event == "TimerFired") {
    line += "timer fired — playing players paused";
  } else if (event == "TimerRemoved") {
    line += "timer removed";
  } else {
    line += "event " + event;
  }
  return line;
}

}  // namespace hushmere::ctl
