// The timer engine: at most one sleep timer for the whole daemon. One
// non-recursive lock guards everything and is held through every operation,
// every hook and the whole firing; a hook must therefore never call the engine
// on its own thread, it only starts a task.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "dto/player_state.h"
#include "media/control_service.h"
#include "timer/oneshot.h"

namespace hushmere::timer {

inline const base::Error ErrTimerAlreadyExists = base::Error::New("timer already exists");
inline const base::Error ErrTimerNotFound = base::Error::New("timer not found");
inline const base::Error ErrNegativeWaitTime = base::Error::New("negative wait time");

// Hooks a front-end registers; any of them may be empty. Records are compared
// by identity.
struct Callbacks {
  std::function<void()> OnFired;         // every playing player was paused
  std::function<void()> OnTimerRemoved;  // the armed timer went away
  std::function<void()> OnConfigured;    // a timer was armed
};

class Timer {
 public:
  virtual ~Timer() = default;

  // Appends the record; duplicates and null are kept as given.
  virtual void AddCallbacks(std::shared_ptr<Callbacks> callbacks) = 0;
  // ErrTimerNotFound when no timer exists.
  virtual base::Error CancelTimer() = 0;
  // Removes an armed timer as CancelTimer does; no timer is no error.
  virtual base::Error Close() = 0;
  // ErrTimerAlreadyExists or ErrNegativeWaitTime; the engine keeps a copy.
  virtual base::Error CreateTimer(const dto::TimerConfig& config) = 0;
  // The stored configuration, shared read-only, or null when none is armed.
  virtual std::shared_ptr<const dto::TimerConfig> GetTimer() = 0;
  virtual bool HasTimer() = 0;
  // Removes the first entry that is this very record.
  virtual void RemoveCallbacks(const std::shared_ptr<Callbacks>& callbacks) = 0;
};

// The engine over the given media service, reading time through clock. Its
// expiries come from scheduler; null means the system one-shot timer
// (StartOneShot). Tests pass their own clock and scheduler.
std::shared_ptr<Timer> New(std::shared_ptr<media::ControlService> mediaControl,
                           std::shared_ptr<base::Logger> logger, base::Clock clock = base::SystemNow,
                           Scheduler scheduler = nullptr);

}  // namespace hushmere::timer
