// The timer operations, written once for both front-ends, and the one outbox
// through which the engine's events reach them. Calls run down only:
// transport, commands, operations, engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "dto/player_state.h"
#include "settings/settings.h"
#include "timer/timer.h"

namespace hushmere::app {

enum class Event { kFired, kRemoved, kConfigured };
// "TimerFired", "TimerRemoved", "TimerConfigured": the D-Bus signal and the
// socket event.
const char* EventName(Event event);

// The front-ends' one record in the engine. Each event the engine produces
// goes to every subscribed front-end, in the engine's order; while a request
// is being answered the events wait and go out right after it, so that a
// caller sees its reply before the events its request caused.
class Outbox {
 public:
  explicit Outbox(std::shared_ptr<timer::Timer> engine);
  ~Outbox();  // leaves the engine
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  using Sink = std::function<void(Event)>;
  // Sinks are called on the loop, in subscription order; they must not call
  // the engine.
  uint64_t Subscribe(Sink sink);
  void Unsubscribe(uint64_t token);
  // For tests and diagnostics: the front-ends subscribed now.
  size_t Subscribers() const { return sinks_.size(); }

  // Runs request with the events it causes held; they go out after it.
  void Answer(const std::function<void()>& request);

  // fn runs at each request that acts on the timer (create, cancel), from
  // either front-end and whatever its outcome; reads (get, has) do not
  // count, since status bars poll. One listener; null removes it.
  void OnTimerRequest(std::function<void()> fn) { onTimerRequest_ = std::move(fn); }
  void TimerRequested() const {
    if (onTimerRequest_) onTimerRequest_();
  }

 private:
  void post(Event event) noexcept;
  void deliver(Event event) noexcept;

  std::shared_ptr<timer::Timer> engine_;
  std::shared_ptr<timer::Callbacks> callbacks_;
  std::map<uint64_t, Sink> sinks_;
  uint64_t next_ = 1;
  int answering_ = 0;
  std::vector<Event> held_;  // in the order the engine produced them
  std::function<void()> onTimerRequest_;
};

struct OperationWords {
  const char* createFailed;
  const char* created;
  const char* cancelFailed;
  const char* cancelled;
};

inline constexpr OperationWords kDBusWords{"Failed to create timer from D-Bus", "Timer created from D-Bus",
                                           "Failed to cancel timer from D-Bus", "Timer cancelled from D-Bus"};
inline constexpr OperationWords kSocketWords{"Failed to create timer from socket", "Timer created from socket",
                                             "Failed to cancel timer from socket", "Timer cancelled from socket"};

// What a client gave to arm a timer; every choice left out is the settings'
// at that moment, and a missing length is the settings' default duration.
struct ArmRequest {
  std::optional<int64_t> fireInSeconds;
  std::optional<bool> waitForTrackFinish;
  std::optional<int64_t> maxWaitSeconds;
  std::optional<int64_t> tracks;  // implies waiting for the track end
  std::optional<base::Duration> fade;
  std::optional<base::Duration> warn;
  std::optional<base::Duration> rearm;
  std::optional<base::Duration> rewind;
  std::optional<dto::AfterAction> then;
};

// The timer as `status` shows it.
struct TimerStatus {
  enum class Phase { kIdle, kArmed, kWaiting, kFading };
  Phase phase = Phase::kIdle;
  std::shared_ptr<const dto::TimerConfig> config;  // null when idle
  std::optional<base::TimePoint> trackEnd;         // the estimated end, while waiting for it
};
// "idle", "armed", "waiting", "fading".
const char* PhaseName(TimerStatus::Phase phase);

// The four operations of one front-end; the twins differ only in the words
// of their log lines.
class Operations {
 public:
  // Timers take their choices from store's current settings; without one,
  // from the defaults (every choice off).
  Operations(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
             std::shared_ptr<Outbox> outbox, base::Clock now, OperationWords words,
             std::shared_ptr<settings::Store> store = nullptr);

  // Runs request now, or once the firing in progress has ended (parked with
  // the others, in arrival order); the events it causes go out after it
  // returns, so it must send its answer itself. Then then runs, when given.
  void Submit(std::function<void()> request, std::function<void()> then = nullptr);

  // Arms the timer fireInSeconds from now; seconds are converted with
  // saturation, so an absurd count means a timer centuries away.
  base::Error CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds);
  // As CreateTimer, with the client's choices over the settings'.
  base::Error Arm(const ArmRequest& request);
  base::Error CancelTimer();
  bool HasTimer();
  TimerStatus Status();
  // Reads the settings file again; on an error the old settings stay. Logs
  // the outcome.
  base::Error ReloadSettings();
  // The all-zero record when no timer is armed.
  dto::DBusTimerConfig GetTimer();

  const std::shared_ptr<base::Logger>& Logger() const { return logger_; }
  const std::shared_ptr<Outbox>& Events() const { return outbox_; }

 private:
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<timer::Timer> timer_;
  std::shared_ptr<Outbox> outbox_;
  base::Error create(const dto::TimerConfig& config, int64_t fireInSeconds, int64_t maxWaitSeconds);
  dto::TimerChoices defaultChoices() const;

  base::Clock now_;
  OperationWords words_;
  std::shared_ptr<settings::Store> store_;
};

// The client form of a stored configuration (all zero for null).
dto::DBusTimerConfig ToDBusTimerConfig(const dto::TimerConfig* config);

}  // namespace hushmere::app
