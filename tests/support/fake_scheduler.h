// The loop's scheduler with a clock that stands still until the test moves
// it, for the components that wait (the engine, the wind-down features):
// their expiries run when the test advances the clock past them, in the order
// of their times, on the test's thread. A test may also run an expiry itself,
// as one that had already begun would.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "base/loop.h"
#include "base/time.h"

namespace hushmere::testing {

class FakeScheduler final : public base::Scheduler {
 public:
  struct Shot {
    base::TimePoint at;
    base::Duration delay{};  // from the moment it was made
    std::function<void()> fn;
    bool cancelled = false;  // its handle was dropped
    bool ran = false;
  };

  FakeScheduler()
      : now_(base::TimePoint(base::WallTime(std::chrono::seconds(1'700'000'000)),
                             base::MonoTime(std::chrono::hours(1000)))) {}

  base::TimePoint Now() override { return now_; }
  base::Clock Clock() {
    return [this] { return now_; };
  }

  base::Source At(base::TimePoint when, std::function<void()> fn) override {
    auto shot = std::make_shared<Shot>(Shot{when, when - now_, std::move(fn)});
    shots_.push_back(shot);
    return base::Source(new std::shared_ptr<Shot>(shot), &kShotOps);
  }

  // Moves the clock by d, running each pending expiry that falls due on the
  // way at its own time, earliest first (ties in the order they were made).
  void Advance(base::Duration d) {
    const base::TimePoint end = now_ + d;
    for (;;) {
      std::shared_ptr<Shot> next;
      for (const auto& s : shots_) {
        if (s->cancelled || s->ran || s->at > end) continue;
        if (!next || s->at < next->at) next = s;
      }
      if (!next) break;
      if (next->at > now_) now_ = next->at;
      Run(next);
    }
    now_ = end;
  }
  // Moves the clock without running anything (a clock that jumped).
  void Jump(base::Duration d) { now_ = now_ + d; }

  // Runs a shot's routine now, whether or not it was cancelled since.
  void Run(const std::shared_ptr<Shot>& shot) {
    shot->ran = true;
    std::function<void()> fn = shot->fn;  // the routine may drop the handle
    fn();
  }
  void ExpireLast() { Run(Last()); }

  size_t Count() const { return shots_.size(); }
  std::shared_ptr<Shot> At(size_t i) const { return shots_.at(i); }
  std::shared_ptr<Shot> Last() const { return shots_.back(); }
  // Expiries still waiting for their time.
  size_t Pending() const {
    return static_cast<size_t>(
        std::count_if(shots_.begin(), shots_.end(), [](const auto& s) { return !s->cancelled && !s->ran; }));
  }
  bool Stopped(const std::shared_ptr<Shot>& shot) const { return shot->cancelled; }

 private:
  // A Source's handle here is a heap copy of the shot's pointer.
  static constexpr base::Source::Ops kShotOps = {
      [](void* handle) {
        auto* shot = static_cast<std::shared_ptr<Shot>*>(handle);
        (*shot)->cancelled = true;
        delete shot;
      },
      [](const void* handle) {
        const auto& shot = *static_cast<const std::shared_ptr<Shot>*>(handle);
        return !shot->cancelled && !shot->ran;
      },
  };

  base::TimePoint now_;
  std::vector<std::shared_ptr<Shot>> shots_;
};

}  // namespace hushmere::testing
