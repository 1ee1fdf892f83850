// Winding down gently, fed by the engine's hooks: a fade of the players'
// volume before the pause, a desktop notification shortly before it (with
// "+15 min" and "Cancel"), and a new round when a paused player plays again
// soon after. Everything runs on the daemon's loop; nothing of it holds up
// the engine, the firing or a client.
#pragma once

#include <chrono>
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
};

class WindDown {
 public:
  virtual ~WindDown() = default;
  // Restores faded volumes, closes the notification, stops every watch and
  // leaves the engine; idempotent.
  virtual void Close() = 0;
};

// Registers with the engine and the bus. With every feature off it registers
// nothing at all and makes no bus call.
std::shared_ptr<WindDown> New(bus::Connection connection, std::shared_ptr<timer::Timer> engine,
                              std::shared_ptr<base::Logger> logger, Config config, Options options = {});

}  // namespace hushmere::winddown
