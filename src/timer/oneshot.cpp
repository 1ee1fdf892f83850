#include "timer/oneshot.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/task.h"

namespace hushmere::timer {
namespace {

// A condition-variable wait on a deadline far away overflows inside the
// library's conversion to the kernel's time format, so the task never waits
// longer than this at once and looks at the clock again.
constexpr base::Duration kMaxWaitChunk = std::chrono::hours(1);

class systemOneShot final : public OneShot {
 public:
  bool Stop() override {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return false;
    stopped_ = true;
    cv_.notify_all();
    return true;
  }

  // Waits for the delay, unless stopped; true when fn is to run. The routine
  // itself runs without mu_ held, so Stop never waits on it.
  // The delay counts from start, when the timer was started, so the time the
  // task takes to begin is part of it.
  bool waitForExpiry(std::chrono::steady_clock::time_point start, base::Duration delay) {
    using Mono = std::chrono::steady_clock;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return false;
      base::Duration elapsed = base::SaturatingSub(Mono::now().time_since_epoch(), start.time_since_epoch());
      base::Duration left = base::SaturatingSub(delay, elapsed);
      if (left <= base::Duration::zero()) break;
      cv_.wait_for(lock, std::min(left, kMaxWaitChunk));
    }
    started_ = true;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool started_ = false;  // guarded by mu_: the routine began, Stop is too late
};

}  // namespace

std::shared_ptr<OneShot> StartOneShot(base::Duration delay, std::function<void()> fn) {
  auto shot = std::make_shared<systemOneShot>();
  auto start = std::chrono::steady_clock::now();
  // The task shares the timer's state, so the handle may be dropped at any time.
  base::Go([shot, start, delay, fn = std::move(fn)] {
    if (shot->waitForExpiry(start, delay)) fn();
  });
  return shot;
}

}  // namespace hushmere::timer
