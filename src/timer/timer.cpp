#include "timer/timer.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hushmere::timer {
namespace {

using base::Duration;
using base::Error;
using base::TimePoint;
using PlayerList = std::vector<std::shared_ptr<dto::PlayerState>>;

enum waiterState : int {
  waiterStateNone = 0,              // no timer is armed
  waiterStateNormal = 1,            // the one-shot timer waits for FireAt
  waiterStateWaitingForFinish = 2,  // expired; the one-shot timer waits for the end of a track
};

// The hooks of every registered record, one notifier per kind. Called only
// with the engine lock held.
struct notifiers {
  std::function<void()> onFired;
  std::function<void()> onTimerRemoved;
  std::function<void()> onConfigured;
};

class timer final : public Timer, public std::enable_shared_from_this<timer> {
 public:
  timer(std::shared_ptr<media::ControlService> mediaControl_, std::shared_ptr<base::Logger> logger_,
        base::Clock now_, Scheduler scheduler_)
      : mediaControl(std::move(mediaControl_)),
        logger(std::move(logger_)),
        now(std::move(now_)),
        scheduler(std::move(scheduler_)) {}

  ~timer() override {
    // A firing holds a strong reference while it runs, so none runs now. Stop
    // the pending one-shot timer so its task ends at once rather than at the
    // expiry, when it would find the engine gone.
    if (oneShot) oneShot->Stop();
  }

  void AddCallbacks(std::shared_ptr<Callbacks> record) override {
    std::lock_guard lock(mutex);
    callbacks.push_back(std::move(record));
  }

  void RemoveCallbacks(const std::shared_ptr<Callbacks>& record) override {
    std::lock_guard lock(mutex);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (*it == record) {  // the same record, not one of equal contents
        callbacks.erase(it);
        return;
      }
    }
  }

  Error CancelTimer() override { return cancelTimer(true); }

  Error Close() override {
    std::lock_guard lock(mutex);
    Error err = cancelTimer(false);
    if (!err || base::Is(err, ErrTimerNotFound)) return {};
    return Error::Wrap("failed cancelling timer", err);
  }

  Error CreateTimer(const dto::TimerConfig& config) override {
    std::lock_guard lock(mutex);
    if (hasTimer(false)) return ErrTimerAlreadyExists;
    Duration delay = config.FireAt - now();
    if (delay < Duration::zero()) return ErrNegativeWaitTime;
    // Even with no delay the firing waits for this lock, so it always comes
    // after the configuration is stored and OnConfigured has run.
    schedule(delay);
    currentConfig = std::make_shared<const dto::TimerConfig>(config);
    state = waiterStateNormal;
    getCallbacks().onConfigured();
    return {};
  }

  std::shared_ptr<const dto::TimerConfig> GetTimer() override {
    std::lock_guard lock(mutex);
    return hasTimer(false) ? currentConfig : nullptr;
  }

  bool HasTimer() override { return hasTimer(true); }

 private:
  // lock: take the engine lock here; false when the caller holds it.
  bool hasTimer(bool lock) {
    std::unique_lock guard(mutex, std::defer_lock);
    if (lock) guard.lock();
    return oneShot != nullptr && currentConfig != nullptr;
  }

  // lock: as for hasTimer.
  Error cancelTimer(bool lock) {
    std::unique_lock guard(mutex, std::defer_lock);
    if (lock) guard.lock();
    if (!hasTimer(false)) return ErrTimerNotFound;
    // A firing that already started is not held back; it waits for the lock
    // and then finds that its one-shot timer is no longer ours.
    oneShot->Stop();
    oneShot.reset();
    oneShotID = 0;
    currentConfig.reset();
    state = waiterStateNone;
    getCallbacks().onTimerRemoved();
    return {};
  }

  notifiers getCallbacks() {
    // Each notifier walks the list as it is when called. Hooks run under the
    // engine lock, so nothing can change the list while it is walked.
    auto notifier = [this](std::function<void()> Callbacks::*hook) {
      return [this, hook] {
        for (size_t i = 0; i < callbacks.size(); ++i) {
          std::shared_ptr<Callbacks> record = callbacks[i];
          if (record && (*record).*hook) ((*record).*hook)();
        }
      };
    };
    return {notifier(&Callbacks::OnFired), notifier(&Callbacks::OnTimerRemoved),
            notifier(&Callbacks::OnConfigured)};
  }

  // Arms a new one-shot timer that fires this engine after delay, in place of
  // any earlier one. Called with the lock held.
  void schedule(Duration delay) {
    uint64_t id = ++lastOneShotID;
    std::weak_ptr<timer> self = weak_from_this();
    oneShot = scheduler(delay, [self, id] {
      // The engine may be gone (tests drop it with an expiry pending).
      if (std::shared_ptr<timer> engine = self.lock()) engine->fire(id);
    });
    oneShotID = id;
  }

  // Runs on the one-shot timer's task; id names the one-shot timer that ran.
  void fire(uint64_t id) {
    std::lock_guard lock(mutex);
    // A firing belongs to the one-shot timer that scheduled it: once that one
    // was cancelled or replaced, the firing must not act on a newer timer.
    if (!hasTimer(false) || id != oneShotID) {
      logger->Warn(ErrTimerNotFound.Message());
      return;
    }
    switch (state) {
      case waiterStateNone:
        logger->Warn("the status of the timer is none");
        return;
      case waiterStateNormal:
        if (Error err = fireNormal()) logger->Error(err.Message());
        return;
      case waiterStateWaitingForFinish:
        if (Error err = pausePlayers()) logger->Error(err.Message());
        (void)cancelTimer(false);
        return;
      default:
        logger->Error("invalid timer state");
        return;
    }
  }

  Error fireNormal() {
    if (!currentConfig->WaitForTrackFinish) {
      Error err = pausePlayers();
      (void)cancelTimer(false);
      return err;
    }

    auto [players, err] = getActivePlayers();
    if (err) {
      (void)cancelTimer(false);
      return Error::Wrap("failed getting active players", err);
    }
    if (players.empty()) {
      (void)cancelTimer(false);
      return {};
    }

    logger->Info("rescheduling pause because wait for finish is enabled");
    const TimePoint start = now();
    std::optional<TimePoint> end;
    for (const auto& player : players) {
      TimePoint candidate = start + player->Remaining();
      if (!end || candidate < *end) end = candidate;  // among equal ends the first player counts
    }
    const TimePoint bound = currentConfig->MaxWaitTime ? start + *currentConfig->MaxWaitTime : *end;
    if (*end > bound) {
      logger->Info(
          "the playback will finish after the maximum configured wait time, rescheduling it for max wait time "
          "instead");
      end = bound;
    }
    state = waiterStateWaitingForFinish;
    schedule(*end - start);
    return {};
  }

  Error pausePlayers() {
    auto [players, err] = getActivePlayers();
    if (err) return Error::Wrap("failed getting active players", err);
    for (const auto& player : players) {
      if (Error pauseErr = mediaControl->Pause(player->Service)) {
        return Error::Wrap("failed pausing player " + player->Service, pauseErr);
      }
    }
    getCallbacks().onFired();
    return {};
  }

  base::Result<PlayerList> getActivePlayers() {
    auto [players, err] = mediaControl->GetPlayers();
    if (err) return {{}, Error::Wrap("failed getting players", err)};
    PlayerList active;
    for (auto& player : players) {
      if (player && player->Status.value == dto::PlaybackStatus::kPlaying) active.push_back(std::move(player));
    }
    return {std::move(active), {}};
  }

  const std::shared_ptr<media::ControlService> mediaControl;
  const std::shared_ptr<base::Logger> logger;
  std::mutex mutex;  // the engine lock: guards every mutable field below
  const base::Clock now;
  const Scheduler scheduler;
  // The pending expiry ("timer"); set and cleared together with currentConfig.
  std::shared_ptr<OneShot> oneShot;                       // guarded by mutex
  uint64_t oneShotID = 0;                                 // guarded by mutex: names oneShot to its firing
  uint64_t lastOneShotID = 0;                             // guarded by mutex
  std::shared_ptr<const dto::TimerConfig> currentConfig;  // guarded by mutex; never changed once stored
  waiterState state = waiterStateNone;                    // guarded by mutex
  std::vector<std::shared_ptr<Callbacks>> callbacks;      // guarded by mutex; may repeat, may hold null
};

}  // namespace

std::shared_ptr<Timer> New(std::shared_ptr<media::ControlService> mediaControl, std::shared_ptr<base::Logger> logger,
                           base::Clock clock, Scheduler scheduler) {
  if (!scheduler) scheduler = StartOneShot;
  return std::make_shared<timer>(std::move(mediaControl), std::move(logger), std::move(clock), std::move(scheduler));
}

}  // namespace hushmere::timer
