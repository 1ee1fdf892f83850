// The timer as the socket's "status" tells it (its choices, its phase, the
// estimated end of the track it waits for), and "arm" requests: what the
// socket carries beyond the record that both transports know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "dto/player_state.h"
#include "wire/json.h"

namespace hushmere::ctl {

// Error names of the socket that only the client's newer commands meet.
inline constexpr const char* kErrUnknownCommandName = "quorvel.Dozewick.Error.UnknownCommand";
inline constexpr const char* kErrInvalidSettingsName = "quorvel.Dozewick.Error.InvalidSettings";

struct TimerStatus {
  dto::DBusTimerConfig timer;
  // True when the daemon answered "status": the fields below are its word.
  // False for the record alone (get, GetTimer): they hold the defaults.
  bool detailed = false;
  std::string phase;                   // "idle", "armed", "waiting", "fading"
  std::optional<double> trackEndUnix;  // phase "waiting": when the track is expected to end
  int64_t tracks = 1;
  int64_t fade = 0, warn = 0, rearm = 0, rewind = 0;  // seconds
  std::string then = "none";

  bool operator==(const TimerStatus&) const = default;
};

// The record alone, as get and D-Bus give it.
TimerStatus StatusOfRecord(const dto::DBusTimerConfig& timer);

// The "result" of the socket's status answer.
base::Result<TimerStatus> TimerStatusFromJson(const wire::Json& result);

// What "arm" asks for. Unset members are left to the daemon's settings.
struct ArmRequest {
  std::optional<int64_t> seconds;  // nullopt: the daemon's default length
  bool trackEnd = false;
  int64_t maxWaitSeconds = 0;
  std::optional<int64_t> tracks, fade, warn, rearm, rewind;
  std::string then;
};

// "arm 1800 track_end=true max_wait=600 fade=60": keys in a fixed order, only
// those given; track_end and max_wait only with a track wait.
std::string ArmLine(const ArmRequest& request);

// A timer like status's, due in seconds, every choice spelt out so that the
// daemon's settings of the moment change none of them.
ArmRequest ArmAgain(const TimerStatus& status, int64_t seconds);

}  // namespace hushmere::ctl
