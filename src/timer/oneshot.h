// The one-shot system timer behind the engine: runs a routine once, on a
// thread of its own, after a delay measured on the monotonic clock.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"

namespace hushmere::timer {

// A pending expiry.
class OneShot {
 public:
  virtual ~OneShot() = default;
  // Keeps the routine from running if it has not started yet; true when it
  // was still pending. Never waits for a routine that already runs, so it may
  // be called while holding a lock that the routine takes.
  virtual bool Stop() = 0;
};

// Starts a one-shot timer. The engine takes one so tests can drive expiries.
using Scheduler = std::function<std::shared_ptr<OneShot>(base::Duration delay, std::function<void()> fn)>;

// The system one-shot timer: fn runs on a new task once delay has passed on
// the monotonic clock, at once for a delay of zero or below. Delays of
// centuries are fine: the wait never computes a deadline beyond the clock's
// range. fn must own (or share) what it touches; the task keeps fn alive
// until it has returned.
std::shared_ptr<OneShot> StartOneShot(base::Duration delay, std::function<void()> fn);

}  // namespace hushmere::timer
