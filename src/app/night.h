// The night window: when a player starts playing inside the settings' window
// (local time) and no timer is armed, a timer of autoArmDuration is armed as
// a client would arm it. Once per start of playback: a timer cancelled while
// the music plays on is not armed again until every player has stopped and
// one starts again. With the window off nothing is subscribed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/operations.h"
#include "base/log.h"
#include "bus/call.h"
#include "bus/connection.h"
#include "bus/signal.h"
#include "settings/settings.h"
#include "timer/timer.h"

namespace hushmere::app {

// The local time of day, in minutes after midnight.
using MinuteOfDay = std::function<int()>;
int LocalMinuteOfDay();

struct NightOptions {
  std::chrono::milliseconds callTimeout{5000};  // each call checking that a sender is a player
  MinuteOfDay minuteOfDay = LocalMinuteOfDay;   // read at each start of playback
};

inline constexpr OperationWords kNightWords{"Failed to arm timer for the night", "Timer armed for the night",
                                            "Failed to cancel timer for the night", "Timer cancelled for the night"};

class Night : public std::enable_shared_from_this<Night> {
 public:
  // Reads store's current settings at each start of playback; store must
  // outlive the night window. Subscribes when the window is enabled.
  static std::shared_ptr<Night> New(bus::ConnectionPtr connection, std::shared_ptr<base::Logger> logger,
                                    std::shared_ptr<timer::Timer> engine, std::shared_ptr<Outbox> outbox,
                                    base::Clock now, const settings::Store& store, NightOptions options = {});

  // The settings were reloaded: subscribes or leaves as the window is now on
  // or off.
  void SettingsChanged();
  // At shutdown: nothing more is heard or armed.
  void Close();
  // For tests and diagnostics: the players known to be playing now (each
  // start is judged by the time the player counts here).
  size_t Playing() const { return playing_.size(); }

  // Use New.
  struct token {};
  Night(token, bus::ConnectionPtr connection, std::shared_ptr<base::Logger> logger,
        std::shared_ptr<timer::Timer> engine, std::shared_ptr<Outbox> outbox, base::Clock now,
        const settings::Store& store, NightOptions options);

 private:
  void onSignal(const bus::Signal& signal);
  void verified(const std::string& sender, uint64_t token, bool player);
  void started();

  const bus::ConnectionPtr connection_;
  const std::shared_ptr<base::Logger> logger_;
  Operations ops_;
  const settings::Store& store_;
  const NightOptions options_;
  bool closed_ = false;
  bus::Subscription changes_;
  // Senders (unique names) known to be playing players.
  std::set<std::string> playing_;
  // Senders that reported Playing while we check that they own a player's
  // name, with the token of that check.
  std::map<std::string, uint64_t> checking_;
  uint64_t nextToken_ = 0;
  bus::CallSet calls_;
};

}  // namespace hushmere::app
