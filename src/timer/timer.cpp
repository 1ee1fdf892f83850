#include "timer/timer.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/control.h"

namespace hushmere::timer {
namespace {

using base::Duration;
using base::Error;
using base::TimePoint;
using media::PlayerList;

// The second expiry of a wait for the end of a track comes this long before
// the computed end, so that the pause lands before the next track starts
// (players report their position with some lag, and the pause takes a round
// trip).
constexpr Duration kTrackEndMargin = std::chrono::milliseconds(150);

// While counting tracks, a player whose track end passed without a report of
// the next track is read again this long after, at the soonest; one whose
// track length is unknown, this often.
constexpr Duration kTrackRecheck = std::chrono::seconds(1);
constexpr Duration kUnknownLengthRecheck = std::chrono::seconds(5);
// How long after a track change its end is read again, once the player has
// settled on the new track.
constexpr Duration kTrackSettle = std::chrono::milliseconds(500);

enum waiterState : int {
  waiterStateNone = 0,              // no timer is armed
  waiterStateNormal = 1,            // the one-shot timer waits for FireAt
  waiterStateWaitingForFinish = 2,  // expired; the one-shot timer waits for the end of a track
};

// The hooks of every registered record, one notifier per kind.
struct notifiers {
  std::function<void()> onFired;
  std::function<void()> onTimerRemoved;
  std::function<void()> onConfigured;
  std::function<void(base::TimePoint)> onTrackEndScheduled;
  std::function<void(const std::vector<std::string>&)> onPlayersPaused;
};

// One playing player while a wait counts tracks.
struct trackCount {
  std::optional<std::string> track;  // the current track's identity, once read
  int64_t started = 1;               // tracks started since the wait began, the current one included
  bus::Subscription watch;           // its Metadata and status changes
  base::Source recheck;              // a read at its track's computed end
};

// A wait for the end of the N-th track: the players still counted, and the
// pause once a player has started its N-th track.
struct trackWait {
  std::map<std::string, trackCount> players;
  std::optional<TimePoint> bound;    // the maximum wait's end
  std::optional<TimePoint> pauseAt;  // the pause scheduled from a player's N-th track
};

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// One round of pausing: the listing, and a Pause for every playing player,
// sent as soon as the listing reports it playing. It ends when the listing and
// every Pause have ended.
struct pauseRound {
  uint64_t id = 0;                                 // the one-shot timer whose firing this is
  std::function<void(std::vector<Error>)> then;    // gets the failures, in listing order
  bool listed = false;
  Error listErr;
  PlayerList active;                               // the playing players, in listing order
  std::set<std::string> sent;                      // names a Pause was sent to
  std::map<std::string, Error> outcomes;           // name -> the Pause's outcome, once ended
  size_t pending = 0;                              // Pause calls in flight
  bool finished = false;
};

PlayerList playingOnly(PlayerList players) {
  PlayerList active;
  for (auto& player : players) {
    if (player && player->Status.value == dto::PlaybackStatus::kPlaying) active.push_back(std::move(player));
  }
  return active;
}

// Everything runs on the loop thread: no lock. A firing is a chain of bus
// completions; the requests that come meanwhile are parked (Submit) and run
// when it ends.
class timer final : public Timer, public std::enable_shared_from_this<timer> {
 public:
  timer(std::shared_ptr<media::ControlService> mediaControl_, std::shared_ptr<base::Logger> logger_,
        base::Scheduler& scheduler_)
      : mediaControl(std::move(mediaControl_)),
        players(std::dynamic_pointer_cast<media::Players>(mediaControl)),
        logger(std::move(logger_)),
        scheduler(scheduler_) {}

  // A pending expiry goes with the engine (expiry is dropped). Completions of
  // bus calls still in flight hold only a weak reference and find it gone.
  ~timer() override = default;

  void AddCallbacks(std::shared_ptr<Callbacks> record) override { callbacks.push_back(std::move(record)); }

  void RemoveCallbacks(const std::shared_ptr<Callbacks>& record) override {
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (*it == record) {  // the same record, not one of equal contents
        callbacks.erase(it);
        return;
      }
    }
  }

  Error CancelTimer() override { return cancelTimer(); }

  Error Close() override {
    Error err = cancelTimer();
    if (!err || base::Is(err, ErrTimerNotFound)) return {};
    return Error::Wrap("failed cancelling timer", err);
  }

  Error CreateTimer(const dto::TimerConfig& config) override {
    if (hasTimer()) return ErrTimerAlreadyExists;
    Duration delay = config.FireAt - now();
    if (delay < Duration::zero()) return ErrNegativeWaitTime;
    // Even with no delay the expiry is a later loop iteration, so the firing
    // always comes after the configuration is stored and OnConfigured has run.
    schedule(delay);
    currentConfig = std::make_shared<const dto::TimerConfig>(config);
    state = waiterStateNormal;
    getCallbacks().onConfigured();
    return {};
  }

  std::shared_ptr<const dto::TimerConfig> GetTimer() override { return hasTimer() ? currentConfig : nullptr; }

  bool HasTimer() override { return hasTimer(); }

  void Submit(std::function<void()> op) override {
    // While parked ops are being run, a new one queues behind them.
    if (firing || !parked.empty()) {
      parked.push_back(std::move(op));
      return;
    }
    op();
  }

  bool Firing() const override { return firing; }

  std::optional<TimePoint> TrackEnd() const override {
    if (!hasTimer() || state != waiterStateWaitingForFinish) return std::nullopt;
    return trackEnd;
  }

  void SetLeaveAlone(std::vector<std::string> globs) override {
    // Only the MPRIS service judges players; an in-memory one has nobody to leave alone.
    if (players) players->SetLeaveAlone(std::move(globs));
  }

 private:
  bool hasTimer() const { return armed && currentConfig != nullptr; }

  base::TimePoint now() { return scheduler.Now(); }

  // True while the timer the firing id began for is still the one armed.
  bool current(uint64_t id) const { return hasTimer() && id == oneShotID; }

  Error cancelTimer() {
    if (!hasTimer()) return ErrTimerNotFound;
    expiry.Cancel();
    stopCountingTracks();
    armed = false;
    oneShotID = 0;
    currentConfig.reset();
    state = waiterStateNone;
    getCallbacks().onTimerRemoved();
    return {};
  }

  notifiers getCallbacks() {
    // Each notifier walks the list as it is when called; hooks must not call
    // the engine, so the list does not change while it is walked. A hook that
    // throws costs its own front-end the event, never the engine its state
    // (a firing that stopped half-way would park every request for good).
    auto notifier = [this](auto Callbacks::*hook) {
      return [this, hook](auto... args) {
        for (size_t i = 0; i < callbacks.size(); ++i) {
          std::shared_ptr<Callbacks> record = callbacks[i];
          if (!record || !((*record).*hook)) continue;
          try {
            ((*record).*hook)(args...);
          } catch (const std::exception& e) {
            logger->Error("failed notifying a front-end", {{"error", std::string(e.what())}});
          }
        }
      };
    };
    return {notifier(&Callbacks::OnFired), notifier(&Callbacks::OnTimerRemoved), notifier(&Callbacks::OnConfigured),
            notifier(&Callbacks::OnTrackEndScheduled), notifier(&Callbacks::OnPlayersPaused)};
  }

  // Arms a new one-shot timer that fires this engine after delay, in place of
  // any earlier one.
  void schedule(Duration delay) {
    uint64_t id = ++lastOneShotID;
    // Owned by the engine: it never runs after the engine is gone.
    expiry = scheduler.After(delay, [this, id] { fire(id); });
    armed = true;
    oneShotID = id;
  }

  // id names the one-shot timer that expired.
  void fire(uint64_t id) {
    // A firing belongs to the one-shot timer that scheduled it: once that one
    // was cancelled or replaced, the firing must not act on a newer timer.
    if (!current(id)) {
      logger->Warn(ErrTimerNotFound.Message());
      return;
    }
    switch (state) {
      case waiterStateNone:
        logger->Warn("the status of the timer is none");
        return;
      case waiterStateNormal:
        beginFiring();
        fireNormal(id);
        return;
      case waiterStateWaitingForFinish:
        stopCountingTracks();
        beginFiring();
        pausePlayers(id, [this](std::vector<Error> errs) {
          for (const Error& err : errs) logger->Error(err.Message());
          (void)cancelTimer();
          endFiring();
        });
        return;
      default:
        logger->Error("invalid timer state");
        return;
    }
  }

  void fireNormal(uint64_t id) {
    if (!currentConfig->WaitForTrackFinish) {
      pausePlayers(id, [this](std::vector<Error> errs) {
        (void)cancelTimer();
        for (const Error& err : errs) logger->Error(err.Message());
        endFiring();
      });
      return;
    }

    std::weak_ptr<timer> self = weak_from_this();
    getActivePlayers([self, id](base::Result<PlayerList> result) {
      std::shared_ptr<timer> engine = self.lock();
      if (!engine) return;
      if (!engine->current(id)) return engine->endFiring();
      engine->rescheduleForTrackEnd(std::move(result));
      engine->endFiring();
    });
  }

  void rescheduleForTrackEnd(base::Result<PlayerList> result) {
    auto& [playing, err] = result;
    if (err) {
      (void)cancelTimer();
      logger->Error(Error::Wrap("failed getting active players", err).Message());
      return;
    }
    if (playing.empty()) {
      (void)cancelTimer();
      return;
    }

    logger->Info("rescheduling pause because wait for finish is enabled");
    const TimePoint start = now();
    if (currentConfig->Choices.tracks > 1 && players) return countTracks(playing, start);
    std::optional<TimePoint> end;
    for (const auto& player : playing) {
      TimePoint candidate = start + player->Remaining();
      if (!end || candidate < *end) end = candidate;  // among equal ends the first player counts
    }
    const TimePoint bound = currentConfig->MaxWaitTime ? start + *currentConfig->MaxWaitTime : *end;
    Duration delay;
    if (*end > bound) {
      logger->Info(
          "the playback will finish after the maximum configured wait time, rescheduling it for max wait time "
          "instead");
      delay = bound - start;  // the user's own bound, exactly
    } else {
      // Before the track ends, but never before this first expiry.
      delay = std::max(base::SaturatingSub(*end - start, kTrackEndMargin), Duration::zero());
    }
    state = waiterStateWaitingForFinish;
    trackEnd = *end;
    schedule(delay);
    getCallbacks().onTrackEndScheduled(start + delay);
  }

  // Counts the tracks of every playing player, and pauses 150 ms before the
  // computed end of the first N-th track to come (bounded by the maximum wait
  // as a single track is). Each player's track changes come from its
  // Metadata reports, and from a read at its track's computed end for a
  // player that does not report them.
  void countTracks(const PlayerList& playing, TimePoint start) {
    state = waiterStateWaitingForFinish;
    const uint64_t gen = ++tracksGen;
    tracks = std::make_unique<trackWait>();
    if (currentConfig->MaxWaitTime) {
      tracks->bound = start + *currentConfig->MaxWaitTime;
      schedule(*tracks->bound - start);
      getCallbacks().onTrackEndScheduled(*tracks->bound);
    } else {
      expiry.Cancel();  // only a player's N-th track ends this wait
    }
    std::weak_ptr<timer> self = weak_from_this();
    for (const auto& player : playing) {
      const std::string name = player->Service;
      trackCount& count = tracks->players[name];
      count.watch = players->WatchPlayer(name, [self, gen, name](const media::PlayerChange& change) {
        if (!change.track && !change.status) return;
        auto engine = self.lock();
        if (engine && engine->tracks && gen == engine->tracksGen) engine->readTrack(gen, name);
      });
      readTrack(gen, name);
    }
  }

  void readTrack(uint64_t gen, const std::string& name) {
    std::weak_ptr<timer> self = weak_from_this();
    players->ReadTrack(name, [self, gen, name](base::Result<media::TrackReading> reading) {
      if (auto engine = self.lock()) engine->trackRead(gen, name, reading);
    });
  }

  void trackRead(uint64_t gen, const std::string& name, const base::Result<media::TrackReading>& reading) {
    if (!tracks || gen != tracksGen) return;  // the wait ended meanwhile
    auto it = tracks->players.find(name);
    if (it == tracks->players.end()) return;
    trackCount& count = it->second;
    if (reading.err || reading.value.status != dto::PlaybackStatus::kPlaying) {
      // It stopped playing: it no longer decides when the others pause.
      tracks->players.erase(it);
      if (tracks->players.empty() && !tracks->pauseAt) setTrackPause(now());
      return;
    }
    bool changed = false;
    if (!count.track) {
      count.track = reading.value.track;
    } else if (reading.value.track != *count.track) {
      count.track = reading.value.track;
      count.started++;
      changed = true;
    }
    const TimePoint at = now();
    if (count.started >= currentConfig->Choices.tracks && changed) {
      // Right at a change a player may still report the old track's
      // position (mpv does, now and then): the end is computed from a read
      // a moment later.
      std::weak_ptr<timer> self = weak_from_this();
      count.recheck = scheduler.After(kTrackSettle, [self, gen, name] {
        if (auto engine = self.lock()) engine->readTrack(gen, name);
      });
      return;
    }
    if (count.started >= currentConfig->Choices.tracks) {
      tracks->players.erase(it);  // its part is done
      setTrackPause(at + std::max(base::SaturatingSub(reading.value.remaining, kTrackEndMargin), Duration::zero()));
      return;
    }
    const Duration wait =
        reading.value.lengthKnown ? std::max(reading.value.remaining, kTrackRecheck) : kUnknownLengthRecheck;
    std::weak_ptr<timer> self = weak_from_this();
    count.recheck = scheduler.After(wait, [self, gen, name] {
      if (auto engine = self.lock()) engine->readTrack(gen, name);
    });
  }

  // The pause at pauseAt, unless an earlier one or the maximum wait comes first.
  void setTrackPause(TimePoint pauseAt) {
    if (tracks->bound && !(pauseAt < *tracks->bound)) return;  // the bound is kept exactly
    if (tracks->pauseAt && !(pauseAt < *tracks->pauseAt)) return;
    tracks->pauseAt = pauseAt;
    schedule(std::max(pauseAt - now(), Duration::zero()));
    getCallbacks().onTrackEndScheduled(pauseAt);
  }

  void stopCountingTracks() {
    ++tracksGen;
    tracks.reset();
  }

  // Lists the players and pauses every one that plays, each Pause sent as
  // soon as the player is known to play and all of them at once. When all
  // have ended: OnFired if the listing and every Pause succeeded, then then()
  // with the failures (one per failed Pause, in listing order).
  void pausePlayers(uint64_t id, std::function<void(std::vector<Error>)> then) {
    auto round = std::make_shared<pauseRound>();
    round->id = id;
    round->then = std::move(then);
    std::weak_ptr<timer> self = weak_from_this();
    mediaControl->GetPlayers(
        [self, round](const std::string& busName) {
          if (std::shared_ptr<timer> engine = self.lock()) engine->sendPause(round, busName);
        },
        [self, round](base::Result<PlayerList> result) {
          std::shared_ptr<timer> engine = self.lock();
          if (!engine) return;
          if (result.err) {
            round->listErr = Error::Wrap("failed getting players", result.err);
          } else {
            round->active = playingOnly(std::move(result.value));
            // Whoever the listing did not report early is asked now.
            for (const auto& player : round->active) engine->sendPause(round, player->Service);
          }
          // Only now: a Pause that ended meanwhile must not find the round
          // complete before every Pause was sent.
          round->listed = true;
          engine->finishPauses(round);
        });
  }

  void sendPause(const std::shared_ptr<pauseRound>& round, const std::string& busName) {
    if (round->finished || !round->sent.insert(busName).second) return;
    round->pending++;
    std::weak_ptr<timer> self = weak_from_this();
    mediaControl->Pause(busName, [self, round, busName](Error err) {
      std::shared_ptr<timer> engine = self.lock();
      if (!engine) return;
      round->outcomes[busName] = std::move(err);
      round->pending--;
      engine->finishPauses(round);
    });
  }

  void finishPauses(const std::shared_ptr<pauseRound>& round) {
    if (!round->listed || round->pending > 0 || round->finished) return;
    round->finished = true;
    std::vector<Error> errs;
    if (round->listErr) {
      errs.push_back(Error::Wrap("failed getting active players", round->listErr));
    } else {
      for (const auto& player : round->active) {
        const Error& err = round->outcomes[player->Service];
        if (err) errs.push_back(Error::Wrap("failed pausing player " + player->Service, err));
      }
    }
    if (!current(round->id)) return endFiring();
    if (!round->listErr) {
      std::vector<std::string> paused;
      for (const auto& player : round->active) {
        const bool sent = round->sent.count(player->Service) > 0;
        if (sent && !round->outcomes[player->Service]) paused.push_back(player->Service);
      }
      logger->Info("Timer fired", {{"paused", joinNames(paused)}});
      if (!paused.empty()) getCallbacks().onPlayersPaused(paused);
    }
    if (errs.empty()) getCallbacks().onFired();
    round->then(std::move(errs));
  }

  // The players whose status is "Playing", in listing order; all reads done.
  void getActivePlayers(std::function<void(base::Result<PlayerList>)> done) {
    mediaControl->GetPlayers(nullptr, [done = std::move(done)](base::Result<PlayerList> result) {
      if (result.err) return done({{}, Error::Wrap("failed getting players", result.err)});
      done({playingOnly(std::move(result.value)), {}});
    });
  }

  void beginFiring() { firing = true; }

  // Runs the requests parked during the firing, in arrival order, after the
  // firing's own hooks.
  void endFiring() {
    firing = false;
    while (!firing && !parked.empty()) {
      std::function<void()> op = std::move(parked.front());
      parked.pop_front();
      try {
        op();
      } catch (const std::exception& e) {
        logger->Error("failed running a parked request", {{"error", std::string(e.what())}});
      }
    }
  }

  const std::shared_ptr<media::ControlService> mediaControl;
  // The same service when it is the MPRIS one (tracks, leave-alone); null
  // for a plain ControlService.
  const std::shared_ptr<media::Players> players;
  const std::shared_ptr<base::Logger> logger;
  base::Scheduler& scheduler;  // the loop; outlives the engine
  // The pending expiry ("timer"); set and cleared together with currentConfig.
  // armed stays set while the firing it started runs.
  base::Source expiry;
  bool armed = false;
  uint64_t oneShotID = 0;  // names oneShot to its firing
  uint64_t lastOneShotID = 0;
  std::shared_ptr<const dto::TimerConfig> currentConfig;  // never changed once stored
  waiterState state = waiterStateNone;
  TimePoint trackEnd;  // estimated, while state is waiterStateWaitingForFinish
  std::vector<std::shared_ptr<Callbacks>> callbacks;  // may repeat, may hold null
  bool firing = false;                                // from an expiry until its last bus call ended
  std::deque<std::function<void()>> parked;           // requests that came during the firing
  std::unique_ptr<trackWait> tracks;                  // while a wait counts tracks
  uint64_t tracksGen = 0;                             // bumped when a count ends, so its late reads are dropped
};

}  // namespace

std::shared_ptr<Timer> New(std::shared_ptr<media::ControlService> mediaControl, std::shared_ptr<base::Logger> logger,
                           base::Scheduler& scheduler) {
  return std::make_shared<timer>(std::move(mediaControl), std::move(logger), scheduler);
}

}  // namespace hushmere::timer
