// The wind-down settings: a fade before the pause, a warning notification,
// and re-arming when playback resumes. Each is off (zero) by default, and
// with all three off the daemon behaves exactly as without them.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace hushmere::winddown {

inline constexpr const char* kFadeVariable = "HUSHMERE_FADE_SECONDS";
inline constexpr const char* kWarnVariable = "HUSHMERE_WARN_SECONDS";
inline constexpr const char* kRearmVariable = "HUSHMERE_REARM_SECONDS";

// The largest accepted value: one day.
inline constexpr int64_t kMaxSeconds = 86400;

struct Config {
  base::Duration fade{};   // length of the fade before the pause; zero: none
  base::Duration warn{};   // warn this long before the pause; zero: none
  base::Duration rearm{};  // re-arm window after a pause; zero: off

  bool Enabled() const { return fade > base::Duration::zero() || warn > base::Duration::zero() ||
                                rearm > base::Duration::zero(); }
};

// One variable's value: a whole number of seconds from 0 to kMaxSeconds,
// digits only. The error names the variable and the value.
base::Result<base::Duration> ParseSeconds(const std::string& variable, const std::string& value);

// Reads the three variables from the environment; unset means zero.
base::Result<Config> ReadConfig();

}  // namespace hushmere::winddown
