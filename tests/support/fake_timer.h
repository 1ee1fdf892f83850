// An in-memory timer engine for the front-ends' tests: it keeps the rules the
// real engine's contract states (one timer, no fire instant in the past, hooks
// called synchronously, requests parked during a firing) and can be told to
// fail with any error.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "timer/timer.h"

namespace hushmere::testing {

// 2023-11-14T22:13:20Z, a fixed instant for tests whose answers show times.
inline base::TimePoint FixedNow() {
  return base::TimePoint(base::WallTime(std::chrono::seconds(1'700'000'000)),
                         base::MonoTime(std::chrono::seconds(1'000'000)));
}

class FakeTimer : public timer::Timer {
 public:
  // now decides which fire instants are in the past; a front-end under test
  // must read the same clock.
  explicit FakeTimer(base::Clock now = base::SystemNow) : now_(std::move(now)) {}

  void AddCallbacks(std::shared_ptr<timer::Callbacks> callbacks) override {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(callbacks));
    ++added_;
  }
  void RemoveCallbacks(const std::shared_ptr<timer::Callbacks>& callbacks) override {
    std::lock_guard lock(mu_);
    auto it = std::find(callbacks_.begin(), callbacks_.end(), callbacks);
    if (it != callbacks_.end()) callbacks_.erase(it);
    ++removed_;
  }

  base::Error CreateTimer(const dto::TimerConfig& config) override {
    if (beforeCreate) beforeCreate();
    std::lock_guard lock(mu_);
    if (failCreate_) return failCreate_;
    if (config_) return timer::ErrTimerAlreadyExists;
    if (config.FireAt < now_()) return timer::ErrNegativeWaitTime;
    config_ = std::make_shared<const dto::TimerConfig>(config);
    call(&timer::Callbacks::OnConfigured);
    return {};
  }
  base::Error CancelTimer() override {
    std::lock_guard lock(mu_);
    if (failCancel_) return failCancel_;
    if (!config_) return timer::ErrTimerNotFound;
    config_.reset();
    call(&timer::Callbacks::OnTimerRemoved);
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (config_) {
      config_.reset();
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

  // Runs op at once, unless the test started a firing: then op waits, with
  // the other parked ops, for EndFiring.
  void Submit(std::function<void()> op) override {
    {
      std::lock_guard lock(mu_);
      if (firing_) {
        parked_.push_back(std::move(op));
        return;
      }
    }
    op();
  }
  bool Firing() const override {
    std::lock_guard lock(mu_);
    return firing_;
  }
  // From now on Submit parks its ops, as during a real firing.
  void StartFiring() {
    std::lock_guard lock(mu_);
    firing_ = true;
  }
  // Ends the firing and runs the parked ops in arrival order. An op that
  // submits another runs it at once, as the real engine does once idle.
  void EndFiring() {
    std::deque<std::function<void()>> ops;
    {
      std::lock_guard lock(mu_);
      firing_ = false;
      ops.swap(parked_);
    }
    for (auto& op : ops) op();
  }
  // How many submitted ops wait for the firing to end.
  size_t Parked() {
    std::lock_guard lock(mu_);
    return parked_.size();
  }

  // What a firing reports at its end: fired, then removed.
  void Fire() {
    std::lock_guard lock(mu_);
    call(&timer::Callbacks::OnFired);
    config_.reset();
    call(&timer::Callbacks::OnTimerRemoved);
  }
  // Calls every OnConfigured hook, as a create would, without arming.
  void EmitConfigured() {
    std::lock_guard lock(mu_);
    call(&timer::Callbacks::OnConfigured);
  }
  // CreateTimer and CancelTimer return err from now on (success: back to normal).
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    failCreate_ = err;
    failCancel_ = std::move(err);
  }
  // Only CreateTimer returns err from now on (success: back to normal).
  void FailCreateWith(base::Error err) {
    std::lock_guard lock(mu_);
    failCreate_ = std::move(err);
  }
  size_t CallbackCount() {
    std::lock_guard lock(mu_);
    return callbacks_.size();
  }
  // How many times AddCallbacks and RemoveCallbacks were called.
  int Added() {
    std::lock_guard lock(mu_);
    return added_;
  }
  int Removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }
  // Runs at the start of CreateTimer, outside the lock; set before use.
  std::function<void()> beforeCreate;

 private:
  void call(std::function<void()> timer::Callbacks::*hook) {
    for (const auto& c : callbacks_) {
      if (c && (c.get()->*hook)) (c.get()->*hook)();
    }
  }

  base::Clock now_;
  mutable std::mutex mu_;  // guards everything below, and is held while hooks run (never while an op runs)
  std::vector<std::shared_ptr<timer::Callbacks>> callbacks_;
  std::shared_ptr<const dto::TimerConfig> config_;
  base::Error failCreate_;
  base::Error failCancel_;
  int added_ = 0;
  int removed_ = 0;
  bool firing_ = false;
  std::deque<std::function<void()>> parked_;  // submitted during the firing, in arrival order
};

}  // namespace hushmere::testing
