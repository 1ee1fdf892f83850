// The armed timer across a restart: saved (timer.json) whenever one is
// configured, removed when it goes or fires; armed again at start-up.
// Instants are kept as wall-clock time (Unix microseconds): the monotonic
// clock starts anew with the machine.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/operations.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/time.h"
#include "dto/player_state.h"
#include "state/store.h"
#include "timer/timer.h"

namespace hushmere::state {

inline constexpr const char* kTimerFile = "timer.json";
inline constexpr const char* kTimerFormat = "hushmere-timer";
inline constexpr int kTimerVersion = 1;

// A saved timer this late at start-up still fires (at once); a later one is
// dropped.
inline constexpr base::Duration kRestoreLateness = std::chrono::minutes(1);

nlohmann::json EncodeTimer(const dto::TimerConfig& config);
// The record with its instants placed relative to now (its wall clock);
// nullopt, with the first key at fault in *bad, for a document that does not
// make sense.
std::optional<dto::TimerConfig> DecodeTimer(const nlohmann::json& doc, base::TimePoint now, std::string* bad);

// Follows the engine's events through the outbox and keeps timer.json in
// step with the armed timer. A failed write is one WARN.
class TimerSaver {
 public:
  // Writes once per loop iteration at most: a burst of requests costs one
  // write of where it ended. scheduler must outlive the saver.
  TimerSaver(std::shared_ptr<Store> store, std::shared_ptr<timer::Timer> engine, std::shared_ptr<app::Outbox> outbox,
             std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler);
  ~TimerSaver();  // Detach
  TimerSaver(const TimerSaver&) = delete;
  TimerSaver& operator=(const TimerSaver&) = delete;

  // Writes what is pending, then stops following; the file stays as it is (at shutdown: the engine's
  // closing removes the timer, but the next start should find it).
  void Detach();

 private:
  void flush();

  std::shared_ptr<Store> store_;
  std::shared_ptr<timer::Timer> engine_;
  std::shared_ptr<app::Outbox> outbox_;
  std::shared_ptr<base::Logger> logger_;
  base::Scheduler& scheduler_;
  uint64_t token_ = 0;
  bool dirty_ = false;    // an event came since the last write
  base::Source pending_;  // the write of the engine's state, on the next iteration
};

// At start-up, before anything is served: arms the saved timer again when it
// is still ahead, fires it at once when it is less than kRestoreLateness
// late, drops it with a WARN otherwise. The file is then rewritten (or
// removed) by the saver when it follows the engine already, else removed
// here when the timer was dropped.
void RestoreTimer(Store& store, timer::Timer& engine, base::Logger& logger, base::Scheduler& clock);

}  // namespace hushmere::state
