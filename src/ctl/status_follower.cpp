#include "ctl/status_follower.h"

#include <algorithm>
#include <chrono>

namespace hushmere::ctl {
namespace {

// Past a second boundary by this much, the whole-second clock surely shows
// the new second.
constexpr int64_t kAfterBoundaryMs = 20;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t SystemNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StatusFollower::StatusFollower(StatusForm form, FetchTimer fetch, PrintLine print, NowMillis now)
    : form_(form), fetch_(std::move(fetch)), print_(std::move(print)), now_(std::move(now)) {}

void StatusFollower::refresh() {
  auto [timer, failure] = fetch_();
  // A failed read means the daemon is going away; the watch ends with that.
  if (failure) return;
  timer_ = timer;
  show(true);
}

void StatusFollower::Offline() {
  if (last_ && !timer_) return;
  timer_.reset();
  show(true);
}

void StatusFollower::show(bool always) {
  if (failed_) return;
  std::string line = FormatStatus(form_, timer_, floorDiv(now_(), 1000));
  if (!always && last_ == line) return;
  last_ = line;
  if (!print_(line)) failed_ = true;
}

std::optional<std::chrono::milliseconds> StatusFollower::NextWake() {
  if (!timer_ || failed_) return std::nullopt;
  int64_t nowMs = now_();
  int64_t nowUnix = floorDiv(nowMs, 1000);
  int64_t wakeMs = 0;
  switch (PhaseOf(*timer_, nowUnix)) {
    case Phase::kArmed:
      wakeMs = (nowUnix + 1) * 1000 + kAfterBoundaryMs;
      break;
    case Phase::kTrackEnd:
      if (timer_->MaxWaitSeconds <= 0) return std::nullopt;
      if (__builtin_mul_overflow(TrackWaitBoundUnix(*timer_), 1000, &wakeMs)) return std::nullopt;
      wakeMs += kAfterBoundaryMs;
      break;
    case Phase::kIdle:
    case Phase::kPausing:
      return std::nullopt;
  }
  return std::chrono::milliseconds(std::max<int64_t>(wakeMs - nowMs, 0));
}

}  // namespace hushmere::ctl
