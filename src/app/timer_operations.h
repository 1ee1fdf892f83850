// The four timer operations, written once for both front-ends. The twins
// differ only in the words of their log lines; each front-end turns the
// returned error into its own form.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "dto/player_state.h"
#include "timer/timer.h"

namespace hushmere::app {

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

class TimerOperations {
 public:
  TimerOperations(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer, base::Clock now,
                  OperationWords words);

  // Arms the timer fireInSeconds from now; seconds are converted with
  // saturation, so an absurd count means a timer centuries away.
  base::Error CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds);
  base::Error CancelTimer();
  bool HasTimer();
  // The all-zero record when no timer is armed.
  dto::DBusTimerConfig GetTimer();

  const std::shared_ptr<base::Logger>& Logger() const { return logger_; }
  const std::shared_ptr<timer::Timer>& Engine() const { return timer_; }

 private:
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<timer::Timer> timer_;
  base::Clock now_;
  OperationWords words_;
};

// The client form of a stored configuration (all zero for null).
dto::DBusTimerConfig ToDBusTimerConfig(const dto::TimerConfig* config);

}  // namespace hushmere::app
