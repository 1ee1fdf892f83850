// The system's power and session actions through logind on the system bus:
// suspend, hibernate, power off, lock the session. The system bus is opened
// only when an action is asked for, so a daemon that never asks never
// touches it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/loop.h"
#include "dto/player_state.h"

namespace hushmere::power {

class Logind {
 public:
  virtual ~Logind() = default;
  // Asks logind for action (not kNone) and returns at once. done gets no
  // error once logind has accepted it, or why not (an error reply: an
  // inhibitor, no permission; no system bus; no answer in time); it runs on
  // the loop, never from within Run, and not after Cancel or the end of the
  // Logind. A second Run replaces the first.
  virtual void Run(dto::AfterAction action, std::function<void(base::Error)> done) = 0;
  virtual void Cancel() = 0;
};

// org.freedesktop.login1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS when
// set); each call waits at most callTimeout.
std::shared_ptr<Logind> NewLogind(base::Loop& loop, std::chrono::milliseconds callTimeout);

}  // namespace hushmere::power
