// The fade before the pause: from `length` before the pause instant (at once
// when less time is left) the volume of every playing player is lowered step
// by step to 0 at the pause, one write in flight per player, and put back
// afterwards. A player that stops playing gets its volume back at once; one
// whose volume someone else changes keeps that volume and is left alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/loop.h"
#include "base/time.h"
#include "bus/signal.h"
#include "media/control.h"

namespace hushmere::winddown {

// Where a fade notes the volumes it lowered, so that a daemon killed in the
// middle can give them back when it starts again. Called on the loop.
class FadeJournal {
 public:
  virtual ~FadeJournal() = default;
  // A write of sending is about to go to busName, whose volume was original
  // when the fade began and is confirmed (our last write it took) until then.
  virtual void Lowering(const std::string& busName, double original, double confirmed, double sending) = 0;
  // busName's volume is no longer ours to give back: restored, or the user's.
  virtual void Done(const std::string& busName) = 0;
};

class Fade : public std::enable_shared_from_this<Fade> {
 public:
  // Waits through scheduler, which must outlive the fade; writes about every
  // step while fading.
  static std::shared_ptr<Fade> New(std::shared_ptr<media::Players> players, std::shared_ptr<base::Logger> logger,
                                   base::Scheduler& scheduler, base::Duration length, base::Duration step,
                                   std::shared_ptr<FadeJournal> journal = nullptr);

  // A fade that ends at pauseAt, in place of any earlier one (whose players
  // get their volume back).
  void Schedule(base::TimePoint pauseAt);
  // The same with a length of this timer's own.
  void Schedule(base::TimePoint pauseAt, base::Duration length);
  // Ends a scheduled or running fade: every faded player gets its volume
  // back, each once the write it has in flight is answered.
  void Stop();
  // At shutdown: every faded player's volume goes back at once, also past a
  // write still unanswered (a player slow to answer would otherwise keep its
  // lowered level once we are gone); nothing is written after it. done runs
  // once every one of these writes is answered, at once when there is none.
  void RestoreNow(std::function<void()> done);

  // Use New.
  struct token {};
  Fade(token, std::shared_ptr<media::Players> players, std::shared_ptr<base::Logger> logger, base::Scheduler& scheduler,
       base::Duration length, base::Duration step, std::shared_ptr<FadeJournal> journal);

 private:
  enum class phase {
    fading,     // the steps lower it
    restoring,  // next (or the write in flight) puts back original; gone once answered
    released,   // someone else set it: nothing more is written; gone once its write is answered
  };

  struct fader {
    phase state = phase::fading;
    double original = 0;
    double lastSet = 0;              // what the player last confirmed from us
    std::optional<double> inflight;  // the write on its way, at most one
    std::optional<double> next;      // the write to send once inflight ends
    // Every value sent during this fade: a player may echo an earlier write
    // after a later one was answered, which is not the user turning it up.
    std::vector<double> sent;
    bus::Subscription watch;
  };

  void start();
  void begin(uint64_t gen, std::vector<media::PlayerReading> players);
  void step();
  void write(const std::string& name, double volume);
  void written(const std::string& name, double volume, const base::Error& err);
  void changed(uint64_t gen, const std::string& name, const media::PlayerChange& change);
  void restore(const std::string& name);
  void forget(std::map<std::string, fader>::iterator it);

  const std::shared_ptr<media::Players> players_;
  const std::shared_ptr<base::Logger> logger_;
  base::Scheduler& scheduler_;
  const base::Duration length_;
  const base::Duration step_;
  const std::shared_ptr<FadeJournal> journal_;  // may be null

  bool closed_ = false;  // RestoreNow ran: nothing more happens
  base::Source start_;   // the fade's scheduled start
  base::Source tick_;    // the next step
  // Bumped when a fade starts or ends, so that late readings and changes
  // reported to an earlier fade are dropped.
  uint64_t gen_ = 0;
  base::TimePoint fadeStart_;
  base::TimePoint pauseAt_;
  std::map<std::string, fader> faders_;  // by bus name
};

}  // namespace hushmere::winddown
