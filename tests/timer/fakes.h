// In-memory stand-ins for what the engine talks to: the media players, the
// clock and the one-shot timer. Expiries run on the test's own thread when the
// test says so, which makes every firing deterministic.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "dto/player_state.h"
#include "media/control_service.h"
#include "timer/oneshot.h"
#include "timer/timer.h"

namespace hushmere::testing {

// A player as GetPlayers reports it.
inline dto::PlayerState Player(std::string name, std::string status, int64_t positionUs = 0,
                               int64_t lengthUs = 0, double rate = 1.0) {
  dto::PlayerState p;
  p.Service = "org.mpris.MediaPlayer2." + std::move(name);
  p.Status = dto::PlaybackStatus{std::move(status)};
  p.Position = positionUs;
  p.Length = lengthUs;
  p.Rate = rate;
  p.CanPause = true;
  return p;
}

// A player playing with this much of its track left at rate 1.0.
inline dto::PlayerState PlayingWithLeft(std::string name, base::Duration left) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return Player(std::move(name), "Playing", 1'000'000, 1'000'000 + us);
}

class FakeControlService final : public media::ControlService {
 public:
  base::Result<std::vector<std::shared_ptr<dto::PlayerState>>> GetPlayers() override {
    std::lock_guard lock(mu_);
    ++listings_;
    if (listError_) return {{}, listError_};
    std::vector<std::shared_ptr<dto::PlayerState>> out;
    for (const auto& p : players_) out.push_back(std::make_shared<dto::PlayerState>(p));  // fresh records
    return {out, {}};
  }

  base::Error Pause(const std::string& busName) override {
    std::lock_guard lock(mu_);
    paused_.push_back(busName);
    auto it = pauseErrors_.find(busName);
    return it == pauseErrors_.end() ? base::Error() : it->second;
  }

  void SetPlayers(std::vector<dto::PlayerState> players) {
    std::lock_guard lock(mu_);
    players_ = std::move(players);
  }
  void FailListing(base::Error err) {
    std::lock_guard lock(mu_);
    listError_ = std::move(err);
  }
  void FailPause(const std::string& busName, base::Error err) {
    std::lock_guard lock(mu_);
    pauseErrors_[busName] = std::move(err);
  }
  // Bus names Pause was called with, in order.
  std::vector<std::string> Paused() const {
    std::lock_guard lock(mu_);
    return paused_;
  }
  void ClearPaused() {
    std::lock_guard lock(mu_);
    paused_.clear();
  }
  int Listings() const {
    std::lock_guard lock(mu_);
    return listings_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<dto::PlayerState> players_;            // guarded by mu_
  base::Error listError_;                            // guarded by mu_
  std::map<std::string, base::Error> pauseErrors_;   // guarded by mu_
  std::vector<std::string> paused_;                  // guarded by mu_
  int listings_ = 0;                                 // guarded by mu_
};

// A clock that stands still until the test moves it.
class ManualClock {
 public:
  ManualClock() : state_(std::make_shared<State>()) {
    state_->now = base::TimePoint(base::WallTime(std::chrono::seconds(1'700'000'000)),
                                  base::MonoTime(std::chrono::hours(1000)));
  }
  base::Clock Clock() const {
    auto state = state_;
    return [state] {
      std::lock_guard lock(state->mu);
      return state->now;
    };
  }
  base::TimePoint Now() const { return Clock()(); }
  void Advance(base::Duration d) {
    std::lock_guard lock(state_->mu);
    state_->now = state_->now + d;
  }

 private:
  struct State {
    std::mutex mu;
    base::TimePoint now;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

// One-shot timers that expire only when the test runs them.
class FakeScheduler {
 public:
  struct Shot final : timer::OneShot {
    base::Duration delay{};
    std::function<void()> fn;
    bool stopped = false;  // guarded by the scheduler's mutex
    bool ran = false;      // guarded by the scheduler's mutex
    std::mutex* mu = nullptr;
    bool Stop() override {
      std::lock_guard lock(*mu);
      bool pending = !stopped && !ran;
      stopped = true;
      return pending;
    }
  };

  timer::Scheduler Scheduler() {
    return [this](base::Duration delay, std::function<void()> fn) {
      auto shot = std::make_shared<Shot>();
      shot->delay = delay;
      shot->fn = std::move(fn);
      shot->mu = &mu_;
      std::lock_guard lock(mu_);
      shots_.push_back(shot);
      return shot;
    };
  }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return shots_.size();
  }
  std::shared_ptr<Shot> At(size_t i) const {
    std::lock_guard lock(mu_);
    return shots_.at(i);
  }
  std::shared_ptr<Shot> Last() const {
    std::lock_guard lock(mu_);
    return shots_.back();
  }
  // Runs a shot's routine on this thread, as an expiry that had already begun
  // would, whether or not it was stopped since.
  void Run(const std::shared_ptr<Shot>& shot) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      shot->ran = true;
      fn = shot->fn;
    }
    fn();
  }
  // Expires the newest shot.
  void ExpireLast() { Run(Last()); }
  bool Stopped(const std::shared_ptr<Shot>& shot) const {
    std::lock_guard lock(mu_);
    return shot->stopped;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Shot>> shots_;  // guarded by mu_
};

// Callbacks records that write "<name>:<event>" into one shared journal.
class Journal {
 public:
  std::shared_ptr<timer::Callbacks> Record(const std::string& name) {
    auto cb = std::make_shared<timer::Callbacks>();
    auto state = state_;
    cb->OnFired = [state, name] { state->add(name + ":fired"); };
    cb->OnTimerRemoved = [state, name] { state->add(name + ":removed"); };
    cb->OnConfigured = [state, name] { state->add(name + ":configured"); };
    return cb;
  }
  std::function<void()> Hook(const std::string& entry) {
    auto state = state_;
    return [state, entry] { state->add(entry); };
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(state_->mu);
    return state_->entries;
  }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->entries.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> entries;  // guarded by mu
    void add(std::string e) {
      std::lock_guard lock(mu);
      entries.push_back(std::move(e));
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hushmere::testing
