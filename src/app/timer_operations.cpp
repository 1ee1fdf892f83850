/*
 * Carries out the timer operations against the engine and logs each create and cancel outcome with
 * the front-end's own words, handing the engine's error back unchanged. HasTimer and GetTimer read
 * the engine directly, and GetTimer turns the stored configuration into the client record through
 * ToDBusTimerConfig.
 */
#include "app/timer_operations.h"

namespace hushmere::app {

TimerOperations::TimerOperations(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
                                 base::Clock now, OperationWords words)
    : logger_(std::move(logger)), timer_(std::move(timer)), now_(std::move(now)), words_(words) {}

base::Error TimerOperations::CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) {
  dto::TimerConfig config;
  // Zero or a negative count leaves MaxWaitTime empty, which ToDBusTimerConfig reports back as 0.
  if (maxWaitSeconds > 0) config.MaxWaitTime = base::Seconds(maxWaitSeconds);
  config.CreatedAt = now_();
  // The clock is read a second time here, so FireAt minus CreatedAt can exceed fireInSeconds by
  // the time between the two readings.
  config.FireAt = now_() + base::Seconds(fireInSeconds);
  config.WaitForTrackFinish = waitForTrackFinish;
  base::Error err = timer_->CreateTimer(config);
  if (err) {
    logger_->Warn(words_.createFailed, {{"fire_in_seconds", fireInSeconds},
                                        {"wait_for_track_finish", waitForTrackFinish},
                                        {"max_wait_seconds", maxWaitSeconds},
                                        {"error", err}});
  } else {
    logger_->Info(words_.created, {{"fire_at", config.FireAt},
                                   {"wait_for_track_finish", waitForTrackFinish},
                                   {"max_wait_seconds", maxWaitSeconds}});
  }
  return err;
}

base::Error TimerOperations::CancelTimer() {
  base::Error err = timer_->CancelTimer();
  if (err) {
    logger_->Warn(words_.cancelFailed, {{"error", err}});
  } else {
    logger_->Info(words_.cancelled);
  }
  return err;
}

bool TimerOperations::HasTimer() { return timer_->HasTimer(); }

dto::DBusTimerConfig TimerOperations::GetTimer() { return ToDBusTimerConfig(timer_->GetTimer().get()); }

dto::DBusTimerConfig ToDBusTimerConfig(const dto::TimerConfig* config) {
  // A null configuration gives the default record, with Exists false.
  if (!config) return {};
  dto::DBusTimerConfig out;
  out.Exists = true;
  out.FireAtUnix = config->FireAt.UnixSeconds();
  out.CreatedAtUnix = config->CreatedAt.UnixSeconds();
  out.WaitForTrackFinish = config->WaitForTrackFinish;
  // Dividing the count by 1,000,000,000 truncates toward zero: a count of 90,500,000,000 gives 90.
  out.MaxWaitSeconds = config->MaxWaitTime ? config->MaxWaitTime->count() / 1'000'000'000 : 0;
  return out;
}

}  // namespace hushmere::app
