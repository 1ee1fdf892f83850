/*
 * Keeps a JSON journal of the volumes a fade is lowering and puts them back at start-up after an
 * interrupted fade. FadeSaver holds one entry per bus name. It rewrites the whole players list
 * through the Store on each Lowering and Done, and removes the file once the last player is done.
 * RestoreFadeVolumes reads that list and takes one fresh reading of every player. It then sets the
 * saved original volume on each player whose current volume is within kVolumeSlack of a recorded
 * value, and removes the file once all those writes have answered.
 */
#include "state/fade_state.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace hushmere::state {
namespace {

std::string volumeText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// A volume as the document may hold it: MPRIS volumes are at least 0, and
// no player goes anywhere near this far up.
bool readVolume(const nlohmann::json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  // NaN, infinities and negative values are refused, so none of them can reach SetVolume.
  return std::isfinite(out) && out >= 0 && out <= 100;
}

struct saved {
  std::string busName;
  double original = 0;
  std::vector<double> set;  // what we last set, and the write that may have been on its way
};

std::optional<std::vector<saved>> decode(const nlohmann::json& doc) {
  auto list = doc.find("players");
  if (list == doc.end() || !list->is_array()) return std::nullopt;
  std::vector<saved> out;
  for (const nlohmann::json& p : *list) {
    if (!p.is_object()) return std::nullopt;
    saved s;
    auto name = p.find("busName");
    if (name == p.end() || !name->is_string()) return std::nullopt;
    s.busName = name->get<std::string>();
    auto original = p.find("original");
    if (original == p.end() || !readVolume(*original, s.original)) return std::nullopt;
    auto set = p.find("set");
    // One or two recorded volumes, the confirmed level and the one being sent; any entry out of
    // shape rejects the whole list.
    if (set == p.end() || !set->is_array() || set->empty() || set->size() > 2) return std::nullopt;
    for (const nlohmann::json& v : *set) {
      double d = 0;
      if (!readVolume(v, d)) return std::nullopt;
      s.set.push_back(d);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

FadeSaver::FadeSaver(std::shared_ptr<Store> store, std::shared_ptr<base::Logger> logger)
    : store_(std::move(store)), logger_(std::move(logger)) {}

void FadeSaver::Lowering(const std::string& busName, double original, double confirmed, double sending) {
  auto [it, added] = players_.insert_or_assign(busName, entry{original, confirmed, sending});
  (void)it;
  // added is true only for a player's first step, and that step is the one written durably.
  save(added);
}

void FadeSaver::Done(const std::string& busName) {
  if (players_.erase(busName) == 0) return;
  if (!players_.empty()) {
    save(true);
    return;
  }
  base::Error err = store_->Remove(kFadeFile);
  if (err) logger_->Warn("Failed to remove the saved fade", {{"error", err}});
  // Records this outcome too, so a later failed save warns only if this removal succeeded.
  failing_ = static_cast<bool>(err);
}

void FadeSaver::save(bool durable) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, e] : players_) {
    list.push_back({{"busName", name}, {"original", e.original}, {"set", {e.confirmed, e.sending}}});
  }
  base::Error err = store_->Write(kFadeFile, kFadeFormat, kFadeVersion, {{"players", std::move(list)}}, durable);
  // Warns only on the first failure of a run of failures.
  if (err && !failing_) logger_->Warn("Failed to save the fade", {{"error", err}});
  failing_ = static_cast<bool>(err);
}

void RestoreFadeVolumes(std::shared_ptr<Store> store, std::shared_ptr<media::Players> players,
                        std::shared_ptr<base::Logger> logger, std::function<void()> done) {
  std::optional<nlohmann::json> doc = store->Read(kFadeFile, kFadeFormat, kFadeVersion);
  if (!doc) {
    done();
    return;
  }
  std::optional<std::vector<saved>> entries = decode(*doc);
  if (!entries) {
    store->SetAside(kFadeFile, "invalid list of players");
    done();
    return;
  }
  struct waiting {
    size_t pending = 1;  // the reads
    std::shared_ptr<Store> store;
    std::shared_ptr<base::Logger> logger;
    std::function<void()> done;
    void settle() {
      if (--pending > 0) return;
      if (base::Error err = store->Remove(kFadeFile)) logger->Warn("Failed to remove the saved fade", {{"error", err}});
      done();
    }
  };
  auto w = std::make_shared<waiting>();
  w->store = std::move(store);
  w->logger = std::move(logger);
  w->done = std::move(done);
  std::weak_ptr<media::Players> weakPlayers = players;
  players->ReadStatuses(true, [w, weakPlayers, entries = std::move(*entries)](std::vector<media::PlayerReading> now) {
    std::shared_ptr<media::Players> service = weakPlayers.lock();
    for (const saved& s : entries) {
      // Once the players service is gone no write is sent; the settle below still removes the file
      // and runs done.
      if (!service) break;
      const media::PlayerReading* reading = nullptr;
      for (const media::PlayerReading& r : now) {
        // When several readings share this bus name, the last one is used.
        if (r.busName == s.busName) reading = &r;
      }
      if (!reading || !reading->volume) continue;  // gone from the bus, or no volume to read
      const double v = *reading->volume;
      bool ours = false;
      // Either recorded value matches: with set {0.40, 0.35}, a reading of 0.355 counts as ours
      // but 0.50 does not.
      for (double set : s.set) ours = ours || std::fabs(v - set) <= kVolumeSlack;
      if (!ours) continue;  // the user's level now: theirs to keep
      // Each write adds one before it is sent. With two players to restore the count goes 1, 2, 3,
      // the settle after the loop brings it to 2, and the two answers bring it to 0, so the file
      // is removed once.
      w->pending++;
      service->SetVolume(s.busName, s.original, [w, name = s.busName, volume = s.original](const base::Error& err) {
        if (err) {
          w->logger->Warn("Failed to restore a volume after an interrupted fade", {{"player", name}, {"error", err}});
        } else {
          w->logger->Info("Volume restored after an interrupted fade",
                          {{"player", name}, {"volume", volumeText(volume)}});
        }
        w->settle();
      });
    }
    w->settle();
  });
}

}  // namespace hushmere::state
