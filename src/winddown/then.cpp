/*
 * Runs a power action a grace period after a firing that paused players, unless something shows
 * the user is awake. start hooks the engine: OnPlayersPaused leads to paused, and OnConfigured
 * leads to cancel. paused defers begin through a zero-delay source. begin arms due_ for the grace,
 * watches each paused player and shows a notification with a Cancel action. due asks logind for
 * the action, while cancel drops it; both go through end, which bumps gen_, cancels both sources,
 * drops the watches and closes the notification. Callbacks check gen_ so that a later grace
 * ignores them.
 */
#include "winddown/then.h"

#include <algorithm>
#include <utility>

namespace hushmere::winddown {
namespace {

// Sent as the notification's only action key and compared with the key its action reports.
constexpr const char* kActionCancel = "cancel";

struct actionWords {
  const char* announce;  // "Suspending in 30 seconds"
  const char* doing;     // logged as the call goes out
  const char* failed;    // logged when logind refuses
  const char* cancelled;
};

// kNone shares the suspend wording, but it never gets this far, because paused returns first for
// it.
actionWords wordsFor(dto::AfterAction action) {
  switch (action) {
    case dto::AfterAction::kHibernate:
      return {"Hibernating in ", "Hibernating after timer", "Failed to hibernate after timer",
              "Hibernation after timer cancelled"};
    case dto::AfterAction::kPowerOff:
      return {"Powering off in ", "Powering off after timer", "Failed to power off after timer",
              "Power-off after timer cancelled"};
    case dto::AfterAction::kLock:
      return {"Locking the screen in ", "Locking the session after timer", "Failed to lock the session after timer",
              "Locking after timer cancelled"};
    case dto::AfterAction::kSuspend:
    case dto::AfterAction::kNone:
      break;
  }
  return {"Suspending in ", "Suspending after timer", "Failed to suspend after timer",
          "Suspend after timer cancelled"};
}

// Rounds to the nearest second, with a floor of 1: 1400 ms gives "1 second", 1500 ms gives "2
// seconds" and 200 ms gives "1 second".
std::string spokenSeconds(base::Duration d) {
  int64_t s = std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count(), 1);
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

std::shared_ptr<Then> Then::New(std::shared_ptr<media::Players> players, std::shared_ptr<Notifier> notifier,
                                std::shared_ptr<timer::Timer> engine, std::shared_ptr<power::Logind> logind,
                                std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler,
                                base::Duration grace) {
  auto then = std::make_shared<Then>(token{}, std::move(players), std::move(notifier), std::move(engine),
                                     std::move(logind), std::move(logger), scheduler, grace);
  // Called only after the object is owned, because start takes weak_from_this, which is empty
  // inside the constructor.
  then->start();
  return then;
}

Then::Then(token, std::shared_ptr<media::Players> players, std::shared_ptr<Notifier> notifier,
           std::shared_ptr<timer::Timer> engine, std::shared_ptr<power::Logind> logind,
           std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler, base::Duration grace)
    : players_(std::move(players)),
      notifier_(std::move(notifier)),
      engine_(std::move(engine)),
      logind_(std::move(logind)),
      logger_(std::move(logger)),
      scheduler_(scheduler),
      grace_(grace) {}

void Then::start() {
  std::weak_ptr<Then> self = weak_from_this();
  callbacks_ = std::make_shared<timer::Callbacks>();
  callbacks_->OnPlayersPaused = [self](const std::vector<std::string>& busNames) {
    if (auto me = self.lock()) me->paused(busNames);
  };
  // A new timer means somebody is awake.
  callbacks_->OnConfigured = [self] {
    if (auto me = self.lock()) me->cancel("timer armed");
  };
  engine_->AddCallbacks(callbacks_);
}

void Then::paused(const std::vector<std::string>& busNames) {
  // The timer is still the engine's while its firing reports: its choices
  // as they were resolved when it was armed.
  std::shared_ptr<const dto::TimerConfig> config = engine_->GetTimer();
  // An empty list means nothing was paused, so no grace begins.
  if (closed_ || !config || config->Choices.then == dto::AfterAction::kNone || busNames.empty()) return;
  end();  // an earlier grace gives way
  const dto::AfterAction action = config->Choices.then;
  // The grace starts once the firing has ended and its events are out:
  // clients hear TimerFired and TimerRemoved first.
  begin_ = scheduler_.After(base::Duration::zero(), [this, action, busNames] { begin(action, busNames); });
}

void Then::begin(dto::AfterAction action, const std::vector<std::string>& busNames) {
  // Close may have run between paused and this deferred call.
  if (closed_) return;
  inGrace_ = true;
  action_ = action;
  const uint64_t gen = gen_;
  const actionWords words = wordsFor(action);
  logger_->Info("Action after timer due", {{"action", dto::AfterActionName(action)},
                                           {"grace_seconds", std::chrono::duration_cast<std::chrono::seconds>(grace_).count()}});
  // This is the only path to due; every way of ending the grace cancels this source in end.
  due_ = scheduler_.After(grace_, [this] { due(); });
  std::weak_ptr<Then> self = weak_from_this();
  for (const std::string& busName : busNames) {
    watches_.push_back(players_->WatchPlayer(busName, [self, gen](const media::PlayerChange& change) {
      if (!change.status || *change.status != dto::PlaybackStatus::kPlaying) return;
      auto me = self.lock();
      if (me && gen == me->gen_) me->cancel("playback resumed");
    }));
  }
  // Without a notifier, the grace still runs, only unannounced.
  if (!notifier_) return;
  Notification n;
  n.appName = "hushmere";
  n.summary = std::string(words.announce) + spokenSeconds(grace_);
  n.body = "The sleep timer has paused playback.";
  n.actions = {{kActionCancel, "Cancel"}};
  // The notification stays on screen for as long as the grace lasts.
  n.expireTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(grace_);
  notifier_->Show(
      n,
      [self, gen](const std::string& key) {
        auto me = self.lock();
        if (me && gen == me->gen_ && key == kActionCancel) me->cancel("cancelled from notification");
      },
      [self, gen](base::Result<NotificationID> shown) {
        auto me = self.lock();
        // No server, or none that answered: the grace goes on unannounced.
        if (!me || shown.err) return;
        if (gen != me->gen_) {
          // end found shown_ still 0 and closed nothing, so the late notification is closed here.
          me->notifier_->Close(shown.value);  // the grace ended while it was being shown
          return;
        }
        me->shown_ = shown.value;
      });
}

void Then::due() {
  const dto::AfterAction action = action_;
  // end runs before logind is asked, so inGrace_ is false and the notification is gone by the time
  // the action starts.
  end();
  const actionWords words = wordsFor(action);
  logger_->Info(words.doing, {{"action", dto::AfterActionName(action)}});
  std::weak_ptr<Then> self = weak_from_this();
  // words is captured by value; a success logs nothing more.
  logind_->Run(action, [self, words](base::Error err) {
    auto me = self.lock();
    if (!me || !err) return;
    me->logger_->Warn(words.failed, {{"error", err}});
  });
}

void Then::cancel(const char* reason) {
  if (!inGrace_) {
    // For example, a timer armed between the firing and the zero-delay begin stops that grace from
    // starting.
    begin_.Cancel();  // a grace about to begin does not
    return;
  }
  const dto::AfterAction action = action_;
  end();
  logger_->Info(wordsFor(action).cancelled, {{"reason", reason}});
}

void Then::ClientRequest() { cancel("client request"); }

void Then::end() {
  // Any report or notification answer captured under the old gen_ is ignored from here on.
  ++gen_;
  inGrace_ = false;
  begin_.Cancel();
  due_.Cancel();
  // Also from within a watch's own report, which the subscription allows.
  watches_.clear();
  if (shown_ != 0 && notifier_) notifier_->Close(shown_);
  shown_ = 0;
}

void Then::Close() {
  if (closed_) return;
  closed_ = true;
  // The hooks are removed first, so no firing can start a new grace while shutting down.
  engine_->RemoveCallbacks(callbacks_);
  end();
  logind_->Cancel();
}

}  // namespace hushmere::winddown
