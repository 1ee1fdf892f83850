// The engine's only view of the media players. The MPRIS implementation lives
// in media/control; tests give the engine in-memory fakes. Every call is
// asynchronous: it returns at once and completes on the daemon's loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "dto/player_state.h"

namespace hushmere::media {

using PlayerList = std::vector<std::shared_ptr<dto::PlayerState>>;

class ControlService {
 public:
  virtual ~ControlService() = default;

  // Lists the MPRIS players on the session bus and reads every player's state
  // with all reads in flight at once. onPlaying(busName) runs as soon as a
  // player's playback status is known to be "Playing" (so a firing can send
  // its Pause without waiting for the other reads); it may be empty. done
  // runs once, after every read has ended, with the players in the bus's
  // order (left-out and incomplete players are logged in that order), or
  // with the listing's error.
  virtual void GetPlayers(std::function<void(const std::string& busName)> onPlaying,
                          std::function<void(base::Result<PlayerList>)> done) = 0;
  // Asks one player to pause; done gets no error once the player answered.
  virtual void Pause(const std::string& busName, std::function<void(base::Error)> done) = 0;
};

}  // namespace hushmere::media
