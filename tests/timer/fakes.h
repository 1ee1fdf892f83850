// In-memory stand-ins for what the engine talks to: the media players, and
// (support/fake_scheduler.h) the clock and the expiries. Everything runs on the test's thread: expiries
// when the test says so, bus answers at once or when the test says so, which
// makes every firing deterministic.
#pragma once

#include <gtest/gtest.h>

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
#include "timer/timer.h"
#include "support/fake_scheduler.h"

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

// The media service in memory. By default every call is answered before it
// returns: GetPlayers reports each playing player through onPlaying, in list
// order, then the list; Pause answers with the error set for that name. A
// test can hold listings or pauses and answer them later, in any order, to
// see the engine in the middle of a firing.
class FakeControlService final : public media::ControlService {
 public:
  void GetPlayers(std::function<void(const std::string&)> onPlaying,
                  std::function<void(base::Result<media::PlayerList>)> done) override {
    ++listings_;
    listing l{std::move(onPlaying), std::move(done)};
    if (holdListings_) {
      heldListings_.push_back(std::move(l));
      return;
    }
    answer(l);
  }

  void Pause(const std::string& busName, std::function<void(base::Error)> done) override {
    paused_.push_back(busName);
    if (holdPauses_) {
      heldPauses_.emplace_back(busName, std::move(done));
      return;
    }
    done(pauseError(busName));
  }

  void SetPlayers(std::vector<dto::PlayerState> players) { players_ = std::move(players); }
  void FailListing(base::Error err) { listError_ = std::move(err); }
  void FailPause(const std::string& busName, base::Error err) { pauseErrors_[busName] = std::move(err); }
  // false: playing players are reported only through the list, not early.
  void ReportPlayingEarly(bool early) { reportEarly_ = early; }

  // From now on GetPlayers waits for AnswerListing.
  void HoldListings() { holdListings_ = true; }
  // Answers the oldest held listing with the players (or error) set now.
  void AnswerListing() {
    listing l = std::move(heldListings_.front());
    heldListings_.erase(heldListings_.begin());
    answer(l);
  }
  size_t HeldListings() const { return heldListings_.size(); }

  // From now on Pause waits for AnswerPause.
  void HoldPauses() { holdPauses_ = true; }
  // Answers the held Pause of busName with the error set for it.
  void AnswerPause(const std::string& busName) {
    for (auto it = heldPauses_.begin(); it != heldPauses_.end(); ++it) {
      if (it->first == busName) {
        auto done = std::move(it->second);
        heldPauses_.erase(it);
        done(pauseError(busName));
        return;
      }
    }
    ADD_FAILURE() << "no held Pause for " << busName;
  }
  size_t HeldPauses() const { return heldPauses_.size(); }

  // Bus names Pause was called with, in order.
  std::vector<std::string> Paused() const { return paused_; }
  void ClearPaused() { paused_.clear(); }
  int Listings() const { return listings_; }

 private:
  struct listing {
    std::function<void(const std::string&)> onPlaying;
    std::function<void(base::Result<media::PlayerList>)> done;
  };

  void answer(const listing& l) {
    if (listError_) return l.done({{}, listError_});
    media::PlayerList out;
    for (const auto& p : players_) out.push_back(std::make_shared<dto::PlayerState>(p));  // fresh records
    if (reportEarly_ && l.onPlaying) {
      for (const auto& p : players_) {
        if (p.Status.value == dto::PlaybackStatus::kPlaying) l.onPlaying(p.Service);
      }
    }
    l.done({out, {}});
  }

  base::Error pauseError(const std::string& busName) const {
    auto it = pauseErrors_.find(busName);
    return it == pauseErrors_.end() ? base::Error() : it->second;
  }

  std::vector<dto::PlayerState> players_;
  base::Error listError_;
  std::map<std::string, base::Error> pauseErrors_;
  std::vector<std::string> paused_;
  int listings_ = 0;
  bool reportEarly_ = true;
  bool holdListings_ = false;
  bool holdPauses_ = false;
  std::vector<listing> heldListings_;
  std::vector<std::pair<std::string, std::function<void(base::Error)>>> heldPauses_;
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
