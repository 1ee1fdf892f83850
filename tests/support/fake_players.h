// The media players in memory, for the wind-down and the engine above it:
// players by name with a status and a volume, Volume writes recorded, and
// PropertiesChanged reports to whoever watches a player. Every answer comes
// through the scheduler (on its next step, or after a delay the test gives),
// never from within the call, as the bus's answers come on a later turn of
// the loop; with a FakeScheduler everything is deterministic.
//
// A watch cannot be dropped from here (WatchPlayer hands back an empty
// bus::Subscription): reports reach every watcher ever made, so the code
// under test must ignore those of a watch it no longer holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/loop.h"
#include "base/time.h"
#include "dto/player_state.h"
#include "media/control.h"

namespace hushmere::testing {

class FakePlayers final : public media::Players {
 public:
  struct Player {
    std::string status = dto::PlaybackStatus::kPlaying;
    std::optional<double> volume;  // none: no Volume to read or write
    int64_t positionUs = 0;
    int64_t lengthUs = 0;

    // --- how it takes Volume writes ---
    base::Error writeError;       // every write fails with it (and is not taken)
    base::Duration writeDelay{};  // each write is answered this long after it arrived
    bool holdWrites = false;      // writes are answered only by AnswerWrites
    bool echo = true;             // a write taken is reported as a change, before its answer

    // --- what it was asked ---
    std::vector<double> writes;  // every Volume written, in order of arrival
    int writesAnswered = 0;
    int inFlight = 0;     // writes not answered yet
    int maxInFlight = 0;  // the most that were ever unanswered at once
    int pauses = 0;
    int watches = 0;  // WatchPlayer calls

    // --- its track, and seeking ---
    std::string track = "/track/1";  // the identity ReadTrack reports
    // When set, ReadTrack's position is the time since then on the
    // scheduler's clock (never below zero), not positionUs.
    std::optional<base::TimePoint> trackStart;
    double rate = 1.0;
    bool reportTracks = true;             // ChangeTrack is reported to the watchers
    // The first ReadTrack after a ChangeTrack still gives the old track's
    // position (at its end), as mpv does now and then.
    bool stalePositionAtChange = false;
    bool staleNext = false;
    int trackReads = 0;                   // ReadTrack calls
    std::optional<bool> canSeek = false;  // none: the read fails
    int canSeekReads = 0;
    std::vector<base::Duration> seeks;  // every Seek's offset, in order
  };

  // scheduler must outlive the players.
  explicit FakePlayers(base::Scheduler& scheduler) : scheduler_(scheduler) {}

  static std::string BusName(const std::string& name) { return "org.mpris.MediaPlayer2." + name; }

  // A player listed after those added before it.
  Player& Add(const std::string& name, std::optional<double> volume,
              std::string status = dto::PlaybackStatus::kPlaying) {
    players_.emplace_back(BusName(name), Player{});
    Player& p = players_.back().second;
    p.volume = volume;
    p.status = std::move(status);
    return p;
  }
  Player& operator[](const std::string& name) {
    Player* p = find(BusName(name));
    if (!p) throw std::out_of_range("no player " + name);
    return *p;
  }

  // The player (or its user) changed something: its state follows, and every
  // watcher of the player hears it at once.
  void Change(const std::string& name, media::PlayerChange change) {
    Player& p = (*this)[name];
    if (change.status) p.status = *change.status;
    if (change.volume) p.volume = *change.volume;
    if (change.track) p.track = *change.track;
    report(BusName(name), change);
  }

  // The player went on to another track, from its start; the watchers hear
  // of it unless the player's reportTracks is off.
  void ChangeTrack(const std::string& name, const std::string& track, int64_t lengthUs) {
    Player& p = (*this)[name];
    p.staleNext = p.stalePositionAtChange;
    p.track = track;
    p.positionUs = 0;
    p.lengthUs = lengthUs;
    if (p.trackStart) p.trackStart = scheduler_.Now();
    if (!p.reportTracks) return;
    media::PlayerChange change;
    change.track = track;
    report(BusName(name), change);
  }

  // The globs last given to SetLeaveAlone (the fake leaves nobody alone).
  const std::vector<std::string>& LeaveAlone() const { return leaveAlone_; }

  // The listings (ReadStatuses, GetPlayers) answer after d from now on.
  void SetReadDelay(base::Duration d) { readDelay_ = d; }
  // Answers the player's held writes, oldest first.
  void AnswerWrites(const std::string& name) {
    std::deque<std::function<void()>> held = std::move(heldWrites_[BusName(name)]);
    heldWrites_.erase(BusName(name));
    for (auto& answer : held) answer();
  }

  // Calls of the wind-down's kind (ReadStatuses, SetVolume, WatchPlayer), and
  // the ReadStatuses among them that asked for the volume.
  int Calls() const { return calls_; }
  int Reads() const { return reads_; }
  int VolumeReads() const { return volumeReads_; }

  // --- media::Players ---

  void GetPlayers(std::function<void(const std::string&)> onPlaying,
                  std::function<void(base::Result<media::PlayerList>)> done) override {
    after(readDelay_, [this, onPlaying = std::move(onPlaying), done = std::move(done)] {
      media::PlayerList list;
      for (const auto& [busName, p] : players_) {
        auto state = std::make_shared<dto::PlayerState>();
        state->Service = busName;
        state->Status = dto::PlaybackStatus{p.status};
        state->Position = p.positionUs;
        state->Length = p.lengthUs;
        state->CanPause = true;
        list.push_back(state);
      }
      for (const auto& p : list) {
        if (onPlaying && p->Status.value == dto::PlaybackStatus::kPlaying) onPlaying(p->Service);
      }
      done({std::move(list), {}});
    });
  }

  // Paused at once, as a real player is, and reported so before the answer.
  void Pause(const std::string& busName, std::function<void(base::Error)> done) override {
    Player* p = find(busName);
    if (!p) {
      after({}, [done = std::move(done)] { done(base::Error::New("no such player")); });
      return;
    }
    p->pauses++;
    p->status = dto::PlaybackStatus::kPaused;
    after({}, [this, busName, done = std::move(done)] {
      report(busName, {dto::PlaybackStatus::kPaused, std::nullopt});
      done({});
    });
  }

  void ReadStatuses(bool withVolume, std::function<void(std::vector<media::PlayerReading>)> done) override {
    calls_++;
    reads_++;
    if (withVolume) volumeReads_++;
    after(readDelay_, [this, withVolume, done = std::move(done)] {
      std::vector<media::PlayerReading> out;
      for (const auto& [busName, p] : players_) {
        out.push_back({busName, p.status, withVolume ? p.volume : std::nullopt});
      }
      done(std::move(out));
    });
  }

  void SetVolume(const std::string& busName, double volume, std::function<void(base::Error)> done) override {
    calls_++;
    Player* p = find(busName);
    if (!p || !p->volume) {
      after({}, [done = std::move(done)] { done(base::Error::New("no Volume to write")); });
      return;
    }
    p->writes.push_back(volume);
    p->inFlight++;
    p->maxInFlight = std::max(p->maxInFlight, p->inFlight);
    base::Error err = p->writeError;
    if (!err) {
      p->volume = volume;
      if (p->echo) after({}, [this, busName, volume] { report(busName, {std::nullopt, volume}); });
    }
    auto answer = [this, busName, err, done = std::move(done)] {
      Player& q = *find(busName);
      q.inFlight--;
      q.writesAnswered++;
      done(err);
    };
    if (p->holdWrites) {
      heldWrites_[busName].push_back(std::move(answer));
      return;
    }
    after(p->writeDelay, std::move(answer));
  }

  bus::Subscription WatchPlayer(const std::string& busName,
                                std::function<void(const media::PlayerChange&)> fn) override {
    calls_++;
    if (Player* p = find(busName)) p->watches++;
    watchers_.emplace_back(busName, std::move(fn));
    return {};
  }

  void ReadTrack(const std::string& busName, std::function<void(base::Result<media::TrackReading>)> done) override {
    Player* p = find(busName);
    if (p) p->trackReads++;
    after(readDelay_, [this, busName, done = std::move(done)] {
      // One result, filled on either path: g++ 12 -O3 sees an uninitialised
      // string in two temporaries built on two paths.
      base::Result<media::TrackReading> result;
      Player* q = find(busName);
      if (!q) {
        result.err = base::Error::New("no such player");
      } else {
        dto::PlayerState state;
        state.Position = q->positionUs;
        if (q->trackStart) {
          const base::Duration since = std::max(scheduler_.Now() - *q->trackStart, base::Duration::zero());
          state.Position = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
        }
        state.Length = q->lengthUs;
        if (q->staleNext) {
          q->staleNext = false;
          state.Position = state.Length;  // the old track's end, or so it says
        }
        state.Rate = q->rate;
        result.value.status = q->status;
        result.value.track = q->track;
        result.value.remaining = state.Remaining();
        result.value.lengthKnown = q->lengthUs > 0;
      }
      done(std::move(result));
    });
  }

  void ReadCanSeek(const std::string& busName, std::function<void(base::Result<bool>)> done) override {
    Player* p = find(busName);
    if (p) p->canSeekReads++;
    std::optional<bool> can = p ? p->canSeek : std::nullopt;
    after({}, [can, done = std::move(done)] {
      if (!can) return done({false, base::Error::New("no CanSeek")});
      done({*can, {}});
    });
  }

  void Seek(const std::string& busName, base::Duration offset, std::function<void(base::Error)> done) override {
    Player* p = find(busName);
    if (p) p->seeks.push_back(offset);
    after({}, [p, done = std::move(done)] { done(p ? base::Error() : base::Error::New("no such player")); });
  }

  void SetLeaveAlone(std::vector<std::string> globs) override { leaveAlone_ = std::move(globs); }

 private:
  Player* find(const std::string& busName) {
    for (auto& [name, p] : players_) {
      if (name == busName) return &p;
    }
    return nullptr;
  }

  void report(const std::string& busName, const media::PlayerChange& change) {
    // Copied first: a watcher may start watching another player.
    std::vector<std::function<void(const media::PlayerChange&)>> fns;
    for (const auto& [name, fn] : watchers_) {
      if (name == busName) fns.push_back(fn);
    }
    for (const auto& fn : fns) fn(change);
  }

  // The sources are ours: no answer comes after the fake is gone.
  void after(base::Duration d, std::function<void()> fn) { sources_.emplace_back(scheduler_.After(d, std::move(fn))); }

  base::Scheduler& scheduler_;
  std::deque<std::pair<std::string, Player>> players_;  // listing order; a deque keeps references valid
  std::vector<std::pair<std::string, std::function<void(const media::PlayerChange&)>>> watchers_;
  std::map<std::string, std::deque<std::function<void()>>> heldWrites_;
  base::Duration readDelay_{};
  std::vector<std::string> leaveAlone_;
  int calls_ = 0;
  int reads_ = 0;
  int volumeReads_ = 0;
  std::vector<base::Source> sources_;
};

}  // namespace hushmere::testing
