/*
 * Converts the engine's armed timer record to a JSON document and back, keeps the saved file in
 * step with the engine, and arms the saved timer again at start-up. EncodeTimer stores instants as
 * Unix microseconds and durations as microseconds. DecodeTimer checks each key in a fixed order
 * and places the wall-clock instants against the current monotonic time. TimerSaver listens to the
 * outbox and schedules at most one flush per burst of events; the flush writes or removes the file
 * to match whatever record the engine holds then. RestoreTimer reads the file once and either arms
 * the timer again, fires it soon, or drops it and removes the file.
 */
#include "state/timer_state.h"

#include <chrono>
#include <string>
#include <utility>

namespace hushmere::state {
namespace {

using base::Duration;
using std::chrono::microseconds;

int64_t unixMicros(base::WallTime t) { return std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count(); }

int64_t micros(Duration d) { return std::chrono::duration_cast<microseconds>(d).count(); }

// The largest duration the document may hold: well within the nanosecond
// range, and more than any choice accepts.
constexpr int64_t kMaxMicros = int64_t{100} * 365 * 24 * 3600 * 1'000'000;

// Returns false when the key is missing, is not an integer, is negative or is above the limit; out
// may already hold the rejected value. For an instant the limit is 2 × 100 + 30 years after 1970,
// so -5 or a value 300 years out fails.
bool readMicros(const nlohmann::json& doc, const char* key, bool instant, int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  // An instant is wall-clock time after 1970 and before 2200 or so.
  const int64_t max = instant ? kMaxMicros * 2 + int64_t{30} * 365 * 24 * 3600 * 1'000'000 : kMaxMicros;
  return out >= 0 && out <= max;
}

// The instant at wall-clock time unixMicros, its monotonic reading placed by
// now's.
base::TimePoint placed(base::TimePoint now, int64_t at) {
  // Adds to now the gap between the saved wall time and now's wall time: with now's wall clock at
  // 1000 s, a saved 1060 s gives now + 60 s and a saved 940 s gives now − 60 s.
  return now + base::SaturatingSub(Duration(microseconds(at)), now.Wall().time_since_epoch());
}

}  // namespace

nlohmann::json EncodeTimer(const dto::TimerConfig& config) {
  nlohmann::json doc = {
      {"fireAtUnixMicros", unixMicros(config.FireAt.Wall())},
      {"createdAtUnixMicros", unixMicros(config.CreatedAt.Wall())},
      {"waitForTrackFinish", config.WaitForTrackFinish},
      {"fadeMicros", micros(config.Choices.fade)},
      {"warnMicros", micros(config.Choices.warn)},
      {"rearmMicros", micros(config.Choices.rearm)},
      {"rewindMicros", micros(config.Choices.rewind)},
      {"tracks", config.Choices.tracks},
      {"then", dto::AfterActionName(config.Choices.then)},
  };
  // The key is always written, as null when there is no maximum, so the decoder can tell "no
  // bound" apart from a damaged file that lacks the key.
  doc["maxWaitMicros"] = config.MaxWaitTime ? nlohmann::json(micros(*config.MaxWaitTime)) : nlohmann::json(nullptr);
  return doc;
}

std::optional<dto::TimerConfig> DecodeTimer(const nlohmann::json& doc, base::TimePoint now, std::string* bad) {
  auto fail = [bad](const char* key) -> std::optional<dto::TimerConfig> {
    if (bad) *bad = key;
    return std::nullopt;
  };
  dto::TimerConfig config;
  int64_t fireAt = 0;
  int64_t createdAt = 0;
  // The checks run in a fixed order, and the first key that fails is the one reported through bad.
  if (!readMicros(doc, "fireAtUnixMicros", true, fireAt)) return fail("fireAtUnixMicros");
  if (!readMicros(doc, "createdAtUnixMicros", true, createdAt)) return fail("createdAtUnixMicros");
  config.FireAt = placed(now, fireAt);
  config.CreatedAt = placed(now, createdAt);
  auto wait = doc.find("waitForTrackFinish");
  if (wait == doc.end() || !wait->is_boolean()) return fail("waitForTrackFinish");
  config.WaitForTrackFinish = wait->get<bool>();
  auto maxWait = doc.find("maxWaitMicros");
  if (maxWait == doc.end()) return fail("maxWaitMicros");
  // A null value means no maximum wait, so MaxWaitTime stays unset.
  if (!maxWait->is_null()) {
    int64_t v = 0;
    if (!readMicros(doc, "maxWaitMicros", false, v)) return fail("maxWaitMicros");
    config.MaxWaitTime = Duration(microseconds(v));
  }
  const std::pair<const char*, Duration*> durations[] = {
      {"fadeMicros", &config.Choices.fade},
      {"warnMicros", &config.Choices.warn},
      {"rearmMicros", &config.Choices.rearm},
      {"rewindMicros", &config.Choices.rewind},
  };
  for (const auto& [key, field] : durations) {
    int64_t v = 0;
    if (!readMicros(doc, key, false, v)) return fail(key);
    *field = Duration(microseconds(v));
  }
  auto tracks = doc.find("tracks");
  // Only 1 to 1000 tracks are accepted; a 0, a negative count or a non-integer makes the whole
  // document unusable.
  if (tracks == doc.end() || !tracks->is_number_integer() || tracks->get<int64_t>() < 1 ||
      tracks->get<int64_t>() > 1000) {
    return fail("tracks");
  }
  config.Choices.tracks = tracks->get<int64_t>();
  auto then = doc.find("then");
  if (then == doc.end() || !then->is_string()) return fail("then");
  std::optional<dto::AfterAction> action = dto::ParseAfterAction(then->get<std::string>());
  if (!action) return fail("then");
  config.Choices.then = *action;
  return config;
}

TimerSaver::TimerSaver(std::shared_ptr<Store> store, std::shared_ptr<timer::Timer> engine,
                       std::shared_ptr<app::Outbox> outbox, std::shared_ptr<base::Logger> logger,
                       base::Scheduler& scheduler)
    : store_(std::move(store)),
      engine_(std::move(engine)),
      outbox_(std::move(outbox)),
      logger_(std::move(logger)),
      scheduler_(scheduler) {
  // Only the first event after a flush schedules one; later events find dirty_ already set. The
  // event's content is ignored because the flush reads the engine's current record.
  token_ = outbox_->Subscribe([this](app::Event) {
    if (dirty_) return;
    dirty_ = true;
    pending_ = scheduler_.After(Duration::zero(), [this] { flush(); });
  });
}

TimerSaver::~TimerSaver() { Detach(); }

void TimerSaver::Detach() {
  if (token_ == 0) return;
  // A change that is still waiting for its scheduled flush is written now, so it is not lost when
  // the saver stops.
  if (dirty_) flush();
  outbox_->Unsubscribe(token_);
  token_ = 0;
}

void TimerSaver::flush() {
  // dirty_ is cleared first, so an event that comes during the write schedules a new flush.
  // pending_ is cancelled because Detach can call this method directly.
  dirty_ = false;
  pending_.Cancel();
  // A plain read of the engine's stored record: armed, or gone (removed or
  // fired), whatever happened on the way.
  std::shared_ptr<const dto::TimerConfig> config = engine_->GetTimer();
  if (config) {
    if (base::Error err = store_->Write(kTimerFile, kTimerFormat, kTimerVersion, EncodeTimer(*config))) {
      logger_->Warn("Failed to save the timer", {{"error", err}});
    }
    return;
  }
  // With no record, the timer was removed or has fired, so the saved copy goes too.
  if (base::Error err = store_->Remove(kTimerFile)) logger_->Warn("Failed to remove the saved timer", {{"error", err}});
}

void RestoreTimer(Store& store, timer::Timer& engine, base::Logger& logger, base::Scheduler& clock) {
  std::optional<nlohmann::json> doc = store.Read(kTimerFile, kTimerFormat, kTimerVersion);
  if (!doc) return;
  const base::TimePoint now = clock.Now();
  std::string bad;
  std::optional<dto::TimerConfig> config = DecodeTimer(*doc, now, &bad);
  if (!config) {
    // The unreadable file is set aside, so a later start does not read it again.
    store.SetAside(kTimerFile, "invalid value for " + bad);
    return;
  }
  // With FireAt at 12:00:00, a start at 12:00:30 is 30 s late, which is under a minute, so the
  // timer still fires. A start at 12:01:30 is 90 s late, so the timer is dropped and the file
  // removed.
  const Duration late = now - config->FireAt;
  if (late >= kRestoreLateness) {
    logger.Warn("Saved timer dropped: it was due too long ago", {{"fire_at", config->FireAt}});
    if (base::Error rmErr = store.Remove(kTimerFile))
      logger.Warn("Failed to remove the saved timer", {{"error", rmErr}});
    return;
  }
  // The engine reads its clock a moment after this: an instant that close
  // would already be behind it.
  const base::TimePoint soon = clock.Now() + std::chrono::milliseconds(1);
  base::Error err;
  // Moving FireAt to soon keeps the delay from going negative, which CreateTimer would reject with
  // ErrNegativeWaitTime.
  if (config->FireAt > soon) {
    err = engine.CreateTimer(*config);
    if (!err) logger.Info("Timer restored", {{"fire_at", config->FireAt}});
  } else {
    const base::TimePoint due = config->FireAt;
    config->FireAt = soon;  // fires on one of the next iterations
    err = engine.CreateTimer(*config);
    if (!err) {
      logger.Info("Timer restored late, firing it now",
                  {{"fire_at", due}, {"late_seconds", std::chrono::duration_cast<std::chrono::seconds>(late).count()}});
    }
  }
  // Either branch can fail here, for example with ErrTimerAlreadyExists when the engine already
  // holds a timer.
  if (err) logger.Warn("Failed to restore the saved timer", {{"error", err}});
}

}  // namespace hushmere::state
