// An in-memory engine for the socket front-end's tests: one timer, the three
// fixed errors, hooks called under its lock as the real engine does.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "base/time.h"
#include "timer/timer.h"

namespace hushmere::testing {

// 2023-11-14T22:13:20Z, the start of the worked exchange.
inline base::TimePoint FixedNow() {
  return base::TimePoint(base::WallTime(std::chrono::seconds(1'700'000'000)),
                         base::MonoTime(std::chrono::seconds(1'000'000)));
}

class FakeTimer : public timer::Timer {
 public:
  explicit FakeTimer(base::Clock clock = FixedNow) : clock_(std::move(clock)) {}

  void AddCallbacks(std::shared_ptr<timer::Callbacks> callbacks) override {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(callbacks));
  }
  void RemoveCallbacks(const std::shared_ptr<timer::Callbacks>& callbacks) override {
    std::lock_guard lock(mu_);
    auto it = std::find(callbacks_.begin(), callbacks_.end(), callbacks);
    if (it != callbacks_.end()) callbacks_.erase(it);
  }
  base::Error CreateTimer(const dto::TimerConfig& config) override {
    std::lock_guard lock(mu_);
    if (failWith_) return failWith_;
    if (config_) return timer::ErrTimerAlreadyExists;
    if (config.FireAt < clock_()) return timer::ErrNegativeWaitTime;
    config_ = std::make_shared<const dto::TimerConfig>(config);
    call(&timer::Callbacks::OnConfigured);
    return {};
  }
  base::Error CancelTimer() override {
    std::lock_guard lock(mu_);
    if (!config_) return timer::ErrTimerNotFound;
    config_ = nullptr;
    call(&timer::Callbacks::OnTimerRemoved);
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (config_) {
      config_ = nullptr;
      call(&timer::Callbacks::OnTimerRemoved);
    }
    return {};
  }
  std::shared_ptr<const dto::TimerConfig> GetTimer() override {
    std::lock_guard lock(mu_);
    return config_;
  }
  bool HasTimer() override {
    std::lock_guard lock(mu_);
    return config_ != nullptr;
  }

  // What the firing does at its end: OnFired, then the timer goes.
  void Fire() {
    std::lock_guard lock(mu_);
    call(&timer::Callbacks::OnFired);
    config_ = nullptr;
    call(&timer::Callbacks::OnTimerRemoved);
  }
  // Calls every OnConfigured hook, as a create would, without arming.
  void EmitConfigured() {
    std::lock_guard lock(mu_);
    call(&timer::Callbacks::OnConfigured);
  }
  // Every later CreateTimer fails with err (success again for an empty one).
  void FailCreateWith(base::Error err) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(err);
  }
  size_t CallbackCount() {
    std::lock_guard lock(mu_);
    return callbacks_.size();
  }

 private:
  void call(std::function<void()> timer::Callbacks::*hook) {
    for (const auto& c : callbacks_) {
      if (c && (*c).*hook) ((*c).*hook)();
    }
  }

  base::Clock clock_;
  std::mutex mu_;
  std::shared_ptr<const dto::TimerConfig> config_;            // guarded by mu_
  std::vector<std::shared_ptr<timer::Callbacks>> callbacks_;  // guarded by mu_
  base::Error failWith_;                                      // guarded by mu_
};

}  // namespace hushmere::testing
