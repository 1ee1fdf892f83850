// The one-shot timer behind the engine: runs a routine once on the daemon's
// loop (the default GMainContext) after a delay on the monotonic clock.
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
  // was still pending. Safe to call from within the routine.
  virtual bool Stop() = 0;
};

// Starts a one-shot timer. The engine takes one so tests can drive expiries.
using Scheduler = std::function<std::shared_ptr<OneShot>(base::Duration delay, std::function<void()> fn)>;

// A loop source on the default GMainContext: fn runs on the loop thread once
// delay has passed on the monotonic clock, on the next loop iteration for a
// delay of zero or below. Delays of centuries are fine: the deadline
// saturates. Dropping the last reference stops it.
std::shared_ptr<OneShot> StartOneShot(base::Duration delay, std::function<void()> fn);

}  // namespace hushmere::timer
