// The engine's only view of the media players. The MPRIS implementation lives
// in media/control; tests give the engine in-memory fakes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "dto/player_state.h"

namespace hushmere::media {

class ControlService {
 public:
  virtual ~ControlService() = default;

  // The MPRIS players on the session bus, in the bus's order, each a fresh
  // record owned by the caller.
  virtual base::Result<std::vector<std::shared_ptr<dto::PlayerState>>> GetPlayers() = 0;
  // Asks one player to pause; success once the player has answered.
  virtual base::Error Pause(const std::string& busName) = 0;
};

}  // namespace hushmere::media
