/*
 * Checks MPRIS playback statuses, converts between AfterAction values and their words, and works
 * out how long a track still plays from its length, position and rate.
 */
#include "dto/player_state.h"

#include <cmath>
#include <limits>

namespace hushmere::dto {

bool PlaybackStatus::Valid() const {
  return value == kPlaying || value == kPaused || value == kStopped;
}

base::Duration PlayerState::Remaining() const {
  int64_t d = 0;
  // A wrapped subtraction is clamped. For example, Length near INT64_MAX with a negative Position
  // gives max, and the reverse gives 0.
  if (__builtin_sub_overflow(Length, Position, &d)) {
    d = Length > Position ? std::numeric_limits<int64_t>::max() : 0;
  }
  if (d <= 0) return base::Duration(0);
  double r = Rate;
  // A NaN rate fails r > 0. For example, 10 s left at rate 2.0 gives 5 s.
  if (!(r > 0) || !std::isfinite(r)) r = 1.0;
  double micros = std::trunc(static_cast<double>(d) / r);
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (micros >= kLimit) return base::Duration::max();
  return base::SaturatingMul(static_cast<int64_t>(micros), std::chrono::microseconds(1));
}

const char* AfterActionName(AfterAction action) {
  switch (action) {
    case AfterAction::kNone: return "none";
    case AfterAction::kSuspend: return "suspend";
    case AfterAction::kHibernate: return "hibernate";
    case AfterAction::kPowerOff: return "poweroff";
    case AfterAction::kLock: return "lock";
  }
  // A value outside the enumerators names "none".
  return "none";
}

std::optional<AfterAction> ParseAfterAction(std::string_view word) {
  for (AfterAction a : {AfterAction::kNone, AfterAction::kSuspend, AfterAction::kHibernate, AfterAction::kPowerOff,
                        AfterAction::kLock}) {
    // The match is exact and case-sensitive, so "Suspend" is nullopt.
    if (word == AfterActionName(a)) return a;
  }
  return std::nullopt;
}

}  // namespace hushmere::dto
