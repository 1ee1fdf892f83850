// The action after a firing (the timer's Choices.then): after a firing that
// paused players, a grace (30 s) announced by a notification with "Cancel",
// then suspend, hibernate, power off or lock through logind. A player the
// firing paused that plays again, "Cancel", a client's request on the timer
// or a new timer ends the grace with nothing done. A refusal costs one WARN.
#pragma once

#include <chrono>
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
#include "power/logind.h"
#include "timer/timer.h"
#include "winddown/notifier.h"

namespace hushmere::winddown {

class Then : public std::enable_shared_from_this<Then> {
 public:
  // Registers with the engine at once. Nothing reaches the notification
  // server or logind (so the system bus stays untouched) unless a firing
  // with an action paused a player. scheduler must outlive it.
  static std::shared_ptr<Then> New(std::shared_ptr<media::Players> players, std::shared_ptr<Notifier> notifier,
                                   std::shared_ptr<timer::Timer> engine, std::shared_ptr<power::Logind> logind,
                                   std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler,
                                   base::Duration grace = std::chrono::seconds(30));

  // A client asked to create or cancel a timer: a grace in progress ends.
  void ClientRequest();
  // At shutdown: leaves the engine, ends a grace, drops a call in flight.
  void Close();
  // True from the end of the firing until the action is asked for or the
  // grace is cancelled.
  bool InGrace() const { return inGrace_; }

  // Use New.
  struct token {};
  Then(token, std::shared_ptr<media::Players> players, std::shared_ptr<Notifier> notifier,
       std::shared_ptr<timer::Timer> engine, std::shared_ptr<power::Logind> logind,
       std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler, base::Duration grace);

 private:
  void start();
  void paused(const std::vector<std::string>& busNames);
  void begin(dto::AfterAction action, const std::vector<std::string>& busNames);
  void due();
  void cancel(const char* reason);
  void end();

  const std::shared_ptr<media::Players> players_;
  const std::shared_ptr<Notifier> notifier_;
  const std::shared_ptr<timer::Timer> engine_;
  const std::shared_ptr<power::Logind> logind_;
  const std::shared_ptr<base::Logger> logger_;
  base::Scheduler& scheduler_;
  const base::Duration grace_;
  std::shared_ptr<timer::Callbacks> callbacks_;
  bool closed_ = false;
  bool inGrace_ = false;
  dto::AfterAction action_ = dto::AfterAction::kNone;
  base::Source begin_;  // right after the firing's events are out
  base::Source due_;    // the grace's end
  NotificationID shown_ = 0;
  // Bumped when a grace ends, so that late reports of its watches and its
  // notification are dropped.
  uint64_t gen_ = 0;
  std::vector<bus::Subscription> watches_;
};

}  // namespace hushmere::winddown
