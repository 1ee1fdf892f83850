#include "media/control.h"

#include <glib.h>

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/call.h"
#include "bus/variant.h"
#include "media/properties.h"

namespace hushmere::media {
namespace {

constexpr std::string_view kMprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPlaybackStatus = "org.mpris.MediaPlayer2.Player.PlaybackStatus";
constexpr const char* kPosition = "org.mpris.MediaPlayer2.Player.Position";
constexpr const char* kCanPause = "org.mpris.MediaPlayer2.Player.CanPause";
constexpr const char* kRate = "org.mpris.MediaPlayer2.Player.Rate";
constexpr const char* kMetadata = "org.mpris.MediaPlayer2.Player.Metadata";
constexpr const char* kCanSeek = "org.mpris.MediaPlayer2.Player.CanSeek";
constexpr const char* kIdentity = "org.mpris.MediaPlayer2.Identity";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Status reads in flight at once in a firing: enough to keep the bus busy,
// few enough that a Pause does not wait long behind them.
constexpr size_t kStatusWindow = 32;

// Byte for byte, case-sensitive; what follows the prefix is not examined.
bool isMprisName(std::string_view name) {
  return name.size() >= kMprisPrefix.size() && name.compare(0, kMprisPrefix.size(), kMprisPrefix) == 0;
}

// The five reads of one player, filled in as their replies arrive, in
// whatever order that is.
struct playerReads {
  std::string busName;
  base::Result<std::string> status;
  base::Result<int64_t> position;
  base::Result<bool> canPause;
  base::Result<double> rate;
  base::Result<bus::Variant> metadata;
};

// A snapshot of one player. player is null when the player is left out; err
// set beside a player means the snapshot is incomplete (a read after the
// playback status failed) and the rest of the record holds defaults.
struct snapshot {
  std::shared_ptr<dto::PlayerState> player;
  base::Error err;
};

// Fills TrackID and Length from the metadata read; the track id comes first,
// so an invalid one ends the step before the length is looked at.
base::Error populateMetadata(const base::Result<bus::Variant>& read, dto::PlayerState& player) {
  const auto& [metadata, err] = read;
  if (err) return base::Error::Wrap(std::string("failed to get property ") + kMetadata, err);
  if (!g_variant_is_of_type(metadata.get(), G_VARIANT_TYPE_VARDICT)) {
    return base::Error::New("metadata has an invalid type " + bus::KindName(metadata.get()));
  }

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

// Judges one player's reads in their fixed order, whatever order the replies
// came in: the first failing read decides the message, and nothing read after
// it is kept.
snapshot judge(const playerReads& reads) {
  const std::string& busName = reads.busName;
  if (reads.status.err) {
    return {nullptr, base::Error::Wrap("failed to get playback status for " + busName, reads.status.err)};
  }
  dto::PlaybackStatus playback{reads.status.value};
  if (!playback.Valid()) return {nullptr, base::Error::New("invalid playback status: " + reads.status.value)};

  // From here on a failed read keeps the player with what was read before it
  // and defaults for the rest: a playing player must still be paused.
  auto player = std::make_shared<dto::PlayerState>();
  player->Service = busName;
  player->Status = playback;

  if (reads.position.err) {
    return {player, base::Error::Wrap("failed to get position for " + busName, reads.position.err)};
  }
  player->Position = reads.position.value;

  if (reads.canPause.err) {
    return {player, base::Error::Wrap("failed to get canPause for " + busName, reads.canPause.err)};
  }
  player->CanPause = reads.canPause.value;

  if (reads.rate.err) return {player, base::Error::Wrap("failed to get rate for " + busName, reads.rate.err)};
  player->Rate = reads.rate.value < 0 ? 1.0 : reads.rate.value;

  if (base::Error err = populateMetadata(reads.metadata, *player)) {
    return {player, base::Error::Wrap("failed to populate metadata for " + busName, err)};
  }
  return {player, {}};
}

// One GetPlayers: the reads of every player, the statuses first; the result
// is put together when the last one has ended.
struct listing {
  std::function<void(const std::string&)> onPlaying;
  std::function<void(base::Result<PlayerList>)> done;
  std::shared_ptr<base::Logger> logger;
  std::vector<playerReads> players;  // in the bus's order
  size_t pending = 0;                // reads still in flight
  size_t nextStatus = 0;             // the next player whose status is to be read
  std::function<void()> sendNextStatus;

  // Called once per ended read.
  void readEnded() {
    if (--pending > 0) return;
    PlayerList result;
    for (const playerReads& reads : players) {
      snapshot s = judge(reads);
      if (!s.player) {
        logger->Warn("Failed to get player for bus", {{"busName", reads.busName}, {"error", s.err}});
        continue;
      }
      if (s.err) logger->Warn("Incomplete player state", {{"busName", reads.busName}, {"error", s.err}});
      result.push_back(std::move(s.player));
    }
    done({std::move(result), {}});
  }
};

base::Result<std::vector<std::string>> decodeBusNames(const bus::Reply& reply) {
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

// The value inside a Properties.Get reply "(v)", when it has the given type.
bus::Variant propertyValue(const bus::Reply& reply, const GVariantType* type) {
  if (reply.err || !reply.body || !g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(v)"))) return nullptr;
  bus::Variant boxed(g_variant_get_child_value(reply.body.get(), 0));
  bus::Variant value(g_variant_get_variant(boxed.get()));
  if (!g_variant_is_of_type(value.get(), type)) return nullptr;
  return value;
}

// A changed property of a PropertiesChanged signal's body, when it has the
// given type.
bus::Variant changedProperty(GVariant* body, const char* name, const GVariantType* type) {
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) return nullptr;
  bus::Variant changed(g_variant_get_child_value(body, 1));
  return bus::Variant(g_variant_lookup_value(changed.get(), name, type));
}

// A track's identity in a metadata dictionary: mpris:trackid, else
// xesam:url, else empty.
std::string trackIdentity(GVariant* metadata) {
  if (!metadata || !g_variant_is_of_type(metadata, G_VARIANT_TYPE_VARDICT)) return {};
  if (bus::Variant id{g_variant_lookup_value(metadata, "mpris:trackid", nullptr)}) {
    if (g_variant_is_of_type(id.get(), G_VARIANT_TYPE_OBJECT_PATH) ||
        g_variant_is_of_type(id.get(), G_VARIANT_TYPE_STRING)) {
      return g_variant_get_string(id.get(), nullptr);
    }
  }
  if (bus::Variant url{g_variant_lookup_value(metadata, "xesam:url", G_VARIANT_TYPE_STRING)}) {
    return g_variant_get_string(url.get(), nullptr);
  }
  return {};
}

bool matchesAny(const std::vector<std::string>& globs, const std::string& text) {
  for (const std::string& glob : globs) {
    if (g_pattern_match_simple(glob.c_str(), text.c_str())) return true;
  }
  return false;
}

// The bus name is matched with and without the MPRIS prefix.
bool nameLeftAlone(const std::vector<std::string>& globs, const std::string& busName) {
  if (matchesAny(globs, busName)) return true;
  return isMprisName(busName) && matchesAny(globs, busName.substr(kMprisPrefix.size()));
}

// Who is left alone, for one listing: the name decides at once; otherwise
// the player's Identity, read once per player and listing. A player whose
// Identity cannot be read is not left alone.
struct aloneJudge {
  std::vector<std::string> globs;
  std::map<std::string, bool> verdicts;
  std::map<std::string, std::vector<std::function<void(bool)>>> waiting;  // Identity reads in flight
  std::function<void(const aloneJudge&)> idle;                            // once no read is in flight
};

bus::RemoteObject playerObject(const bus::ConnectionPtr& connection, const std::string& busName) {
  return {connection, busName, kPlayerPath};
}

class controlService final : public Players {
 public:
  controlService(bus::ConnectionPtr connection, std::shared_ptr<base::Logger> logger, ControlOptions options)
      : connection_(std::move(connection)), logger_(std::move(logger)), options_(options) {}

  void GetPlayers(std::function<void(const std::string& busName)> onPlaying,
                  std::function<void(base::Result<PlayerList>)> done) override {
    if (leaveAlone_.empty()) return getPlayers(std::move(onPlaying), std::move(done));
    auto judge = std::make_shared<aloneJudge>();
    judge->globs = leaveAlone_;
    std::function<void(const std::string&)> playing;
    if (onPlaying) {
      playing = [this, judge, onPlaying = std::move(onPlaying)](const std::string& busName) {
        judgeAlone(judge, busName, [onPlaying, busName](bool alone) {
          if (!alone) onPlaying(busName);
        });
      };
    }
    getPlayers(std::move(playing), [this, judge, done = std::move(done)](base::Result<PlayerList> result) {
      auto players = std::make_shared<PlayerList>(std::move(result.value));
      for (const auto& p : *players) {
        // Only a playing player's Identity matters here: nobody else is paused or counted.
        if (p->Status.value == dto::PlaybackStatus::kPlaying) {
          judgeAlone(judge, p->Service, [](bool) {});
        } else if (nameLeftAlone(judge->globs, p->Service)) {
          judge->verdicts[p->Service] = true;
        }
      }
      whenIdle(judge, [players, err = result.err, done](const aloneJudge& j) {
        if (err) return done({{}, err});
        PlayerList kept;
        for (auto& p : *players) {
          auto it = j.verdicts.find(p->Service);
          if (it == j.verdicts.end() || !it->second) kept.push_back(std::move(p));
        }
        done({std::move(kept), {}});
      });
    });
  }

  void SetLeaveAlone(std::vector<std::string> globs) override { leaveAlone_ = std::move(globs); }

  void ReadTrack(const std::string& busName, std::function<void(base::Result<TrackReading>)> done) override {
    struct reads {
      size_t pending = 4;
      base::Result<std::string> status;
      base::Result<int64_t> position;
      base::Result<double> rate;
      base::Result<bus::Variant> metadata;
      std::function<void(base::Result<TrackReading>)> done;
      void ended() {
        if (--pending > 0) return;
        if (status.err) return done({{}, status.err});
        TrackReading reading;
        reading.status = status.value;
        reading.track = trackIdentity(metadata.value.get());
        dto::PlayerState player;
        if (!position.err && !metadata.err) {
          player.Position = position.value;
          if (metadata.value && g_variant_is_of_type(metadata.value.get(), G_VARIANT_TYPE_VARDICT)) {
            if (bus::Variant length{g_variant_lookup_value(metadata.value.get(), "mpris:length", nullptr)}) {
              auto [micros, convErr] = anyToInt64(length.get());
              if (!convErr) player.Length = micros;
            }
          }
        }
        if (!rate.err) player.Rate = rate.value;
        reading.lengthKnown = player.Length > 0;
        reading.remaining = reading.lengthKnown ? player.Remaining() : base::Duration::zero();
        done({std::move(reading), {}});
      }
    };
    auto r = std::make_shared<reads>();
    r->done = std::move(done);
    bus::RemoteObject object = playerObject(connection_, busName);
    const bus::Timeout timeout = options_.readTimeout;
    getProperty<std::string>(calls_, object, kPlaybackStatus, timeout, [r](base::Result<std::string> v) {
      r->status = std::move(v);
      r->ended();
    });
    getProperty<int64_t>(calls_, object, kPosition, timeout, [r](base::Result<int64_t> v) {
      r->position = std::move(v);
      r->ended();
    });
    getProperty<double>(calls_, object, kRate, timeout, [r](base::Result<double> v) {
      r->rate = std::move(v);
      r->ended();
    });
    getPropertyWithTimeout(calls_, object, kMetadata, timeout, [r](base::Result<bus::Variant> v) {
      r->metadata = std::move(v);
      r->ended();
    });
  }

  void ReadCanSeek(const std::string& busName, std::function<void(base::Result<bool>)> done) override {
    getProperty<bool>(calls_, playerObject(connection_, busName), kCanSeek, options_.readTimeout, std::move(done));
  }

  void Seek(const std::string& busName, base::Duration offset, std::function<void(base::Error)> done) override {
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(offset).count();
    calls_.Call(playerObject(connection_, busName), kPlayerInterface, "Seek", g_variant_new("(x)", micros),
                options_.writeTimeout, [busName, done = std::move(done)](bus::Reply reply) {
                  if (reply.err) return done(base::Error::Wrap("failed seeking player " + busName, reply.err));
                  done({});
                });
  }

 private:
  void getPlayers(std::function<void(const std::string& busName)> onPlaying,
                  std::function<void(base::Result<PlayerList>)> done) {
    auto state = std::make_shared<listing>();
    state->onPlaying = std::move(onPlaying);
    state->done = std::move(done);
    state->logger = logger_;
    listNames([this, state](base::Result<std::vector<std::string>> names) {
      if (names.err) {
        state->done({{}, base::Error::Wrap("failed listing bus names", names.err)});
        return;
      }
      readAll(state, names.value);
    });
  }

  // done runs with the judge once no Identity read is in flight; at once
  // when none is.
  static void whenIdle(const std::shared_ptr<aloneJudge>& judge, std::function<void(const aloneJudge&)> done) {
    if (judge->waiting.empty()) return done(*judge);
    judge->idle = std::move(done);
  }

  void judgeAlone(const std::shared_ptr<aloneJudge>& judge, const std::string& busName, std::function<void(bool)> fn) {
    if (auto it = judge->verdicts.find(busName); it != judge->verdicts.end()) return fn(it->second);
    if (nameLeftAlone(judge->globs, busName)) {
      judge->verdicts[busName] = true;
      return fn(true);
    }
    auto& waiting = judge->waiting[busName];
    waiting.push_back(std::move(fn));
    if (waiting.size() > 1) return;  // its read is already out
    getProperty<std::string>(calls_, playerObject(connection_, busName), kIdentity, options_.readTimeout,
                             [judge, busName](base::Result<std::string> identity) {
                               const bool alone = !identity.err && matchesAny(judge->globs, identity.value);
                               judge->verdicts[busName] = alone;
                               std::vector<std::function<void(bool)>> fns = std::move(judge->waiting[busName]);
                               judge->waiting.erase(busName);
                               for (auto& f : fns) f(alone);
                               if (judge->waiting.empty() && judge->idle) {
                                 auto idle = std::move(judge->idle);
                                 judge->idle = nullptr;
                                 idle(*judge);
                               }
                             });
  }

 public:
  void Pause(const std::string& busName, std::function<void(base::Error)> done) override {
    calls_.Call(playerObject(connection_, busName), kPlayerInterface, "Pause", nullptr, options_.pauseTimeout,
                [busName, done = std::move(done)](bus::Reply reply) {
                  if (reply.err) {
                    done(base::Error::Wrap("failed pausing player " + busName, reply.err));
                    return;
                  }
                  done({});
                });
  }

  void ReadStatuses(bool withVolume, std::function<void(std::vector<PlayerReading>)> done) override {
    if (leaveAlone_.empty()) return readStatuses(withVolume, std::move(done));
    auto judge = std::make_shared<aloneJudge>();
    judge->globs = leaveAlone_;
    readStatuses(withVolume, [this, judge, done = std::move(done)](std::vector<PlayerReading> read) {
      auto players = std::make_shared<std::vector<PlayerReading>>(std::move(read));
      for (const PlayerReading& p : *players) {
        // Only those that play or were paused matter to the wind-down.
        if (p.status == dto::PlaybackStatus::kPlaying || p.status == dto::PlaybackStatus::kPaused) {
          judgeAlone(judge, p.busName, [](bool) {});
        } else if (nameLeftAlone(judge->globs, p.busName)) {
          judge->verdicts[p.busName] = true;
        }
      }
      whenIdle(judge, [players, done](const aloneJudge& j) {
        std::vector<PlayerReading> kept;
        for (auto& p : *players) {
          auto it = j.verdicts.find(p.busName);
          if (it == j.verdicts.end() || !it->second) kept.push_back(std::move(p));
        }
        done(std::move(kept));
      });
    });
  }

 private:
  void readStatuses(bool withVolume, std::function<void(std::vector<PlayerReading>)> done) {
    struct round {
      std::vector<PlayerReading> players;
      size_t pending = 0;
      std::function<void(std::vector<PlayerReading>)> done;
      void finish() {
        if (--pending > 0) return;
        std::vector<PlayerReading> answered;
        for (auto& p : players) {
          if (!p.status.empty()) answered.push_back(std::move(p));
        }
        done(std::move(answered));
      }
    };
    auto r = std::make_shared<round>();
    r->done = std::move(done);
    listNames([this, r, withVolume](base::Result<std::vector<std::string>> names) {
      for (const std::string& name : names.value) {
        if (isMprisName(name)) r->players.push_back({name, "", {}});
      }
      // One extra count, released below, so no read completes the round
      // before every read has been sent.
      r->pending = 1 + r->players.size() * (withVolume ? 2 : 1);
      for (size_t i = 0; i < r->players.size(); i++) {
        readRaw(r->players[i].busName, "PlaybackStatus", [r, i](bus::Reply reply) {
          if (auto v = propertyValue(reply, G_VARIANT_TYPE_STRING)) {
            r->players[i].status = g_variant_get_string(v.get(), nullptr);
          }
          r->finish();
        });
      }
      for (size_t i = 0; withVolume && i < r->players.size(); i++) {
        readRaw(r->players[i].busName, "Volume", [r, i](bus::Reply reply) {
          if (auto v = propertyValue(reply, G_VARIANT_TYPE_DOUBLE)) r->players[i].volume = g_variant_get_double(v.get());
          r->finish();
        });
      }
      r->finish();
    });
  }

 public:
  void SetVolume(const std::string& busName, double volume, std::function<void(base::Error)> done) override {
    calls_.Call(playerObject(connection_, busName), kPropertiesInterface, "Set",
                g_variant_new("(ssv)", kPlayerInterface, "Volume", g_variant_new_double(volume)),
                options_.writeTimeout, [done = std::move(done)](bus::Reply reply) { done(reply.err); });
  }

  bus::Subscription WatchPlayer(const std::string& busName, std::function<void(const PlayerChange&)> fn) override {
    return bus::Subscribe(connection_, {busName, kPlayerPath, kPropertiesInterface, "PropertiesChanged", kPlayerInterface},
                          [fn = std::move(fn)](const bus::Signal& signal) {
                            PlayerChange change;
                            if (auto status = changedProperty(signal.body.get(), "PlaybackStatus",
                                                              G_VARIANT_TYPE_STRING)) {
                              change.status = g_variant_get_string(status.get(), nullptr);
                            }
                            if (auto volume = changedProperty(signal.body.get(), "Volume", G_VARIANT_TYPE_DOUBLE)) {
                              change.volume = g_variant_get_double(volume.get());
                            }
                            if (auto metadata =
                                    changedProperty(signal.body.get(), "Metadata", G_VARIANT_TYPE_VARDICT)) {
                              change.track = trackIdentity(metadata.get());
                            }
                            fn(change);
                          });
  }

 private:
  void listNames(std::function<void(base::Result<std::vector<std::string>>)> done) {
    calls_.Call({connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus", "ListNames",
                nullptr, options_.readTimeout,
                [done = std::move(done)](bus::Reply reply) { done(decodeBusNames(reply)); });
  }

  // Properties.Get of one property of the player interface, unjudged.
  void readRaw(const std::string& busName, const char* property, bus::ReplyHandler done) {
    calls_.Call(playerObject(connection_, busName), kPropertiesInterface, "Get",
                g_variant_new("(ss)", kPlayerInterface, property), options_.readTimeout, std::move(done));
  }

  // Sends the status reads of every player first. In a firing the other
  // reads wait until every status has answered: the bus routes our messages
  // in the order we send them, so four reads per player sent ahead would
  // hold back each Pause behind them (at 1,000 players, by hundreds of ms).
  void readAll(const std::shared_ptr<listing>& state, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (isMprisName(name)) state->players.push_back(playerReads{name, {}, {}, {}, {}, {}});
    }
    if (state->players.empty()) {
      state->done({{}, {}});
      return;
    }
    // Counted before the first read is sent, so no completion can see the
    // count reach zero early.
    state->pending = state->players.size() * 5;
    const bool restAfterStatuses = static_cast<bool>(state->onPlaying);
    auto statusesLeft = std::make_shared<size_t>(state->players.size());
    // In a firing at most kStatusWindow statuses are in flight, each answer
    // sending the next after its Pause: a Pause then waits behind a window
    // of reads on the bus, not behind every player's.
    const size_t window = restAfterStatuses ? kStatusWindow : state->players.size();
    // Holds the listing weakly: the reads in flight hold it.
    state->sendNextStatus = [this, weakState = std::weak_ptr<listing>(state), statusesLeft, restAfterStatuses]() {
      std::shared_ptr<listing> self = weakState.lock();
      if (!self || self->nextStatus >= self->players.size()) return;
      const size_t i = self->nextStatus++;
      getProperty<std::string>(calls_, playerObject(connection_, self->players[i].busName), kPlaybackStatus,
                               options_.readTimeout,
                               [this, state = self, i, statusesLeft, restAfterStatuses](base::Result<std::string> r) {
                                 playerReads& reads = state->players[i];
                                 reads.status = std::move(r);
                                 // A playing player's Pause need not wait for anybody's other reads.
                                 if (!reads.status.err && reads.status.value == dto::PlaybackStatus::kPlaying &&
                                     state->onPlaying) {
                                   state->onPlaying(reads.busName);
                                 }
                                 state->sendNextStatus();
                                 if (--*statusesLeft == 0 && restAfterStatuses) readRest(state, true);
                                 state->readEnded();
                               });
    };
    for (size_t k = 0; k < window; k++) state->sendNextStatus();
    if (!restAfterStatuses) readRest(state, false);
  }

  // The four reads besides the status, of every player. Once the statuses
  // are in, a player whose status failed is left out of the listing anyway:
  // its other reads are not sent, so a player that hangs costs one time
  // limit, not two. The caller still holds a count, so this cannot end it.
  void readRest(const std::shared_ptr<listing>& state, bool statusesKnown) {
    const bus::Timeout timeout = options_.readTimeout;
    for (size_t i = 0; i < state->players.size(); i++) {
      if (statusesKnown && (state->players[i].status.err || !dto::PlaybackStatus{state->players[i].status.value}.Valid())) {
        state->pending -= 4;
        continue;
      }
      bus::RemoteObject object = playerObject(connection_, state->players[i].busName);
      getProperty<int64_t>(calls_, object, kPosition, timeout, [state, i](base::Result<int64_t> r) {
        state->players[i].position = std::move(r);
        state->readEnded();
      });
      getProperty<bool>(calls_, object, kCanPause, timeout, [state, i](base::Result<bool> r) {
        state->players[i].canPause = std::move(r);
        state->readEnded();
      });
      getProperty<double>(calls_, object, kRate, timeout, [state, i](base::Result<double> r) {
        state->players[i].rate = std::move(r);
        state->readEnded();
      });
      getPropertyWithTimeout(calls_, object, kMetadata, timeout, [state, i](base::Result<bus::Variant> r) {
        state->players[i].metadata = std::move(r);
        state->readEnded();
      });
    }
  }

  const bus::ConnectionPtr connection_;  // shared; closed by the entry point
  const std::shared_ptr<base::Logger> logger_;
  const ControlOptions options_;
  std::vector<std::string> leaveAlone_;  // globs; none: no Identity is read
  bus::CallSet calls_;  // every call of the service; dropped with it
};

}  // namespace

std::shared_ptr<Players> NewControlService(bus::ConnectionPtr connection, std::shared_ptr<base::Logger> logger,
                                           ControlOptions options) {
  return std::make_shared<controlService>(std::move(connection), std::move(logger), options);
}

}  // namespace hushmere::media
