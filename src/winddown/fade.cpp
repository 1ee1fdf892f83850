#include "winddown/fade.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "dto/player_state.h"

namespace hushmere::winddown {
namespace {

using base::Duration;

// Volumes closer than this count as the same: players round what they are
// given, and their echo of our own write must not look like the user turning
// the volume up.
constexpr double kVolumeSlack = 0.01;

int64_t roundedSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
}

}  // namespace

std::shared_ptr<Fade> Fade::New(std::shared_ptr<media::Players> players, std::shared_ptr<base::Logger> logger,
                                base::Scheduler& scheduler, base::Duration length, base::Duration step,
                                std::shared_ptr<FadeJournal> journal) {
  return std::make_shared<Fade>(token{}, std::move(players), std::move(logger), scheduler, length, step,
                                std::move(journal));
}

Fade::Fade(token, std::shared_ptr<media::Players> players, std::shared_ptr<base::Logger> logger,
           base::Scheduler& scheduler, base::Duration length, base::Duration step, std::shared_ptr<FadeJournal> journal)
    : players_(std::move(players)),
      logger_(std::move(logger)),
      scheduler_(scheduler),
      length_(length),
      step_(step),
      journal_(std::move(journal)) {}

void Fade::Schedule(base::TimePoint pauseAt) { Schedule(pauseAt, length_); }

void Fade::Schedule(base::TimePoint pauseAt, base::Duration length) {
  Stop();
  if (closed_) return;
  pauseAt_ = pauseAt;
  // The sources are ours: their work never runs after we are gone.
  start_ = scheduler_.After(base::SaturatingSub(pauseAt - scheduler_.Now(), length), [this] { start(); });
}

void Fade::start() {
  const uint64_t gen = ++gen_;
  fadeStart_ = scheduler_.Now();
  std::weak_ptr<Fade> self = weak_from_this();
  players_->ReadStatuses(true, [self, gen](std::vector<media::PlayerReading> players) {
    if (auto me = self.lock()) me->begin(gen, std::move(players));
  });
}

void Fade::begin(uint64_t gen, std::vector<media::PlayerReading> players) {
  if (gen != gen_) return;  // stopped or replaced while the players answered
  size_t count = 0;
  for (media::PlayerReading& p : players) {
    if (p.status != dto::PlaybackStatus::kPlaying || !p.volume) continue;  // no volume: just paused
    // A player still getting its level back from an earlier fade keeps its
    // entry, and so its one write in flight.
    fader& f = faders_[p.busName];
    f.state = phase::fading;
    f.original = *p.volume;
    f.lastSet = *p.volume;
    f.next.reset();
    f.sent.clear();
    std::weak_ptr<Fade> self = weak_from_this();
    f.watch = players_->WatchPlayer(p.busName, [self, gen, name = p.busName](const media::PlayerChange& change) {
      if (auto me = self.lock()) me->changed(gen, name, change);
    });
    count++;
  }
  if (count == 0) return;
  logger_->Info("Fading out playback before the pause",
                {{"fade_seconds", roundedSeconds(pauseAt_ - fadeStart_)}, {"players", static_cast<int64_t>(count)}});
  step();
}

void Fade::step() {
  const base::TimePoint now = scheduler_.Now();
  const Duration total = pauseAt_ - fadeStart_;
  const Duration left = pauseAt_ - now;
  double fraction = 0;
  if (total > Duration::zero() && left > Duration::zero()) {
    fraction = std::clamp(static_cast<double>(left.count()) / static_cast<double>(total.count()), 0.0, 1.0);
  }
  // By name: an answer that comes at once may end a player's entry.
  std::vector<std::string> names;
  for (const auto& [name, f] : faders_) {
    if (f.state == phase::fading) names.push_back(name);
  }
  for (const std::string& name : names) {
    auto it = faders_.find(name);
    if (it != faders_.end() && it->second.state == phase::fading) write(name, it->second.original * fraction);
  }
  if (left <= Duration::zero()) return;  // the last step wrote 0; the pause comes next
  tick_ = scheduler_.After(std::min(step_, left), [this] { step(); });
}

// Sends one Volume write, or keeps it for when the one in flight ends.
void Fade::write(const std::string& name, double volume) {
  auto it = faders_.find(name);
  if (it == faders_.end() || it->second.state == phase::released) return;
  fader& f = it->second;
  if (f.inflight) {
    f.next = volume;
    return;
  }
  if (f.state == phase::fading && std::fabs(volume - f.lastSet) < 1e-4) return;
  f.inflight = volume;
  f.sent.push_back(volume);
  if (journal_ && f.state == phase::fading) journal_->Lowering(name, f.original, f.lastSet, volume);
  std::weak_ptr<Fade> self = weak_from_this();
  players_->SetVolume(name, volume, [self, name, volume](const base::Error& err) {
    if (auto me = self.lock()) me->written(name, volume, err);
  });
}

void Fade::written(const std::string& name, double volume, const base::Error& err) {
  auto it = faders_.find(name);
  if (it == faders_.end()) return;  // restored at shutdown meanwhile
  fader& f = it->second;
  f.inflight.reset();
  if (f.state == phase::released || (f.state == phase::restoring && !f.next)) {
    // The original volume is back (or could not be set), or it is the
    // user's: done with it.
    forget(it);
    return;
  }
  if (f.state == phase::fading) {
    if (err) {
      // A player that refuses the volume is simply paused as usual.
      f.state = phase::restoring;
      f.watch = {};
      f.next = f.original;
    } else {
      f.lastSet = volume;
    }
  }
  if (f.next) {
    double v = *f.next;
    f.next.reset();
    write(name, v);
  }
}

void Fade::changed(uint64_t gen, const std::string& name, const media::PlayerChange& change) {
  if (gen != gen_) return;
  auto it = faders_.find(name);
  if (it == faders_.end() || it->second.state != phase::fading) return;
  fader& f = it->second;
  if (change.status && *change.status != dto::PlaybackStatus::kPlaying) {
    restore(name);  // stopped or paused during the fade: its level back at once
    return;
  }
  if (change.volume) {
    const double v = *change.volume;
    auto near = [v](double w) { return std::fabs(v - w) <= kVolumeSlack; };
    if (near(f.lastSet) || (f.next && near(*f.next)) || std::any_of(f.sent.begin(), f.sent.end(), near)) return;
    // Someone else set it: the user wants this level, and keeps it.
    // Dropping the watch from within its own report is allowed.
    f.state = phase::released;
    f.next.reset();
    f.watch = {};
    if (!f.inflight) forget(it);
  }
}

void Fade::forget(std::map<std::string, fader>::iterator it) {
  const std::string name = it->first;
  faders_.erase(it);
  if (journal_) journal_->Done(name);
}

void Fade::restore(const std::string& name) {
  auto it = faders_.find(name);
  if (it == faders_.end() || it->second.state != phase::fading) return;
  it->second.state = phase::restoring;
  it->second.watch = {};
  write(name, it->second.original);
}

void Fade::Stop() {
  start_.Cancel();
  tick_.Cancel();
  ++gen_;
  std::vector<std::string> names;
  for (const auto& [name, f] : faders_) names.push_back(name);
  for (const std::string& name : names) restore(name);
}

void Fade::RestoreNow(std::function<void()> done) {
  closed_ = true;
  start_.Cancel();
  tick_.Cancel();
  ++gen_;
  struct waiting {
    size_t pending = 1;  // released below, once every write is sent
    std::function<void()> done;
    void settle() {
      if (--pending == 0 && done) done();
    }
  };
  auto w = std::make_shared<waiting>();
  w->done = std::move(done);
  // The entries go first, so that a late answer of an earlier write finds
  // none and writes nothing more.
  std::map<std::string, fader> faders = std::move(faders_);
  faders_.clear();
  for (const auto& [name, f] : faders) {
    if (f.state == phase::released) continue;  // the user's level stays
    w->pending++;
    players_->SetVolume(name, f.original, [w, journal = journal_, name](const base::Error&) {
      if (journal) journal->Done(name);
      w->settle();
    });
  }
  if (journal_) {
    for (const auto& [name, f] : faders) {
      if (f.state == phase::released) journal_->Done(name);
    }
  }
  w->settle();
}

}  // namespace hushmere::winddown
