#include "media/control.h"

#include <gio/gio.h>

#include <string_view>

#include "bus/call.h"
#include "bus/variant.h"
#include "media/properties.h"

namespace hushmere::media {
namespace {

constexpr std::string_view kMprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// Byte for byte, case-sensitive; what follows the prefix is not examined.
bool isMprisName(std::string_view name) {
  return name.size() >= kMprisPrefix.size() && name.compare(0, kMprisPrefix.size(), kMprisPrefix) == 0;
}

// A snapshot of one player. player is null when the player is left out; err
// set beside a player means the snapshot is incomplete (a read after the
// playback status failed) and the rest of the record holds defaults.
struct snapshot {
  std::shared_ptr<dto::PlayerState> player;
  base::Error err;
};

class controlService final : public ControlService {
 public:
  controlService(bus::Connection connection, std::shared_ptr<base::Logger> logger)
      : connection_(std::move(connection)), logger_(std::move(logger)) {}

  base::Result<std::vector<std::shared_ptr<dto::PlayerState>>> GetPlayers() override {
    auto [names, err] = listBusNames();
    if (err) return {{}, base::Error::Wrap("failed listing bus names", err)};
    std::vector<std::shared_ptr<dto::PlayerState>> players;
    for (const std::string& name : names) {
      if (!isMprisName(name)) continue;
      snapshot s = getPlayer(name);
      if (!s.player) {
        logger_->Warn("Failed to get player for bus", {{"busName", name}, {"error", s.err}});
        continue;
      }
      // A playing player must still be paused even when a later read failed.
      if (s.err) logger_->Warn("Incomplete player state", {{"busName", name}, {"error", s.err}});
      players.push_back(std::move(s.player));
    }
    return {std::move(players), {}};
  }

  base::Error Pause(const std::string& busName) override {
    // The library's default timeout bounds the call: the engine holds its
    // lock while pausing, and a player that never answers must not hold it
    // for ever.
    bus::Reply reply = playerObject(busName).Call(kPlayerInterface, "Pause", nullptr, bus::kDefaultTimeout);
    if (reply.err) return base::Error::Wrap("failed pausing player " + busName, reply.err);
    return {};
  }

 private:
  bus::RemoteObject playerObject(const std::string& busName) const { return {connection_, busName, kPlayerPath}; }

  base::Result<std::vector<std::string>> listBusNames() {
    bus::RemoteObject daemon{connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus"};
    bus::Reply reply = daemon.Call("org.freedesktop.DBus", "ListNames", nullptr, bus::kDefaultTimeout);
    if (reply.err) return {{}, base::Error::Wrap("failed to list bus names", reply.err)};
    if (!g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(as)"))) {
      return {{}, base::Error::Wrap("failed to decode bus names",
                                    base::Error::New(std::string("reply has signature ") +
                                                     g_variant_get_type_string(reply.body.get()) + ", expected (as)"))};
    }
    bus::Variant list(g_variant_get_child_value(reply.body.get(), 0));
    std::vector<std::string> names;
    names.reserve(g_variant_n_children(list.get()));
    for (size_t i = 0, n = g_variant_n_children(list.get()); i < n; i++) {
      bus::Variant name(g_variant_get_child_value(list.get(), i));
      names.emplace_back(g_variant_get_string(name.get(), nullptr));
    }
    return {std::move(names), {}};
  }

  snapshot getPlayer(const std::string& busName) {
    bus::RemoteObject object = playerObject(busName);

    auto [status, statusErr] = getProperty<std::string>(object, "org.mpris.MediaPlayer2.Player.PlaybackStatus");
    if (statusErr) return {nullptr, base::Error::Wrap("failed to get playback status for " + busName, statusErr)};
    dto::PlaybackStatus playback{status};
    if (!playback.Valid()) return {nullptr, base::Error::New("invalid playback status: " + status)};

    // From here on a failed read keeps the player with what was read so far
    // and defaults for the rest; the reads after it are not made.
    auto player = std::make_shared<dto::PlayerState>();
    player->Service = busName;
    player->Status = playback;

    auto [position, positionErr] = getProperty<int64_t>(object, "org.mpris.MediaPlayer2.Player.Position");
    if (positionErr) return {player, base::Error::Wrap("failed to get position for " + busName, positionErr)};
    player->Position = position;

    auto [canPause, canPauseErr] = getProperty<bool>(object, "org.mpris.MediaPlayer2.Player.CanPause");
    if (canPauseErr) return {player, base::Error::Wrap("failed to get canPause for " + busName, canPauseErr)};
    player->CanPause = canPause;

    auto [rate, rateErr] = getProperty<double>(object, "org.mpris.MediaPlayer2.Player.Rate");
    if (rateErr) return {player, base::Error::Wrap("failed to get rate for " + busName, rateErr)};
    player->Rate = rate < 0 ? 1.0 : rate;

    if (base::Error err = populateMetadata(object, *player)) {
      return {player, base::Error::Wrap("failed to populate metadata for " + busName, err)};
    }
    return {player, {}};
  }

  base::Error populateMetadata(const bus::RemoteObject& object, dto::PlayerState& player) {
    constexpr const char* kMetadata = "org.mpris.MediaPlayer2.Player.Metadata";
    auto [metadata, err] = getPropertyWithTimeout(object, kMetadata);
    if (err) return base::Error::Wrap(std::string("failed to get property ") + kMetadata, err);
    if (!g_variant_is_of_type(metadata.get(), G_VARIANT_TYPE_VARDICT)) {
      return base::Error::New("metadata has an invalid type " + bus::KindName(metadata.get()));
    }

    // The track id comes first: an invalid one ends the step before the
    // length is looked at.
    if (bus::Variant trackID{g_variant_lookup_value(metadata.get(), "mpris:trackid", nullptr)}) {
      if (g_variant_is_of_type(trackID.get(), G_VARIANT_TYPE_OBJECT_PATH) ||
          g_variant_is_of_type(trackID.get(), G_VARIANT_TYPE_STRING)) {
        player.TrackID = g_variant_get_string(trackID.get(), nullptr);
      } else {
        return base::Error::New("metadata track id has an invalid type " + bus::KindName(trackID.get()));
      }
    }

    if (bus::Variant length{g_variant_lookup_value(metadata.get(), "mpris:length", nullptr)}) {
      auto [micros, convErr] = anyToInt64(length.get());
      if (convErr) {
        return base::Error::Wrap("failed converting value " + bus::VariantText(length.get()) + " to int64", convErr);
      }
      player.Length = micros;
    }
    return {};
  }

  const bus::Connection connection_;              // shared; closed by the entry point
  const std::shared_ptr<base::Logger> logger_;
};

}  // namespace

std::shared_ptr<ControlService> NewControlService(bus::Connection connection, std::shared_ptr<base::Logger> logger) {
  return std::make_shared<controlService>(std::move(connection), std::move(logger));
}

}  // namespace hushmere::media
