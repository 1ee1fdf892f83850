// What the wind-down logs of a timer it arms, in the form the front-ends log
// theirs.
#pragma once

#include <chrono>
#include <cstdint>

#include "dto/player_state.h"

namespace hushmere::winddown {

// The bound of the wait for the track end in whole seconds; 0 without one.
inline int64_t MaxWaitSeconds(const dto::TimerConfig& config) {
  return config.MaxWaitTime ? std::chrono::duration_cast<std::chrono::seconds>(*config.MaxWaitTime).count() : 0;
}

}  // namespace hushmere::winddown
