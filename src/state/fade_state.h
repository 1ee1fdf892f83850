// The volumes a fade lowered, across a crash (fade.json): which player, its
// volume when the fade began, and what we last set. At start-up a player
// still on the bus whose volume is still ours gets its volume back; one the
// user has changed meanwhile is left alone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/log.h"
#include "media/control.h"
#include "state/store.h"
#include "winddown/fade.h"

namespace hushmere::state {

inline constexpr const char* kFadeFile = "fade.json";
inline constexpr const char* kFadeFormat = "hushmere-fade";
inline constexpr int kFadeVersion = 1;

// A player's volume counts as the one we set when it is this close to it:
// players round what they are given.
inline constexpr double kVolumeSlack = 0.01;

// The fade's journal. A player's first entry is written durably; each later
// step rewrites the file without fsync (one small write per volume write,
// which the fade sends about five times a second): a kill of the daemon
// loses nothing, a power cut may leave an older step, whose player then
// looks changed and is left alone. A failed write is one WARN until a write
// succeeds again.
class FadeSaver final : public winddown::FadeJournal {
 public:
  FadeSaver(std::shared_ptr<Store> store, std::shared_ptr<base::Logger> logger);

  void Lowering(const std::string& busName, double original, double confirmed, double sending) override;
  void Done(const std::string& busName) override;

 private:
  struct entry {
    double original = 0;
    double confirmed = 0;
    double sending = 0;
  };
  void save(bool durable);

  std::shared_ptr<Store> store_;
  std::shared_ptr<base::Logger> logger_;
  std::map<std::string, entry> players_;
  bool failing_ = false;
};

// At start-up: gives each saved player whose volume is still what we set its
// volume from before the fade (one INFO each), then removes the file. done
// runs once every read and write has been answered (at once when nothing was
// saved); the caller runs the loop meanwhile.
void RestoreFadeVolumes(std::shared_ptr<Store> store, std::shared_ptr<media::Players> players,
                        std::shared_ptr<base::Logger> logger, std::function<void()> done);

}  // namespace hushmere::state
