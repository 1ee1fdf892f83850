// Everything MPRIS, over the session bus: the players, their state, pausing
// them, their volume and what they report on their own. The engine sees the
// narrow ControlService; the wind-down features see Players.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "bus/connection.h"
#include "bus/signal.h"
#include "media/control_service.h"

namespace hushmere::media {

// The time limits of the service's bus calls. The daemon uses the defaults;
// tests pass short ones so that no test waits out a real limit.
struct ControlOptions {
  std::chrono::milliseconds readTimeout{5000};    // ListNames and each property read
  std::chrono::milliseconds pauseTimeout{25000};  // each Pause
  std::chrono::milliseconds writeTimeout{5000};   // each Volume write
};

// A player's playback status, and its volume when that was asked for and
// could be read.
struct PlayerReading {
  std::string busName;
  std::string status;
  std::optional<double> volume;
};

// What a player reported in one PropertiesChanged of its player interface;
// a member is set when that property was among the changed ones with the
// expected kind.
struct PlayerChange {
  std::optional<std::string> status;
  std::optional<double> volume;
  // The track's identity when Metadata changed: its mpris:trackid, else its
  // xesam:url, else empty. (Initialised so that the two-member braces of
  // the callers that know only status and volume stay complete.)
  std::optional<std::string> track = std::nullopt;
};

// One player's current track, read on its own: its identity as in
// PlayerChange::track, and how long it still plays (zero when unknown).
struct TrackReading {
  std::string status;
  std::string track;
  base::Duration remaining{};
  bool lengthKnown = false;  // the length and position were read: remaining is computed, not unknown
};

class Players : public ControlService {
 public:
  // Lists the players and reads the status (and, with withVolume, the
  // Volume) of each, all at once; done gets every player that answered its
  // status, in listing order; none when the listing failed.
  virtual void ReadStatuses(bool withVolume, std::function<void(std::vector<PlayerReading>)> done) = 0;
  // Writes the player's Volume; done gets no error once the player took it.
  virtual void SetVolume(const std::string& busName, double volume, std::function<void(base::Error)> done) = 0;
  // Follows what the player (its bus name's current owner) reports; dropping
  // the subscription stops it.
  [[nodiscard]] virtual bus::Subscription WatchPlayer(const std::string& busName,
                                                      std::function<void(const PlayerChange&)> fn) = 0;
  // Reads the player's status, position, rate and metadata; an error when
  // the status cannot be read.
  virtual void ReadTrack(const std::string& busName, std::function<void(base::Result<TrackReading>)> done) = 0;
  // Reads CanSeek; done gets false with the error when it cannot be read.
  virtual void ReadCanSeek(const std::string& busName, std::function<void(base::Result<bool>)> done) = 0;
  // Seeks by offset from the current position (negative: back).
  virtual void Seek(const std::string& busName, base::Duration offset, std::function<void(base::Error)> done) = 0;
  // Players to leave alone: globs (g_pattern_match_simple) against the bus
  // name, with and without the MPRIS prefix, and against the player's
  // Identity. Such a player is not in any listing (GetPlayers,
  // ReadStatuses), so it is neither paused nor faded nor counted. With
  // none, no Identity is ever read.
  virtual void SetLeaveAlone(std::vector<std::string> globs) = 0;
};

// Calls in flight belong to the service: once it is gone, no completion of
// it runs.
std::shared_ptr<Players> NewControlService(bus::ConnectionPtr connection, std::shared_ptr<base::Logger> logger,
                                           ControlOptions options = {});

}  // namespace hushmere::media
