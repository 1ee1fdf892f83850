// Rewind on resume: after a firing that paused players, each of them is
// watched, and the first time it plays again it is sought back by the fired
// timer's rewind (when it says it can seek), so that what was missed while
// falling asleep plays again. Once per player and pause; a later firing
// that pauses the same player replaces its watch. With a rewind of zero
// nothing is watched and nothing is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "bus/signal.h"
#include "media/control.h"
#include "timer/timer.h"

namespace hushmere::winddown {

class Rewind : public std::enable_shared_from_this<Rewind> {
 public:
  // Registers with the engine: every firing that paused players hands them
  // over with the fired timer's rewind.
  static std::shared_ptr<Rewind> New(std::shared_ptr<media::Players> players, std::shared_ptr<timer::Timer> engine,
                                     std::shared_ptr<base::Logger> logger);

  // The players a firing paused, and how far back they go when they play
  // again; zero: none of them is watched.
  void Paused(const std::vector<std::string>& busNames, base::Duration back);
  // At shutdown: leaves the engine, ends every watch; nothing is sent after.
  void Close();
  // The players watched now.
  size_t Watching() const { return watches_.size(); }

  // Use New.
  struct token {};
  Rewind(token, std::shared_ptr<media::Players> players, std::shared_ptr<timer::Timer> engine,
         std::shared_ptr<base::Logger> logger);

 private:
  struct watch {
    uint64_t id = 0;  // tells this watch's reports from those of one it replaced
    base::Duration back{};
    bus::Subscription subscription;
  };

  void resumed(const std::string& busName, uint64_t id);
  void seek(const std::string& busName, base::Duration back);

  const std::shared_ptr<media::Players> players_;
  const std::shared_ptr<timer::Timer> engine_;
  const std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<timer::Callbacks> callbacks_;  // registered with the engine until Close
  std::map<std::string, watch> watches_;         // by bus name: at most one per player
  uint64_t lastID_ = 0;
  bool closed_ = false;
};

}  // namespace hushmere::winddown
