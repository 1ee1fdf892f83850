// The timer engine: at most one sleep timer for the whole daemon. It lives on
// the daemon's event loop: every operation is a plain call on the loop, the
// expiry is work at a time on the loop's scheduler, and a firing is a chain
// of asynchronous bus calls. Hooks run synchronously on the loop
// thread, in registration order, in the order the engine produced the events;
// a hook must not call back into the engine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/time.h"
#include "dto/player_state.h"
#include "media/control_service.h"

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
  // Internal, for the wind-down features: the first expiry of a timer that
  // waits for the track end has scheduled the pause for pauseAt.
  std::function<void(base::TimePoint pauseAt)> OnTrackEndScheduled;
  // Internal, for the action after a firing: every playing player was
  // paused, these ones (bus names, maybe none); right before OnFired.
  std::function<void(const std::vector<std::string>& paused)> OnPlayersPaused;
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

  // Runs op at once when no firing is in progress; otherwise parks it and
  // runs it when the firing has ended, in arrival order with the other parked
  // ops. The front-ends wrap every request in it: a request that comes during
  // a firing waits for the firing, and for nothing else.
  virtual void Submit(std::function<void()> op) = 0;
  // True from an expiry until the firing's last bus call has ended.
  virtual bool Firing() const = 0;
};

// The engine over the given media service; its clock and its expiries are
// the scheduler's (the loop; tests pass a fake that steps its own clock). The
// scheduler must outlive the engine.
std::shared_ptr<Timer> New(std::shared_ptr<media::ControlService> mediaControl,
                           std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler);

}  // namespace hushmere::timer
