/*
 * For a set window after a firing that paused players, watches those players and arms a new timer
 * when the first of them plays again. Fired ends any earlier watch, arms the window's end and
 * reads the players' statuses. watch subscribes to each player then reported paused, and rearm
 * stops everything before submitting the new timer to the engine. gen_ ties each asynchronous
 * reading and player report to the watch that asked for it: Stop bumps it, so answers that arrive
 * later are dropped. Callbacks hold only weak pointers, so none of them reaches a destroyed
 * re-arm.
 */
#include "winddown/rearm.h"

#include <utility>

#include "winddown/timer_log.h"

namespace hushmere::winddown {

// Made only as a shared_ptr, because Fired and rearm hand weak_from_this to their callbacks;
// without an owner those weak pointers would be empty and every report would do nothing.
std::shared_ptr<Rearm> Rearm::New(std::shared_ptr<media::Players> players, std::shared_ptr<timer::Timer> engine,
                                  std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler,
                                  base::Duration window) {
  return std::make_shared<Rearm>(token{}, std::move(players), std::move(engine), std::move(logger), scheduler, window);
}

Rearm::Rearm(token, std::shared_ptr<media::Players> players, std::shared_ptr<timer::Timer> engine,
             std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler, base::Duration window)
    : players_(std::move(players)),
      engine_(std::move(engine)),
      logger_(std::move(logger)),
      scheduler_(scheduler),
      window_(window) {}

void Rearm::Fired(const dto::TimerConfig& fired) { Fired(fired, window_); }

void Rearm::Fired(const dto::TimerConfig& fired, base::Duration window) {
  // Stop comes first, so an earlier watch's reading and reports no longer match gen_; after Close
  // it still stops, but nothing new starts.
  Stop();
  if (closed_) return;
  const uint64_t gen = gen_;
  // The source is ours: its work never runs after we are gone.
  end_ = scheduler_.After(window, [this] { Stop(); });
  std::weak_ptr<Rearm> self = weak_from_this();
  players_->ReadStatuses(false, [self, gen, fired](const std::vector<media::PlayerReading>& players) {
    if (auto me = self.lock()) me->watch(gen, fired, players);
  });
}

void Rearm::watch(uint64_t gen, const dto::TimerConfig& fired, const std::vector<media::PlayerReading>& players) {
  if (gen != gen_) return;  // the watch ended while the players answered
  std::weak_ptr<Rearm> self = weak_from_this();
  for (const media::PlayerReading& p : players) {
    // The players the firing just paused report "Paused" by now.
    if (p.status != dto::PlaybackStatus::kPaused) continue;
    watches_.push_back(
        players_->WatchPlayer(p.busName, [self, gen, fired, name = p.busName](const media::PlayerChange& change) {
          if (!change.status || *change.status != dto::PlaybackStatus::kPlaying) return;
          auto me = self.lock();
          // rearm calls Stop, which bumps gen_, so when two paused players resume, only the first
          // re-arms.
          if (me && gen == me->gen_) me->rearm(name, fired);
        }));
  }
}

void Rearm::Stop() {
  ++gen_;
  end_.Cancel();
  // Also from within a watch's own report, which the subscription allows.
  watches_.clear();
}

void Rearm::Close() {
  Stop();
  // Fired checks closed_ after its own Stop, and the job rearm submits checks it again when it
  // runs.
  closed_ = true;
}

void Rearm::rearm(const std::string& busName, const dto::TimerConfig& fired) {
  Stop();  // once per firing
  std::weak_ptr<Rearm> self = weak_from_this();
  engine_->Submit([self, busName, fired] {
    auto me = self.lock();
    if (!me || me->closed_) return;
    const base::TimePoint now = me->scheduler_.Now();
    dto::TimerConfig next = fired;
    next.CreatedAt = now;
    // Keeps the fired timer's length: created at t=100 s and due at t=1900 s, re-armed at t=2500
    // s, it is due at t=4300 s. Its other settings are copied unchanged.
    next.FireAt = now + (fired.FireAt - fired.CreatedAt);
    if (base::Error err = me->engine_->CreateTimer(next)) {
      me->logger_->Warn("Failed to re-arm timer", {{"busName", busName}, {"error", err}});
      // The watch is already stopped, so a failed re-arm is not tried again.
      return;
    }
    me->logger_->Info("Timer re-armed because playback resumed", {{"busName", busName},
                                                                  {"fire_at", next.FireAt},
                                                                  {"wait_for_track_finish", next.WaitForTrackFinish},
                                                                  {"max_wait_seconds", MaxWaitSeconds(next)}});
  });
}

}  // namespace hushmere::winddown
