/*
 * Turns a timer record, and the current track's end when the daemon reports it, into what
 * hushmerectl prints: a sentence, a short clock, a JSON line or a Waybar line. The status outputs
 * first sort the record into a Phase with PhaseOf against the caller's now. FormatStatusOf serves
 * every form, and FormatStatus wraps a bare record into a TimerStatus first. Arithmetic on wire
 * values saturates or moves to double, so any int64 from a daemon cannot overflow.
 */
#include "ctl/describe.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "wire/json.h"
#include "ctl/duration.h"

namespace hushmere::ctl {
namespace {

// later - now, saturating: a record from the wire may hold any int64.
int64_t secondsUntil(int64_t later, int64_t now) {
  int64_t d = 0;
  // On overflow the sign of the true difference decides the bound: later = INT64_MIN + 1 with now
  // = 5 gives INT64_MIN.
  if (__builtin_sub_overflow(later, now, &d)) return later < now ? INT64_MIN : INT64_MAX;
  return d;
}

struct tm localTm(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  // Zero-initialised so every field has a defined value before localtime_r fills it.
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
  // Counting years from March puts February 29 at a year's end, so leap days need no special case:
  // 2024-02-29 gives 739250 and 2024-03-01 gives 739251.
  y -= m <= 2;
  // Floor division, so years before 0 fall into the right 400-year era.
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
  // A bound of 0 or less means the wait has no limit, so none is named.
  if (timer.MaxWaitSeconds > 0) s += ", at most " + FormatSpan(timer.MaxWaitSeconds);
  return s;
}

}  // namespace

std::string FormatLocalTime(int64_t unixSeconds, int64_t nowUnix) {
  struct tm at = localTm(unixSeconds);
  struct tm now = localTm(nowUnix);
  char buf[64];
  int64_t days = dayNumber(at) - dayNumber(now);
  // Only today and tomorrow get the bare clock; yesterday (-1) and any other day get the full
  // date.
  if (days == 0 || days == 1) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%s", at.tm_hour, at.tm_min, at.tm_sec, days ? " tomorrow" : "");
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(at.tm_year) + 1900,
                  at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec);
  }
  return buf;
}

int64_t TrackWaitBoundUnix(const dto::DBusTimerConfig& timer) {
  int64_t bound;
  // An overflowing bound becomes INT64_MAX, which PhaseOf never reaches, so the wait counts as
  // unbounded.
  if (__builtin_add_overflow(timer.FireAtUnix, timer.MaxWaitSeconds, &bound)) return INT64_MAX;
  return bound;
}

// With FireAtUnix 100, track wait on and MaxWaitSeconds 30: now 99 is armed, 100 through 129 is
// track-end, and 130 is pausing.
Phase PhaseOf(const dto::DBusTimerConfig& timer, int64_t nowUnix) {
  if (!timer.Exists) return Phase::kIdle;
  if (timer.FireAtUnix > nowUnix) return Phase::kArmed;
  if (!timer.WaitForTrackFinish) return Phase::kPausing;
  if (timer.MaxWaitSeconds > 0 && TrackWaitBoundUnix(timer) <= nowUnix) return Phase::kPausing;
  return Phase::kTrackEnd;
}

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kIdle:
      return "idle";
    case Phase::kArmed:
      return "armed";
    case Phase::kTrackEnd:
      return "track-end";
    case Phase::kPausing:
      // kPausing and any value outside the enum fall through to "pausing".
      break;
  }
  return "pausing";
}

std::string DescribeTimer(const dto::DBusTimerConfig& timer, int64_t nowUnix) {
  switch (PhaseOf(timer, nowUnix)) {
    case Phase::kIdle:
      return "No sleep timer is set.";
    case Phase::kArmed:
      return "Pausing in " + FormatSpan(secondsUntil(timer.FireAtUnix, nowUnix)) + " (at " +
             FormatLocalTime(timer.FireAtUnix, nowUnix) + ")" + trackTail(timer) + ".";
    case Phase::kTrackEnd:
      if (timer.MaxWaitSeconds <= 0) return "Pausing at the end of the current track.";
      return "Pausing at the end of the current track, at the latest at " +
             FormatLocalTime(TrackWaitBoundUnix(timer), nowUnix) + ".";
    case Phase::kPausing:
      break;
  }
  return "Pausing now.";
}

std::string ShortStatus(const dto::DBusTimerConfig& timer, int64_t nowUnix) {
  switch (PhaseOf(timer, nowUnix)) {
    case Phase::kIdle:
      return "";
    case Phase::kTrackEnd:
      return kTrackEndMark;
    case Phase::kArmed:
    case Phase::kPausing:
      break;
  }
  // kPausing also lands here, with a span of zero or less.
  return FormatClock(secondsUntil(timer.FireAtUnix, nowUnix));
}

std::string FormatStatus(StatusForm form, const std::optional<dto::DBusTimerConfig>& timer, int64_t nowUnix) {
  std::optional<TimerStatus> status;
  if (timer) status = StatusOfRecord(*timer);
  return FormatStatusOf(form, status, nowUnix);
}

std::optional<int64_t> TrackSecondsLeft(const TimerStatus& status, int64_t nowUnix) {
  // Only a reported track end during the track-end phase gives a count.
  if (!status.trackEndUnix || PhaseOf(status.timer, nowUnix) != Phase::kTrackEnd) return std::nullopt;
  double end = *status.trackEndUnix;
  // The earlier of track end and wait bound is when the pause comes.
  if (status.timer.MaxWaitSeconds > 0) end = std::min(end, static_cast<double>(TrackWaitBoundUnix(status.timer)));
  double left = end - static_cast<double>(nowUnix);
  // NaN and a past end alike: the pause is due.
  if (!(left > 0)) return 0;
  // floor drops part seconds (track end 1000.5, now 990: 10); the 1e15 cap keeps the conversion in
  // range, +infinity included.
  return static_cast<int64_t>(std::min(std::floor(left), 1e15));
}

namespace {

// The sentence while the daemon waits for a track whose end it knows.
std::string describeTrackWait(const TimerStatus& status, int64_t left, int64_t nowUnix) {
  std::string in = std::string(kTrackEndMark) + " " + FormatClock(left) + " (at " +
                   FormatLocalTime(nowUnix + left, nowUnix) + ")";
  // When the bound comes before the track's end, the sentence names the bound; at equal times it
  // names the track.
  bool boundFirst = status.timer.MaxWaitSeconds > 0 &&
                    static_cast<double>(TrackWaitBoundUnix(status.timer)) < *status.trackEndUnix;
  if (boundFirst) return "Pausing in " + in + ", when the wait for the track ends.";
  return "Pausing at the end of the current track in " + in + ".";
}

}  // namespace

std::string FormatStatusOf(StatusForm form, const std::optional<TimerStatus>& status, int64_t nowUnix,
                           const StatusOptions& options) {
  constexpr const char* kOffline = "The hushmere daemon is not running.";
  // No status means the daemon did not answer; the offline path still runs PhaseOf on a default
  // record.
  const std::optional<dto::DBusTimerConfig> timer =
      status ? std::optional<dto::DBusTimerConfig>(status->timer) : std::nullopt;
  dto::DBusTimerConfig record = timer.value_or(dto::DBusTimerConfig{});
  Phase phase = PhaseOf(record, nowUnix);
  std::optional<int64_t> trackLeft = status ? TrackSecondsLeft(*status, nowUnix) : std::nullopt;
  auto sentence = [&] {
    if (!timer) return std::string(kOffline);
    if (trackLeft) return describeTrackWait(*status, *trackLeft, nowUnix);
    return DescribeTimer(record, nowUnix);
  };
  auto shortForm = [&] {
    // The caller's idle text is for a running daemon with no timer; offline falls through to the
    // other cases.
    if (timer && phase == Phase::kIdle) return options.idleText;
    if (trackLeft) return std::string(kTrackEndMark) + " " + FormatClock(*trackLeft);
    return ShortStatus(record, nowUnix);
  };
  switch (form) {
    case StatusForm::kSentence:
      return sentence();
    case StatusForm::kShort:
      return shortForm();
    case StatusForm::kJson: {
      wire::Json j = wire::ToJson(record);
      // Offline replaces the phase name, so scripts can tell no daemon from no timer.
      j["phase"] = timer ? PhaseName(phase) : "offline";
      if (trackLeft) j["trackEndUnix"] = *status->trackEndUnix;
      std::string line = wire::EncodeJsonLine(j);
      // Drops the line feed EncodeJsonLine ends with, so callers add their own.
      line.pop_back();
      return line;
    }
    case StatusForm::kWaybar:
      break;
  }
  std::string text;
  std::string cls = "idle";
  int64_t percentage = 0;
  if (!timer) {
    // Not hidden like idle: a bar can show (or style) that no timer can be set.
    text = "⏾ off";
    cls = "offline";
  }
  switch (phase) {
    case Phase::kIdle:
      // With no daemon, "⏾ off" stays as the text.
      if (timer) text = options.idleText;
      break;
    case Phase::kArmed: {
      // In floating point: a record from a strange daemon must not overflow.
      double left = static_cast<double>(record.FireAtUnix) - static_cast<double>(nowUnix);
      double total = static_cast<double>(record.FireAtUnix) - static_cast<double>(record.CreatedAtUnix);
      text = std::string("⏾ ") + ShortStatus(record, nowUnix);
      // The last minute counts as "soon", so a bar can style it.
      cls = left <= 60 ? "soon" : "armed";
      // Share of the span already gone: created 0, fire 600, now 450 gives 75. A span of zero or
      // less counts as complete.
      percentage = total > 0 ? static_cast<int64_t>(std::clamp((total - left) * 100 / total, 0.0, 100.0)) : 100;
      break;
    }
    case Phase::kTrackEnd:
      // shortForm adds the seconds left when the track's end is known, else just the mark.
      text = std::string("⏾ ") + shortForm();
      cls = "track-end";
      percentage = 100;
      break;
    case Phase::kPausing:
      text = "⏾ " + FormatClock(0);
      cls = "soon";
      percentage = 100;
      break;
  }
  wire::Json j = wire::Json::object();
  j["text"] = text;
  j["tooltip"] = sentence();
  j["class"] = cls;
  j["percentage"] = percentage;
  std::string line = wire::EncodeJsonLine(j);
  line.pop_back();
  return line;
}

std::string DescribeEvent(const std::string& event, int64_t nowUnix,
                          const std::optional<dto::DBusTimerConfig>& timer) {
  // Each event line is stamped with the local clock time at which it is described.
  std::string line = FormatLocalTime(nowUnix, nowUnix) + " ";
  if (event == "TimerConfigured") {
    line += "timer set";
    // Only TimerConfigured uses the record, and only while a timer exists.
    if (timer && timer->Exists) {
      line += " — pausing at " + FormatLocalTime(timer->FireAtUnix, nowUnix) + trackTail(*timer);
    }
  } else if (event == "TimerFired") {
    line += "timer fired — playing players paused";
  } else if (event == "TimerRemoved") {
    line += "timer removed";
  } else {
    // Event names not listed above are shown as received.
    line += "event " + event;
  }
  return line;
}

}  // namespace hushmere::ctl
