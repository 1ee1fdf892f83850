/*
 * Reads the three wind-down durations from the environment: ReadConfig looks up each variable,
 * leaves an unset one at zero and passes a set one to ParseSeconds, which accepts only digits.
 */
#include "winddown/config.h"

#include <cstdlib>

#include "base/quote.h"

namespace hushmere::winddown {

base::Result<base::Duration> ParseSeconds(const std::string& variable, const std::string& value) {
  auto invalid = [&] {
    return base::Error::New("invalid value " + base::Quote(value) + " of " + variable + ": want a whole number of " +
                            "seconds from 0 to " + std::to_string(kMaxSeconds));
  };
  // Digits only: no sign, no blanks, no unit; a long run of digits is
  // refused before it could overflow.
  if (value.empty() || value.size() > 6) return {{}, invalid()};
  int64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return {{}, invalid()};
    seconds = seconds * 10 + (c - '0');
  }
  // Six digits can reach 999999, so a value like 100000 passes the length check and is refused
  // here.
  if (seconds > kMaxSeconds) return {{}, invalid()};
  return {base::Seconds(seconds), {}};
}

base::Result<Config> ReadConfig() {
  Config config;
  // Pairs each variable with the Config field it fills, through a member pointer.
  struct entry {
    const char* variable;
    base::Duration Config::*field;
  };
  for (const entry& e : {entry{kFadeVariable, &Config::fade}, entry{kWarnVariable, &Config::warn},
                         entry{kRearmVariable, &Config::rearm}}) {
    const char* value = std::getenv(e.variable);
    if (!value) continue;
    auto [seconds, err] = ParseSeconds(e.variable, value);
    // The first bad value fails the whole read, and later variables go unchecked.
    if (err) return {{}, err};
    config.*e.field = seconds;
  }
  return {config, {}};
}

}  // namespace hushmere::winddown
