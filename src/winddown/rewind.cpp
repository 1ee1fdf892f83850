/*
 * Rewinds players that a firing paused once they play again. New hooks the engine's
 * OnPlayersPaused, which reads the fired timer's rewind and calls Paused. Paused subscribes to
 * each player under a fresh id. On the first Playing report, resumed drops that watch, asks
 * whether the player can seek and, if it can, seek sends the rewind. Ids, weak pointers and
 * closed_ keep late reports from acting after a replacement, after Close or after destruction.
 */
#include "winddown/rewind.h"

#include <utility>

#include "dto/player_state.h"

namespace hushmere::winddown {

std::shared_ptr<Rewind> Rewind::New(std::shared_ptr<media::Players> players, std::shared_ptr<timer::Timer> engine,
                                    std::shared_ptr<base::Logger> logger) {
  // engine is copied, not moved, because it is still needed below to register the callbacks.
  auto r = std::make_shared<Rewind>(token{}, std::move(players), engine, std::move(logger));
  std::weak_ptr<Rewind> self = r;
  r->callbacks_ = std::make_shared<timer::Callbacks>();
  // The hook holds only a weak pointer, so the engine's registration does not keep the rewind
  // alive.
  r->callbacks_->OnPlayersPaused = [self](const std::vector<std::string>& paused) {
    auto me = self.lock();
    if (!me) return;
    // The firing's timer is still the stored one while its hooks run; a plain read.
    std::shared_ptr<const dto::TimerConfig> fired = me->engine_->GetTimer();
    if (fired) me->Paused(paused, fired->Choices.rewind);
  };
  engine->AddCallbacks(r->callbacks_);
  return r;
}

Rewind::Rewind(token, std::shared_ptr<media::Players> players, std::shared_ptr<timer::Timer> engine,
               std::shared_ptr<base::Logger> logger)
    : players_(std::move(players)), engine_(std::move(engine)), logger_(std::move(logger)) {}

void Rewind::Paused(const std::vector<std::string>& busNames, base::Duration back) {
  if (closed_ || back <= base::Duration::zero()) return;
  std::weak_ptr<Rewind> self = weak_from_this();
  for (const std::string& name : busNames) {
    // A player paused twice gets ids 1 and then 2; a queued report from the first subscription
    // carries 1 and is ignored in resumed.
    const uint64_t id = ++lastID_;
    watch& w = watches_[name];  // a later pause of the same player replaces its watch
    w.id = id;
    w.back = back;
    w.subscription = players_->WatchPlayer(name, [self, name, id](const media::PlayerChange& change) {
      if (!change.status || *change.status != dto::PlaybackStatus::kPlaying) return;
      if (auto me = self.lock()) me->resumed(name, id);
    });
  }
}

void Rewind::resumed(const std::string& busName, uint64_t id) {
  auto it = watches_.find(busName);
  if (it == watches_.end() || it->second.id != id) return;  // a watch that ended or was replaced
  const base::Duration back = it->second.back;
  // Erased before the asynchronous read, so a second Playing report before the answer cannot seek
  // twice.
  watches_.erase(it);  // once; the subscription may be dropped from within its own report
  std::weak_ptr<Rewind> self = weak_from_this();
  players_->ReadCanSeek(busName, [self, busName, back](base::Result<bool> canSeek) {
    auto me = self.lock();
    if (!me || me->closed_ || canSeek.err || !canSeek.value) return;
    me->seek(busName, back);
  });
}

void Rewind::seek(const std::string& busName, base::Duration back) {
  std::weak_ptr<Rewind> self = weak_from_this();
  // The rewind is sent negated: a rewind of 60 s sends -60 s.
  players_->Seek(busName, -back, [self, busName](base::Error err) {
    auto me = self.lock();
    if (me && err) me->logger_->Warn("Failed to rewind player", {{"busName", busName}, {"error", err}});
  });
}

void Rewind::Close() {
  if (closed_) return;
  closed_ = true;
  // Later firings no longer reach Paused, and clearing the map drops every subscription; closed_
  // also stops a seek whose can-seek answer is still pending.
  engine_->RemoveCallbacks(callbacks_);
  watches_.clear();
}

}  // namespace hushmere::winddown
