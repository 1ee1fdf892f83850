// The re-arm: for `window` after a firing that paused players, the players
// then paused are watched, and the first one that plays again arms a timer of
// the same length and track-end settings as the one that fired. Once per
// firing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/loop.h"
#include "base/time.h"
#include "bus/signal.h"
#include "dto/player_state.h"
#include "media/control.h"
#include "timer/timer.h"

namespace hushmere::winddown {

class Rearm : public std::enable_shared_from_this<Rearm> {
 public:
  // Waits through scheduler, which must outlive the re-arm.
  static std::shared_ptr<Rearm> New(std::shared_ptr<media::Players> players, std::shared_ptr<timer::Timer> engine,
                                    std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler,
                                    base::Duration window);

  // The firing of fired paused the players: the watch starts, in place of
  // any earlier one.
  void Fired(const dto::TimerConfig& fired);
  // The same with a window of this timer's own.
  void Fired(const dto::TimerConfig& fired, base::Duration window);
  // Ends the watch (a client armed a timer).
  void Stop();
  // At shutdown: as Stop, and a re-arm still waiting for a firing to end
  // does nothing.
  void Close();

  // Use New.
  struct token {};
  Rearm(token, std::shared_ptr<media::Players> players, std::shared_ptr<timer::Timer> engine,
        std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler, base::Duration window);

 private:
  void watch(uint64_t gen, const dto::TimerConfig& fired, const std::vector<media::PlayerReading>& players);
  void rearm(const std::string& busName, const dto::TimerConfig& fired);

  const std::shared_ptr<media::Players> players_;
  const std::shared_ptr<timer::Timer> engine_;
  const std::shared_ptr<base::Logger> logger_;
  base::Scheduler& scheduler_;
  const base::Duration window_;
  bool closed_ = false;
  base::Source end_;  // the window's end
  // Bumped when a watch ends, so that its late reading and the changes its
  // players report are dropped.
  uint64_t gen_ = 0;
  std::vector<bus::Subscription> watches_;
};

}  // namespace hushmere::winddown
