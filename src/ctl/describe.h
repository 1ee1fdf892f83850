// What hushmerectl prints: the status in each of its forms and the watch
// lines. Pure functions of the daemon's record and the current time, so every
// wording is testable without a daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ctl/timer_status.h"
#include "dto/player_state.h"

namespace hushmere::ctl {

// Where a timer stands, as far as a client can tell from its record.
enum class Phase {
  kIdle,      // no timer
  kArmed,     // counting down to its fire time
  kTrackEnd,  // the fire time has passed; waiting for the track to end
  kPausing,   // due (or its track wait ran out): the pause is under way
};
Phase PhaseOf(const dto::DBusTimerConfig& timer, int64_t nowUnix);
// When the wait for the end of a track ends at the latest: the fire time plus
// the maximum wait (saturated); meaningful only when there is a bound.
int64_t TrackWaitBoundUnix(const dto::DBusTimerConfig& timer);
// "idle", "armed", "track-end", "pausing".
const char* PhaseName(Phase phase);

// The output forms of status.
enum class StatusForm { kSentence, kShort, kJson, kWaybar };

// One line (no line feed) of status in the given form. timer is nullopt when
// the daemon cannot be reached (a follower waiting for it):
//   kSentence "Pausing in 29 min 41 s (at 23:15:02)."
//   kShort    "29:41"; "♪" while waiting for the track to end; "" when idle
//             or offline
//   kJson     the daemon's record and "phase" ("offline" when unreachable)
//   kWaybar   {"text","tooltip","class","percentage"} for waybar's custom
//             module; class "offline" (and text "⏾ off") when unreachable
std::string FormatStatus(StatusForm form, const std::optional<dto::DBusTimerConfig>& timer, int64_t nowUnix);

// How status is shown beyond its form.
struct StatusOptions {
  std::string idleText;  // kWaybar, kShort: the text while no timer is set (else empty, hiding the module)
};

// FormatStatus with what the socket's status adds: while the daemon waits for
// the end of a track whose end it knows, the time left ("♪ 2:41") in every
// form but kJson, which gets "trackEndUnix".
std::string FormatStatusOf(StatusForm form, const std::optional<TimerStatus>& status, int64_t nowUnix,
                           const StatusOptions& options = {});

// The seconds until the pause while the daemon waits for a track whose end
// it told (capped by the wait's bound); nullopt otherwise.
std::optional<int64_t> TrackSecondsLeft(const TimerStatus& status, int64_t nowUnix);

// Local wall-clock time of unixSeconds as "23:15:02"; "23:15:02 tomorrow" on
// the next local day; "2025-03-16 23:15:02" further away or earlier.
std::string FormatLocalTime(int64_t unixSeconds, int64_t nowUnix);

// One sentence for a person:
//   "No sleep timer is set."
//   "Pausing in 29 min 41 s (at 23:15:02), then waiting for the track to end, at most 5 min."
// Once the fire time has passed with a track wait, the daemon waits for the
// track to end ("Pausing at the end of the current track, at the latest at
// 23:20:02."); without one the pause is happening ("Pausing now.").
std::string DescribeTimer(const dto::DBusTimerConfig& timer, int64_t nowUnix);

// The remaining time for status bars ("29:41", "1:05:00"); empty when no
// timer is set; kTrackEndMark while waiting for the end of a track; "0:00"
// while the pause is under way.
std::string ShortStatus(const dto::DBusTimerConfig& timer, int64_t nowUnix);
inline constexpr const char* kTrackEndMark = "♪";

// One watch line: "23:15:02 timer fired — playing players paused". For a
// TimerConfigured event, timer (when known) adds when the pause is due.
std::string DescribeEvent(const std::string& event, int64_t nowUnix,
                          const std::optional<dto::DBusTimerConfig>& timer = std::nullopt);

}  // namespace hushmere::ctl
