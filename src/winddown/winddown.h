// Winding down gently, fed by the engine's hooks: a fade of the players'
// volume before the pause (fade.h), a desktop notification shortly before it
// with "+15 min" and "Cancel" (warning.h), and a new round when a paused
// player plays again soon after (rearm.h). Everything runs on the daemon's
// loop and waits through its scheduler; nothing of it holds up the engine,
// the firing or a client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/log.h"
#include "base/loop.h"
#include "base/time.h"
#include "bus/connection.h"
#include "media/control.h"
#include "timer/timer.h"
#include "winddown/config.h"
#include "winddown/fade.h"
#include "winddown/notifier.h"

namespace hushmere::winddown {

struct Options {
  // Each call to the notification server. The players' calls take the media
  // service's own limits.
  std::chrono::milliseconds callTimeout{5000};
  base::Duration fadeStep = std::chrono::milliseconds(200);
  base::Duration extendBy = std::chrono::minutes(15);  // the notification's "+15 min"
  // How long Close waits for the players to answer the restores of their
  // volume before it reports done all the same.
  base::Duration closeWait = std::chrono::seconds(1);
  // Each timer's own choices give the lengths of its fade, warning and
  // re-arm (the daemon, whose front-ends resolve them when a timer is
  // armed); config is then unused. Otherwise config gives them to every timer.
  bool perTimer = false;
  // Told the volumes the fade lowers, to give them back after a crash; none
  // when null.
  std::shared_ptr<FadeJournal> fadeJournal;
};

class WindDown {
 public:
  virtual ~WindDown() = default;
  // Leaves the engine, sends every faded player's original volume at once
  // (also past a write still unanswered), closes the notification and stops
  // every watch. done runs on the loop, never from within Close, once the
  // restores are answered or closeWait has passed; the loop keeps running
  // meanwhile. Keep the wind-down until then: done goes with it. A second
  // call only runs its done (after the first one's).
  virtual void Close(std::function<void()> done) = 0;
};

// Registers with the engine. With every feature off (and not perTimer) it
// registers nothing at all and makes no bus call; perTimer, a timer whose
// choices are all off makes none either. Players and the notification server are reached
// through players and connection; scheduler (the loop) must outlive the
// wind-down.
std::shared_ptr<WindDown> New(std::shared_ptr<media::Players> players, bus::ConnectionPtr connection,
                              std::shared_ptr<timer::Timer> engine, std::shared_ptr<base::Logger> logger,
                              base::Scheduler& scheduler, Config config, Options options = {});

// The same with a notifier of the caller's (options.callTimeout is then
// unused).
std::shared_ptr<WindDown> New(std::shared_ptr<media::Players> players, std::shared_ptr<Notifier> notifier,
                              std::shared_ptr<timer::Timer> engine, std::shared_ptr<base::Logger> logger,
                              base::Scheduler& scheduler, Config config, Options options = {});

}  // namespace hushmere::winddown
