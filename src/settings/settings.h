// The daemon's settings: the defaults of every timer's choices, the players
// to leave alone, the night window and the action after a firing. Read from
// a key file at start-up and again on reload; the wind-down environment
// variables win over the file. With no file every setting is off and the
// daemon behaves exactly as without one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "dto/player_state.h"

namespace hushmere::settings {

// Times of day in minutes after local midnight; the window may cross
// midnight (22:30-06:00). Disabled when start == end.
struct NightWindow {
  int startMinute = 0;
  int endMinute = 0;

  bool Enabled() const { return startMinute != endMinute; }
  // Whether a local time of day (minutes after midnight) lies inside
  // [start, end), across midnight when end < start.
  bool Contains(int minuteOfDay) const;
  bool operator==(const NightWindow&) const = default;
};

struct Settings {
  base::Duration defaultDuration = std::chrono::minutes(30);  // of `set` with no duration and of `arm` defaults
  dto::TimerChoices choices;               // fade, warn, rearm, rewind, then (tracks stays 1)
  std::vector<std::string> leaveAlone;     // globs on a player's bus name or Identity
  NightWindow autoArm;                     // off by default
  base::Duration autoArmDuration = std::chrono::minutes(45);

  bool operator==(const Settings&) const = default;
};

// $XDG_CONFIG_HOME/veltmoor/hushmere/hushmere.conf, else
// $HOME/.config/veltmoor/hushmere/hushmere.conf.
std::string DefaultPath();

// Reads the file at path (a missing file gives the defaults), then applies
// the wind-down environment variables over it. The error names the key and
// its line: "hushmere.conf:7: key fade: ...".
base::Result<Settings> Load(const std::string& path);

// The current settings, shared by the components that read them; Reload
// replaces them only when the file is good.
class Store {
 public:
  explicit Store(std::string path, Settings initial = {}) : path_(std::move(path)), current_(std::move(initial)) {}
  const Settings& Current() const { return current_; }
  const std::string& Path() const { return path_; }
  // Reads the file again; on an error the old settings stay.
  base::Error Reload();
  // Runs after each reload that changed the settings (one listener: the
  // entry point, which hands the new values to whom they concern).
  void OnChange(std::function<void(const Settings&)> fn) { onChange_ = std::move(fn); }

 private:
  std::string path_;
  Settings current_;
  std::function<void(const Settings&)> onChange_;
};

}  // namespace hushmere::settings
