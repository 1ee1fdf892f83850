#include "ctl/event_reporter.h"

#include <algorithm>

#include "ctl/describe.h"
#include "wire/names.h"

namespace hushmere::ctl {
namespace {

constexpr const char* kConfigured = wire::kEventTimerConfigured;
constexpr const char* kFired = wire::kEventTimerFired;
constexpr const char* kRemoved = wire::kEventTimerRemoved;
constexpr const char* kPauseFailedLine = "{\"event\":\"PauseFailed\"}";

int64_t unixOf(int64_t ms) { return ms / 1000 - (ms % 1000 < 0); }

int64_t saturatingMs(int64_t seconds) {
  int64_t ms;
  if (__builtin_mul_overflow(seconds, 1000, &ms)) return seconds < 0 ? INT64_MIN : INT64_MAX;
  return ms;
}

}  // namespace

EventReporter::EventReporter(bool json, FetchTimer fetch, PrintLine print, std::function<void()> onReady,
                             NowMillis now)
    : json_(json),
      fetch_(std::move(fetch)),
      print_(std::move(print)),
      onReady_(std::move(onReady)),
      now_(std::move(now)) {}

void EventReporter::OnReady() {
  if (onReady_) onReady_();
  auto [timer, failure] = fetch_();
  if (!failure) learn(timer, std::nullopt);
}

// dueMs: when it is due at the latest as seen from its creation, nullopt when
// the timer was not seen being set. The end of its fire second bounds it.
void EventReporter::learn(const dto::DBusTimerConfig& timer, std::optional<int64_t> dueMs) {
  if (!timer.Exists) {
    known_.reset();
    return;
  }
  if (known_ && known_->timer == timer) return;  // the same timer: keep what we knew
  int64_t latest = saturatingMs(timer.FireAtUnix);
  if (latest < INT64_MAX - 1000) latest += 1000;
  known_ = Known{timer, std::min(dueMs.value_or(latest), latest), false};
}

void EventReporter::OnEvent(const Event& event) {
  int64_t nowMs = now_();
  if (event.name == kFired) {
    if (pending_) {
      // The late "fired" of a removal we held back: both, in their order.
      printEvent(event, nowMs);
      Pending p = *pending_;
      pending_.reset();
      printEvent(p.removal, p.seenMs);
      return;
    }
    if (known_) known_->fired = true;
    printEvent(event, nowMs);
    return;
  }
  if (pending_) printPending();
  if (event.name == kConfigured) {
    auto [timer, failure] = fetch_();
    if (!failure) {
      // Set just now: due after its delay, counted from here.
      int64_t delayMs = saturatingMs(timer.FireAtUnix - timer.CreatedAtUnix);
      learn(timer, delayMs > INT64_MAX - nowMs ? INT64_MAX : nowMs + delayMs);
    }
    printEvent(event, nowMs, failure ? std::nullopt : std::optional<dto::DBusTimerConfig>(timer));
    return;
  }
  if (event.name == kRemoved && known_ && !known_->fired && !known_->timer.WaitForTrackFinish &&
      nowMs + 1000 >= known_->dueMs) {
    pending_ = Pending{event, nowMs, known_->dueMs};
    known_.reset();
    return;
  }
  if (event.name == kRemoved) {
    // Another client may have set a new timer already, its event overtaken
    // by this one.
    auto [timer, failure] = fetch_();
    if (failure) {
      known_.reset();
    } else {
      learn(timer, std::nullopt);
    }
  }
  printEvent(event, nowMs);
}

std::optional<std::chrono::milliseconds> EventReporter::NextWake() {
  if (!pending_ || failed_) return std::nullopt;
  return std::chrono::milliseconds(std::max<int64_t>(pending_->seenMs + kLateFiredWaitMs - now_(), 0));
}

void EventReporter::OnWake() {
  if (pending_ && now_() >= pending_->seenMs + kLateFiredWaitMs) printPending();
}

void EventReporter::Finish() {
  if (pending_) printPending();
}

void EventReporter::printPending() {
  Pending p = *pending_;
  pending_.reset();
  if (p.seenMs < p.dueMs) {
    // Just before the due instant: a cancel.
    printEvent(p.removal, p.seenMs);
    return;
  }
  print(json_ ? std::string(kPauseFailedLine)
              : FormatLocalTime(unixOf(p.seenMs), unixOf(p.seenMs)) + " pause failed (see the daemon's log)");
}

void EventReporter::printEvent(const Event& event, int64_t atMs, const std::optional<dto::DBusTimerConfig>& timer) {
  print(json_ ? event.line : DescribeEvent(event.name, unixOf(atMs), timer));
}

void EventReporter::print(const std::string& line) {
  if (failed_) return;
  if (!print_(line)) failed_ = true;
}

}  // namespace hushmere::ctl
