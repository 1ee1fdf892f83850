/*
 * Provides saturating arithmetic on int64 nanosecond durations and the TimePoint operations built
 * on it. Compiler builtins detect overflow, and the result is replaced by the int64 limit in the
 * direction the exact result would have gone. SystemNow reads the two clocks back to back.
 */
#include "base/time.h"

#include <limits>

namespace hushmere::base {
namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t clampAdd(int64_t a, int64_t b) {
  int64_t r;
  // a + b can overflow only when both share a sign, so b's sign gives the direction, e.g. kMax
  // plus 1 ns stays kMax.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
}  // namespace

Duration SaturatingAdd(Duration a, Duration b) { return Duration(clampAdd(a.count(), b.count())); }

Duration SaturatingSub(Duration a, Duration b) {
  int64_t r;
  // Subtracting a negative moves upward, e.g. 0 minus kMin clamps to kMax rather than wrapping.
  if (__builtin_sub_overflow(a.count(), b.count(), &r)) return Duration(b.count() < 0 ? kMax : kMin);
  return Duration(r);
}

Duration SaturatingMul(int64_t count, Duration unit) {
  int64_t r;
  if (__builtin_mul_overflow(count, unit.count(), &r)) {
    // When the signs differ the true product is negative, e.g. Seconds(kMax) clamps to kMax
    // nanoseconds while Seconds(kMin) clamps to kMin.
    return Duration((count < 0) != (unit.count() < 0) ? kMin : kMax);
  }
  return Duration(r);
}

int64_t TimePoint::UnixSeconds() const {
  // floor rounds toward minus infinity, e.g. 1.5 s before the epoch gives -2, where a plain cast
  // would give -1.
  return std::chrono::floor<std::chrono::seconds>(wall_.time_since_epoch()).count();
}

TimePoint TimePoint::operator+(Duration d) const {
  return TimePoint(WallTime(SaturatingAdd(wall_.time_since_epoch(), d)),
                   MonoTime(SaturatingAdd(mono_.time_since_epoch(), d)));
}

Duration TimePoint::operator-(const TimePoint& other) const {
  // The wall readings play no part, so stepping the wall clock leaves the delay unchanged.
  return SaturatingSub(mono_.time_since_epoch(), other.mono_.time_since_epoch());
}

TimePoint SystemNow() {
  return TimePoint(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()),
                   std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()));
}

}  // namespace hushmere::base
