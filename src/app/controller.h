// The contract both control front-ends present to their start-up hooks, over
// the form E in which a timer operation reports failure (a default-constructed
// E is success): D-Bus error replies for the bus, our Error for the socket.
#pragma once

#include <any>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "dto/player_state.h"

namespace hushmere::app {

template <typename E>
class Controller {
 public:
  virtual ~Controller() = default;

  virtual E CancelTimer() = 0;
  virtual base::Error Close() = 0;
  // maxWaitSeconds of 0 or less means no bound on the wait for the track end.
  virtual E CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) = 0;
  virtual base::Result<dto::DBusTimerConfig, E> GetTimer() = 0;
  virtual base::Result<bool, E> HasTimer() = 0;
  // Binds the front-end to its transport, picked out of arguments (the bus
  // connection or the listener), and registers its callbacks with the engine.
  virtual base::Error Register(const std::vector<std::any>& arguments) = 0;
};

}  // namespace hushmere::app
