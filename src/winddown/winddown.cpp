#include "winddown/winddown.h"

#include <optional>
#include <utility>
#include <vector>

#include "winddown/fade.h"
#include "winddown/rearm.h"
#include "winddown/warning.h"

namespace hushmere::winddown {
namespace {

using base::Duration;

class windDown final : public WindDown, public std::enable_shared_from_this<windDown> {
 public:
  windDown(std::shared_ptr<timer::Timer> engine, base::Scheduler& scheduler, Duration closeWait, Config config,
           bool perTimer, std::shared_ptr<Fade> fade, std::shared_ptr<Warning> warning, std::shared_ptr<Rearm> rearm)
      : engine_(std::move(engine)),
        scheduler_(scheduler),
        closeWait_(closeWait),
        config_(config),
        perTimer_(perTimer),
        fade_(std::move(fade)),
        warning_(std::move(warning)),
        rearm_(std::move(rearm)) {}

  // One record with the engine for the three features.
  void Start() {
    std::weak_ptr<windDown> self = weak_from_this();
    callbacks_ = std::make_shared<timer::Callbacks>();
    callbacks_->OnConfigured = [self] {
      if (auto me = self.lock()) me->onConfigured();
    };
    callbacks_->OnTrackEndScheduled = [self](base::TimePoint pauseAt) {
      if (auto me = self.lock(); me && me->fade_) {
        const Duration fade = me->lengths().fade;
        if (fade > Duration::zero()) me->fade_->Schedule(pauseAt, fade);
      }
    };
    callbacks_->OnFired = [self] {
      if (auto me = self.lock()) me->onFired();
    };
    callbacks_->OnTimerRemoved = [self] {
      if (auto me = self.lock()) me->onTimerRemoved();
    };
    engine_->AddCallbacks(callbacks_);
  }

  void Close(std::function<void()> done) override {
    if (closing_) {
      if (!closing_->finished) {
        closing_->dones.push_back(std::move(done));
      } else {
        later_.push_back(scheduler_.After(Duration::zero(), std::move(done)));
      }
      return;
    }
    closing_ = std::make_shared<closing>();
    closing_->dones.push_back(std::move(done));
    std::shared_ptr<closing> waiting = closing_;
    // Close's own count, given back on the loop: done never runs from
    // within Close, even when nothing is to be waited for.
    waiting->pending = 1;
    Duration bound = Duration::zero();  // every feature off: nothing was started, nothing to wait for
    if (callbacks_) {
      engine_->RemoveCallbacks(callbacks_);
      if (fade_) {
        waiting->pending++;
        fade_->RestoreNow([waiting] { waiting->settle(); });
      }
      if (warning_) warning_->Close();
      if (rearm_) rearm_->Close();
      bound = closeWait_;
    }
    // Sources of ours: if the wind-down goes before they ran, so does done.
    later_.push_back(scheduler_.After(Duration::zero(), [waiting] { waiting->settle(); }));
    bound_ = scheduler_.After(bound, [waiting] { waiting->finish(); });
  }

 private:
  // The wait of Close: the restores still out, and whom to tell once they
  // are in or the bound passed.
  struct closing {
    size_t pending = 0;
    bool finished = false;
    std::vector<std::function<void()>> dones;

    void settle() {
      if (pending > 0 && --pending == 0) finish();
    }
    void finish() {
      if (finished) return;
      finished = true;
      std::vector<std::function<void()>> waiting = std::move(dones);
      dones.clear();
      for (auto& done : waiting) {
        if (done) done();
      }
    }
  };

  // The lengths for the timer armed last: its own choices, or the
  // daemon-wide ones.
  Config lengths() const {
    if (!perTimer_) return config_;
    if (!armed_) return Config{};
    const dto::TimerChoices& c = armed_->Choices;
    return Config{c.fade, c.warn, c.rearm};
  }

  void onConfigured() {
    // A plain read of the engine's stored record; it changes nothing.
    std::shared_ptr<const dto::TimerConfig> config = engine_->GetTimer();
    if (!config) return;
    armed_ = *config;
    const Config length = lengths();
    if (rearm_) rearm_->Stop();  // a new timer ends the wait for a resumed play
    // A timer that waits for the track end fades before its second expiry,
    // once the engine knows when that is.
    if (fade_ && length.fade > Duration::zero() && !config->WaitForTrackFinish) {
      fade_->Schedule(config->FireAt, length.fade);
    }
    if (warning_) warning_->Armed(*config, length.warn);
  }

  void onFired() {
    if (fade_) fade_->Stop();
    if (warning_) warning_->Ended();
    if (rearm_ && armed_) {
      const Duration window = lengths().rearm;
      if (window > Duration::zero()) rearm_->Fired(*armed_, window);
    }
  }

  void onTimerRemoved() {
    if (fade_) fade_->Stop();
    if (warning_) warning_->Ended();
  }

  const std::shared_ptr<timer::Timer> engine_;
  base::Scheduler& scheduler_;
  const Duration closeWait_;
  const Config config_;  // the lengths of every timer unless perTimer_
  const bool perTimer_;
  // The features that are on (all three when perTimer_); null when off.
  const std::shared_ptr<Fade> fade_;
  const std::shared_ptr<Warning> warning_;
  const std::shared_ptr<Rearm> rearm_;
  std::shared_ptr<timer::Callbacks> callbacks_;  // registered with the engine until Close
  std::optional<dto::TimerConfig> armed_;        // the last timer armed, for the re-arm's length
  std::shared_ptr<closing> closing_;             // Close's wait, from the first Close on
  base::Source bound_;                           // ends that wait at the latest
  std::vector<base::Source> later_;              // Close's hand-backs to the loop
};

}  // namespace

std::shared_ptr<WindDown> New(std::shared_ptr<media::Players> players, std::shared_ptr<Notifier> notifier,
                              std::shared_ptr<timer::Timer> engine, std::shared_ptr<base::Logger> logger,
                              base::Scheduler& scheduler, Config config, Options options) {
  const Duration off = Duration::zero();
  std::shared_ptr<Fade> fade;
  std::shared_ptr<Warning> warning;
  std::shared_ptr<Rearm> rearm;
  const bool all = options.perTimer;
  if (all || config.fade > off) {
    fade = Fade::New(players, logger, scheduler, config.fade, options.fadeStep, options.fadeJournal);
  }
  if (all || config.warn > off) {
    warning = Warning::New(std::move(notifier), engine, logger, scheduler, config.warn, options.extendBy);
  }
  if (all || config.rearm > off) {
    rearm = Rearm::New(std::move(players), engine, std::move(logger), scheduler, config.rearm);
  }
  auto w = std::make_shared<windDown>(std::move(engine), scheduler, options.closeWait, config, all, std::move(fade),
                                      std::move(warning), std::move(rearm));
  if (all || config.Enabled()) w->Start();
  return w;
}

std::shared_ptr<WindDown> New(std::shared_ptr<media::Players> players, bus::ConnectionPtr connection,
                              std::shared_ptr<timer::Timer> engine, std::shared_ptr<base::Logger> logger,
                              base::Scheduler& scheduler, Config config, Options options) {
  // Only a warning talks to the notification server.
  std::shared_ptr<Notifier> notifier;
  if (options.perTimer || config.warn > Duration::zero()) {
    notifier = NewBusNotifier(std::move(connection), options.callTimeout);
  }
  return New(std::move(players), std::move(notifier), std::move(engine), std::move(logger), scheduler, config, options);
}

}  // namespace hushmere::winddown
