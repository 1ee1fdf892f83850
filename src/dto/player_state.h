// Records that cross the borders between the engine, the media service and the
// front-ends. Plain values, copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace hushmere::dto {

// The MPRIS playback status exactly as the player reported it.
struct PlaybackStatus {
  std::string value;

  static inline const char* const kPlaying = "Playing";
  static inline const char* const kPaused = "Paused";
  static inline const char* const kStopped = "Stopped";

  // True for "Playing", "Paused" and "Stopped", byte for byte.
  bool Valid() const;
  bool operator==(const PlaybackStatus&) const = default;
};

// What the daemon does after a firing that paused players.
enum class AfterAction { kNone, kSuspend, kHibernate, kPowerOff, kLock };

// The choices of one timer, resolved when it is armed: each one a client did
// not give is the daemon's setting at that moment (settings file, then
// environment). All zero (and tracks 1, no action) is the daemon without any
// of them: a plain pause.
struct TimerChoices {
  base::Duration fade{};    // fade the volume out over this long before the pause
  base::Duration warn{};    // warn this long before the pause
  base::Duration rearm{};   // re-arm when playback resumes within this long
  base::Duration rewind{};  // seek back this far when a paused player plays again
  int64_t tracks = 1;       // with WaitForTrackFinish: pause at the end of the N-th track
  AfterAction then = AfterAction::kNone;

  bool operator==(const TimerChoices&) const = default;
};

struct TimerConfig {
  base::TimePoint CreatedAt;  // reported only; the engine never reads it
  base::TimePoint FireAt;
  bool WaitForTrackFinish = false;
  std::optional<base::Duration> MaxWaitTime;  // absent: no bound on the wait
  TimerChoices Choices{};
};

// "none", "suspend", "hibernate", "poweroff", "lock"; nullopt for other words.
const char* AfterActionName(AfterAction action);
std::optional<AfterAction> ParseAfterAction(std::string_view word);

// TimerConfig flattened for clients: D-Bus (bxxbx) and the socket's JSON.
struct DBusTimerConfig {
  bool Exists = false;
  int64_t FireAtUnix = 0;
  int64_t CreatedAtUnix = 0;
  bool WaitForTrackFinish = false;
  int64_t MaxWaitSeconds = 0;

  bool operator==(const DBusTimerConfig&) const = default;
};

struct PlayerState {
  std::string Service;  // well-known bus name
  PlaybackStatus Status;
  std::string TrackID;
  int64_t Position = 0;  // microseconds
  int64_t Length = 0;    // microseconds; 0 = unknown
  double Rate = 1.0;
  bool CanPause = false;

  // How long the current track still plays at the player's rate. A rate of
  // zero, below zero or not finite counts as 1.0; the result saturates.
  base::Duration Remaining() const;
};

}  // namespace hushmere::dto
