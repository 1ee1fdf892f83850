/*
 * Follows the daemon's timer status and prints one line each time the formatted status changes. A
 * status fetcher supplies the record, either directly or by turning a plain timer record into a
 * status. The owner calls OnWake or Offline, then uses NextWake to learn how long to sleep. Wakes
 * land just after whole-second boundaries, or every 250 ms while the daemon has not yet reported
 * waiting for the track to end. Once a print fails, it falls silent.
 */
#include "ctl/status_follower.h"

#include <algorithm>
#include <chrono>

namespace hushmere::ctl {
namespace {

// Past a second boundary by this much, the whole-second clock surely shows
// the new second.
constexpr int64_t kAfterBoundaryMs = 20;

// Rounds toward negative infinity: -1500 ms gives -2 seconds, not -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t SystemNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How soon to ask again for the end of the track the daemon now waits for.
constexpr int64_t kAskAgainMs = 250;

// Adapts a timer-record fetcher with StatusOfRecord and passes its failure through unchanged.
StatusFollower::StatusFollower(StatusForm form, FetchTimer fetch, PrintLine print, NowMillis now)
    : StatusFollower(
          form,
          [fetch = std::move(fetch)]() -> base::Result<TimerStatus, Failure> {
            auto [timer, failure] = fetch();
            return {StatusOfRecord(timer), failure};
          },
          std::move(print), std::move(now)) {}

StatusFollower::StatusFollower(StatusForm form, FetchStatus fetch, PrintLine print, NowMillis now,
                               StatusOptions options)
    : form_(form),
      fetch_(std::move(fetch)),
      print_(std::move(print)),
      now_(std::move(now)),
      options_(std::move(options)) {}

void StatusFollower::refresh(bool always) {
  auto [timer, failure] = fetch_();
  // A failed read means the daemon is going away; the watch ends with that.
  if (failure) return;
  // The stored timer is replaced only after a successful fetch, so a failure keeps the previous
  // status on screen.
  timer_ = timer;
  show(always);
}

// True when the record's fire time has passed but the detailed status is not yet "waiting", so the
// follower polls instead of trusting the clock.
bool StatusFollower::askAgain(int64_t nowUnix) const {
  return timer_ && timer_->detailed && timer_->phase != "waiting" &&
         PhaseOf(timer_->timer, nowUnix) == Phase::kTrackEnd;
}

void StatusFollower::OnWake() {
  if (askAgain(floorDiv(now_(), 1000))) {
    refresh(false);
    return;
  }
  show(false);
}

void StatusFollower::Offline() {
  // An offline line is already showing, so it is not printed again.
  if (last_ && !timer_) return;
  timer_.reset();
  show(true);
}

void StatusFollower::show(bool always) {
  // After a failed print, show does nothing more, and NextWake returns nullopt.
  if (failed_) return;
  std::string line = FormatStatusOf(form_, timer_, floorDiv(now_(), 1000), options_);
  if (!always && last_ == line) return;
  last_ = line;
  if (!print_(line)) failed_ = true;
}

std::optional<std::chrono::milliseconds> StatusFollower::NextWake() {
  if (!timer_ || failed_) return std::nullopt;
  int64_t nowMs = now_();
  int64_t nowUnix = floorDiv(nowMs, 1000);
  int64_t wakeMs = 0;
  const dto::DBusTimerConfig& timer = timer_->timer;
  if (askAgain(nowUnix)) return std::chrono::milliseconds(kAskAgainMs);
  std::optional<int64_t> trackLeft = TrackSecondsLeft(*timer_, nowUnix);
  switch (PhaseOf(timer, nowUnix)) {
    case Phase::kArmed:
      // Example: at 12345 ms, nowUnix is 12, so the wake falls at 13020 ms, 675 ms from now.
      wakeMs = (nowUnix + 1) * 1000 + kAfterBoundaryMs;
      break;
    case Phase::kTrackEnd:
      if (trackLeft && *trackLeft > 0) {
        wakeMs = (nowUnix + 1) * 1000 + kAfterBoundaryMs;
        break;
      }
      // Without a maximum wait there is no bound to wake for; an overflowing bound also stops
      // waking.
      if (timer.MaxWaitSeconds <= 0) return std::nullopt;
      if (__builtin_mul_overflow(TrackWaitBoundUnix(timer), 1000, &wakeMs)) return std::nullopt;
      wakeMs += kAfterBoundaryMs;
      break;
    case Phase::kIdle:
    case Phase::kPausing:
      return std::nullopt;
  }
  // A bound already passed gives a zero delay.
  return std::chrono::milliseconds(std::max<int64_t>(wakeMs - nowMs, 0));
}

}  // namespace hushmere::ctl
