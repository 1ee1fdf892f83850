// Winding down gently, fed by the engine's hooks: a fade of the players'
// volume before the pause, a desktop notification shortly before it (with
// "+15 min" and "Cancel"), and a new round when a paused player plays again
// soon after. Everything runs on the daemon's loop; nothing of it holds up
// the engine, the firing or a client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/log.h"
#include "base/time.h"
#include "bus/connection.h"
#include "timer/timer.h"
#include "winddown/config.h"

namespace hushmere::winddown {

struct Options {
  base::Clock now = base::SystemNow;
  std::chrono::milliseconds callTimeout{5000};  // every bus call it makes
  base::Duration fadeStep = std::chrono::milliseconds(200);
  base::Duration extendBy = std::chrono::minutes(15);  // the notification's "+15 min"
  // How long Close waits for the players to answer the restores of their
  // volume before it reports done all the same.
  base::Duration closeWait = std::chrono::seconds(1);
};

class WindDown {
 public:
  virtual ~WindDown() = default;
  // Leaves the engine, sends every faded player's original volume at once
  // (also past a write still unanswered), closes the notification and stops
  // every watch. done runs on the loop, never from within Close, once the
  // restores are answered and everything is written to the bus, or once
  // closeWait has passed; the loop keeps running meanwhile. A second call
  // only runs its done (after the first one's).
  virtual void Close(std::function<void()> done) = 0;
};

// Registers with the engine and the bus. With every feature off it registers
// nothing at all and makes no bus call.
std::shared_ptr<WindDown> New(bus::Connection connection, std::shared_ptr<timer::Timer> engine,
                              std::shared_ptr<base::Logger> logger, Config config, Options options = {});

}  // namespace hushmere::winddown
