/*
 * Hands the timer's events to front-ends and runs timer requests for them. Outbox hooks into the
 * engine and delivers each event to every subscribed sink, but while Answer runs a request it
 * holds the events and delivers them afterwards, so replies go out before the events they caused.
 * Operations turns client requests into TimerConfigs with defaults from the optional settings
 * store, logs each outcome with its OperationWords, and Submit runs a request through the engine
 * inside Outbox::Answer.
 */
#include "app/operations.h"

#include <chrono>
#include <utility>

#include "wire/names.h"

namespace hushmere::app {

// Configured, and any value outside the three, gets the TimerConfigured name.
const char* EventName(Event event) {
  switch (event) {
    case Event::kFired:
      return wire::kEventTimerFired;
    case Event::kRemoved:
      return wire::kEventTimerRemoved;
    case Event::kConfigured:
      break;
  }
  return wire::kEventTimerConfigured;
}

Outbox::Outbox(std::shared_ptr<timer::Timer> engine) : engine_(std::move(engine)) {
  held_.reserve(8);  // a request causes one or two events: no allocation on the way
  callbacks_ = std::make_shared<timer::Callbacks>();
  callbacks_->OnFired = [this] { post(Event::kFired); };
  callbacks_->OnTimerRemoved = [this] { post(Event::kRemoved); };
  callbacks_->OnConfigured = [this] { post(Event::kConfigured); };
  engine_->AddCallbacks(callbacks_);
}

Outbox::~Outbox() { engine_->RemoveCallbacks(callbacks_); }

uint64_t Outbox::Subscribe(Sink sink) {
  const uint64_t token = next_++;
  sinks_.emplace(token, std::move(sink));
  return token;
}

void Outbox::Unsubscribe(uint64_t token) { sinks_.erase(token); }

void Outbox::post(Event event) noexcept {
  // A counter, not a flag: Answer may nest, and events stay held until the outermost answer ends.
  if (answering_ > 0) {
    try {
      held_.push_back(event);
      return;
    } catch (...) {
      // No room to hold it: better ahead of the answer than never.
    }
  }
  deliver(event);
}

void Outbox::deliver(Event event) noexcept {
  // A sink may unsubscribe (its front-end closing) while this walks.
  for (auto it = sinks_.begin(); it != sinks_.end();) {
    const uint64_t token = it->first;
    try {
      it->second(event);
    } catch (...) {
      // Out of memory for this front-end's copy of the event: the others
      // still get theirs.
    }
    // Found again by key rather than by ++it, because the sink may have erased its own entry: with
    // sinks 1, 2 and 3, sink 2 leaving still lands on 3.
    it = sinks_.upper_bound(token);
  }
}

void Outbox::Answer(const std::function<void()>& request) {
  ++answering_;
  try {
    request();
  } catch (...) {
    // On a throw the count is restored but the held events are not delivered; they wait for the
    // next outermost Answer to finish.
    --answering_;
    throw;
  }
  if (--answering_ > 0) return;
  std::vector<Event> events;
  // Swapped out first, so events posted while the sinks run, with the count at zero, go straight
  // out; held_ regains its room so the next answer holds without allocating.
  events.swap(held_);
  held_.reserve(8);
  for (Event e : events) deliver(e);
}

Operations::Operations(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
                       std::shared_ptr<Outbox> outbox, base::Clock now, OperationWords words,
                       std::shared_ptr<settings::Store> store)
    : logger_(std::move(logger)),
      timer_(std::move(timer)),
      outbox_(std::move(outbox)),
      now_(std::move(now)),
      words_(words),
      store_(std::move(store)) {}

void Operations::Submit(std::function<void()> request, std::function<void()> then) {
  timer_->Submit([outbox = outbox_, request = std::move(request), then = std::move(then)] {
    outbox->Answer(request);
    // then runs after the held events are out; a request that throws skips it.
    if (then) then();
  });
}

base::Error Operations::CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) {
  outbox_->TimerRequested();
  dto::TimerConfig config;
  // Zero or a negative maximum leaves MaxWaitTime empty, so GetTimer reports 0.
  if (maxWaitSeconds > 0) config.MaxWaitTime = base::Seconds(maxWaitSeconds);
  config.CreatedAt = now_();
  config.FireAt = now_() + base::Seconds(fireInSeconds);
  config.WaitForTrackFinish = waitForTrackFinish;
  config.Choices = defaultChoices();
  return create(config, fireInSeconds, maxWaitSeconds);
}

dto::TimerChoices Operations::defaultChoices() const {
  dto::TimerChoices choices = store_ ? store_->Current().choices : dto::TimerChoices{};
  // The store's choices, but always one track; Arm may then override it.
  choices.tracks = 1;
  return choices;
}

base::Error Operations::Arm(const ArmRequest& request) {
  outbox_->TimerRequested();
  // Without fireInSeconds the store's defaultDuration is used, truncated to whole seconds, or the
  // default Settings' value when there is no store.
  const int64_t fireInSeconds =
      request.fireInSeconds
          ? *request.fireInSeconds
          : std::chrono::duration_cast<std::chrono::seconds>(
                (store_ ? store_->Current() : settings::Settings{}).defaultDuration)
                .count();
  const int64_t maxWaitSeconds = request.maxWaitSeconds.value_or(0);
  dto::TimerConfig config;
  if (maxWaitSeconds > 0) config.MaxWaitTime = base::Seconds(maxWaitSeconds);
  config.CreatedAt = now_();
  config.FireAt = now_() + base::Seconds(fireInSeconds);
  // Unless told otherwise, a request that names tracks waits for the track to finish, and one that
  // does not, does not wait.
  config.WaitForTrackFinish = request.waitForTrackFinish.value_or(request.tracks.has_value());
  config.Choices = defaultChoices();
  if (request.tracks) config.Choices.tracks = *request.tracks;
  if (request.fade) config.Choices.fade = *request.fade;
  if (request.warn) config.Choices.warn = *request.warn;
  if (request.rearm) config.Choices.rearm = *request.rearm;
  if (request.rewind) config.Choices.rewind = *request.rewind;
  if (request.then) config.Choices.then = *request.then;
  return create(config, fireInSeconds, maxWaitSeconds);
}

// The error is returned unchanged after logging, with fire_at on success and the requested seconds
// on failure.
base::Error Operations::create(const dto::TimerConfig& config, int64_t fireInSeconds, int64_t maxWaitSeconds) {
  const bool waitForTrackFinish = config.WaitForTrackFinish;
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

base::Error Operations::CancelTimer() {
  outbox_->TimerRequested();
  base::Error err = timer_->CancelTimer();
  if (err) {
    logger_->Warn(words_.cancelFailed, {{"error", err}});
  } else {
    logger_->Info(words_.cancelled);
  }
  return err;
}

bool Operations::HasTimer() { return timer_->HasTimer(); }

const char* PhaseName(TimerStatus::Phase phase) {
  switch (phase) {
    case TimerStatus::Phase::kArmed:
      return "armed";
    case TimerStatus::Phase::kWaiting:
      return "waiting";
    case TimerStatus::Phase::kFading:
      return "fading";
    case TimerStatus::Phase::kIdle:
      break;
  }
  return "idle";
}

TimerStatus Operations::Status() {
  TimerStatus status;
  status.config = timer_->GetTimer();
  if (!status.config) return status;
  status.trackEnd = timer_->TrackEnd();
  const base::Duration fade = status.config->Choices.fade;
  // A known track end means waiting; otherwise a positive fade on a timer that does not wait is
  // fading from FireAt minus fade on, for example from 21:59:30 for FireAt 22:00:00 with a 30 s
  // fade; otherwise armed.
  if (status.trackEnd) {
    status.phase = TimerStatus::Phase::kWaiting;
  } else if (fade > base::Duration::zero() && !status.config->WaitForTrackFinish &&
             !(now_() < status.config->FireAt + -fade)) {
    // A timer that waits for the track end fades before the end of the
    // track, not before its due instant.
    status.phase = TimerStatus::Phase::kFading;
  } else {
    status.phase = TimerStatus::Phase::kArmed;
  }
  return status;
}

base::Error Operations::ReloadSettings() {
  // With no store the reload fails with its own error, logged like any failed reload.
  base::Error err = store_ ? store_->Reload() : base::Error::New("no settings file to read");
  if (err) {
    logger_->Warn("Failed to reload settings", {{"error", err}});
  } else {
    logger_->Info("Settings reloaded");
  }
  return err;
}

dto::DBusTimerConfig Operations::GetTimer() { return ToDBusTimerConfig(timer_->GetTimer().get()); }

dto::DBusTimerConfig ToDBusTimerConfig(const dto::TimerConfig* config) {
  // A null config, meaning no timer, gives the value-initialised result.
  if (!config) return {};
  dto::DBusTimerConfig out;
  out.Exists = true;
  out.FireAtUnix = config->FireAt.UnixSeconds();
  out.CreatedAtUnix = config->CreatedAt.UnixSeconds();
  out.WaitForTrackFinish = config->WaitForTrackFinish;
  // The count is divided by 1'000'000'000 and truncated: 2'500'000'000 gives 2.
  out.MaxWaitSeconds = config->MaxWaitTime ? config->MaxWaitTime->count() / 1'000'000'000 : 0;
  return out;
}

}  // namespace hushmere::app
