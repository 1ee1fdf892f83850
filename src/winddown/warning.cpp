/*
 * Shows one desktop notification a set lead before an armed timer's due instant and turns its two
 * buttons into engine calls. Armed schedules show through the scheduler. show asks the notifier
 * and, once the server answers, keeps the id in shown_. Ended and Close cancel the pending warning
 * and close the one on screen. armedGen_ ties each server answer to the round that asked for it,
 * and button presses reach extend or cancel only through engine_->Submit.
 */
#include "winddown/warning.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "winddown/timer_log.h"

namespace hushmere::winddown {
namespace {

using base::Duration;

constexpr const char* kActionExtend = "extend";
constexpr const char* kActionCancel = "cancel";

// "1 minute", "90 seconds", "2 minutes": how a warning names its lead.
std::string spokenDuration(Duration d) {
  // Rounds to the nearest second and never goes below one: 89.6 s gives "90 seconds", 120 s gives
  // "2 minutes", and 200 ms gives "1 second".
  int64_t s = std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count(), 1);
  if (s % 60 == 0) return std::to_string(s / 60) + (s == 60 ? " minute" : " minutes");
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

std::shared_ptr<Warning> Warning::New(std::shared_ptr<Notifier> notifier, std::shared_ptr<timer::Timer> engine,
                                      std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler,
                                      base::Duration lead, base::Duration extendBy) {
  // Built through make_shared so that weak_from_this works in show and onAction.
  return std::make_shared<Warning>(token{}, std::move(notifier), std::move(engine), std::move(logger), scheduler, lead,
                                   extendBy);
}

Warning::Warning(token, std::shared_ptr<Notifier> notifier, std::shared_ptr<timer::Timer> engine,
                 std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler, base::Duration lead,
                 base::Duration extendBy)
    : notifier_(std::move(notifier)),
      engine_(std::move(engine)),
      logger_(std::move(logger)),
      scheduler_(scheduler),
      lead_(lead),
      extendBy_(extendBy) {}

void Warning::Armed(const dto::TimerConfig& config) { Armed(config, lead_); }

void Warning::Armed(const dto::TimerConfig& config, base::Duration leadTime) {
  // Any earlier scheduled warning goes first, so arming again replaces it rather than adding a
  // second one.
  due_.Cancel();
  if (closed_ || leadTime <= Duration::zero()) return;
  // With FireAt 10 minutes ahead and a 1 minute lead, the warning shows after 9 minutes; with
  // FireAt 30 seconds ahead, none shows.
  const Duration left = config.FireAt - scheduler_.Now();
  if (left < leadTime) return;  // armed too close to its due instant to warn
  const bool trackEnd = config.WaitForTrackFinish;
  // The source is ours: its work never runs after we are gone.
  due_ = scheduler_.After(left - leadTime, [this, trackEnd, leadTime] { show(trackEnd, leadTime); });
}

void Warning::show(bool trackEnd, base::Duration leadTime) {
  const std::string lead = spokenDuration(leadTime);
  Notification n;
  n.appName = "hushmere";
  n.summary = trackEnd ? "Pausing playback at the end of the track" : "Pausing playback in " + lead;
  n.body = trackEnd ? "The sleep timer ends in " + lead + "; playback pauses when the current track ends."
                    : "The sleep timer pauses every playing player in " + lead + ".";
  n.actions = {{kActionExtend, "+15 min"}, {kActionCancel, "Cancel"}};
  n.expireTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(leadTime);
  // If Ended bumps armedGen_ between the request and the answer, the answer sees a different value
  // and closes its notification.
  const uint64_t armedAt = armedGen_;
  // The callbacks hold only a weak reference, so a pending server answer never keeps the warning
  // alive.
  std::weak_ptr<Warning> self = weak_from_this();
  notifier_->Show(
      n,
      [self](const std::string& key) {
        if (auto me = self.lock()) me->onAction(key);
      },
      [self, armedAt](base::Result<NotificationID> shown) {
        auto me = self.lock();
        if (!me) return;
        if (shown.err) {
          // One attempt per timer: no server, one that did not answer, or an
          // answer without a usable id.
          me->logger_->Warn("Failed to show warning notification", {{"error", shown.err}});
          return;
        }
        if (me->closed_ || armedAt != me->armedGen_) {
          // The timer went away while the server was answering.
          me->notifier_->Close(shown.value);
          return;
        }
        me->shown_ = shown.value;
      });
}

void Warning::Ended() {
  // Bumped first so that a Show answer still in flight closes its own notification instead of
  // storing it in shown_.
  ++armedGen_;
  due_.Cancel();
  if (shown_ == 0) return;
  NotificationID id = shown_;
  // Reset before closing so that a later Ended finds nothing left to close.
  shown_ = 0;
  notifier_->Close(id);
}

void Warning::Close() {
  Ended();
  // Set after Ended; from then on Armed, onAction and any extend or cancel already submitted do
  // nothing.
  closed_ = true;
}

void Warning::onAction(const std::string& key) {
  if (closed_) return;
  // closed_ is checked again when the engine runs the work, because Close can come in between;
  // keys other than the two actions are ignored.
  std::weak_ptr<Warning> self = weak_from_this();
  if (key == kActionExtend) {
    engine_->Submit([self] {
      if (auto me = self.lock(); me && !me->closed_) me->extend();
    });
  } else if (key == kActionCancel) {
    engine_->Submit([self] {
      if (auto me = self.lock(); me && !me->closed_) me->cancel();
    });
  }
}

void Warning::extend() {
  std::shared_ptr<const dto::TimerConfig> current = engine_->GetTimer();
  if (!current) return;  // it fired or went away meanwhile
  const base::TimePoint now = scheduler_.Now();
  dto::TimerConfig next = *current;
  next.CreatedAt = now;
  // Counts from the later of the due instant and now, so with a 15 minute extendBy, due in 1
  // minute becomes due in 16, and a timer already past due becomes due 15 minutes from now.
  next.FireAt = std::max(current->FireAt, now) + extendBy_;
  // The timer is replaced by a cancel and then a create; each failure is logged and ends the
  // method.
  if (base::Error err = engine_->CancelTimer()) {
    logger_->Warn("Failed to cancel timer from notification", {{"error", err}});
    return;
  }
  if (base::Error err = engine_->CreateTimer(next)) {
    logger_->Warn("Failed to create timer from notification", {{"error", err}});
    return;
  }
  logger_->Info("Timer created from notification", {{"fire_at", next.FireAt},
                                                    {"wait_for_track_finish", next.WaitForTrackFinish},
                                                    {"max_wait_seconds", MaxWaitSeconds(next)}});
}

void Warning::cancel() {
  if (base::Error err = engine_->CancelTimer()) {
    logger_->Warn("Failed to cancel timer from notification", {{"error", err}});
    return;
  }
  logger_->Info("Timer cancelled from notification");
}

}  // namespace hushmere::winddown
