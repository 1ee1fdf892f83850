// The warning: a desktop notification `lead` before the timer's due instant,
// with "+15 min" (the same timer, due extendBy later) and "Cancel". It is
// closed when the timer fires or goes away. A notification that cannot be
// shown costs one WARN and delays nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "base/log.h"
#include "base/loop.h"
#include "base/time.h"
#include "dto/player_state.h"
#include "timer/timer.h"
#include "winddown/notifier.h"

namespace hushmere::winddown {

class Warning : public std::enable_shared_from_this<Warning> {
 public:
  // Waits through scheduler, which must outlive the warning.
  static std::shared_ptr<Warning> New(std::shared_ptr<Notifier> notifier, std::shared_ptr<timer::Timer> engine,
                                      std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler,
                                      base::Duration lead, base::Duration extendBy);

  // A timer was armed: the warning is due lead before its FireAt; none for a
  // timer armed closer than that to it.
  void Armed(const dto::TimerConfig& config);
  // The same with a lead of this timer's own; none when it is zero.
  void Armed(const dto::TimerConfig& config, base::Duration lead);
  // The timer fired or went away: no warning for it, and the one on screen
  // is closed.
  void Ended();
  // At shutdown: as Ended, and no action runs from now on.
  void Close();

  // Use New.
  struct token {};
  Warning(token, std::shared_ptr<Notifier> notifier, std::shared_ptr<timer::Timer> engine,
          std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler, base::Duration lead,
          base::Duration extendBy);

 private:
  void show(bool trackEnd, base::Duration lead);
  void onAction(const std::string& key);
  void extend();
  void cancel();

  const std::shared_ptr<Notifier> notifier_;
  const std::shared_ptr<timer::Timer> engine_;
  const std::shared_ptr<base::Logger> logger_;
  base::Scheduler& scheduler_;
  const base::Duration lead_;
  const base::Duration extendBy_;
  bool closed_ = false;
  base::Source due_;          // the scheduled notification
  NotificationID shown_ = 0;  // on screen; 0: none
  uint64_t armedGen_ = 0;     // bumped when the warned-of timer goes away
};

}  // namespace hushmere::winddown
