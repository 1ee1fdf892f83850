// What hushmerectl prints: the status sentence, the status-bar form and the
// watch lines. Pure functions of the daemon's record and the current time, so
// every wording is testable without a daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dto/player_state.h"

namespace hushmere::ctl {

// Local wall-clock time of unixSeconds as "23:15:02"; "23:15:02 tomorrow" on
// the next local day; "2025-03-16 23:15:02" further away or earlier.
std::string FormatLocalTime(int64_t unixSeconds, int64_t nowUnix);

// One sentence for a person:
//   "No sleep timer is set."
//   "Pausing in 29 min 41 s (at 23:15:02), then waiting for the track to end, at most 5 min."
// Once the fire time has passed with a track wait, the daemon is waiting for
// the track to end ("Waiting for the track to end before pausing, at most
// until 23:20:02."); without one the pause is happening ("Pausing now.").
std::string DescribeTimer(const dto::DBusTimerConfig& timer, int64_t nowUnix);

// The remaining time for status bars ("29:41", "1:05:00"); empty when no
// timer is set; "0:00" once the fire time has passed.
std::string ShortStatus(const dto::DBusTimerConfig& timer, int64_t nowUnix);

// One watch line: "23:15:02 timer fired — playing players paused". For a
// TimerConfigured event, timer (when known) adds when the pause is due.
std::string DescribeEvent(const std::string& event, int64_t nowUnix,
                          const std::optional<dto::DBusTimerConfig>& timer = std::nullopt);

}  // namespace hushmere::ctl
