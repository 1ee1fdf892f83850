// Time points hold a wall-clock and a monotonic reading taken together. Delays
// are measured on the monotonic readings, so a change of the wall clock never
// moves a timer; clients see the wall-clock reading. Arithmetic saturates: an
// absurd request means "practically never", never undefined behaviour.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace hushmere::base {

using Duration = std::chrono::nanoseconds;  // signed 64-bit count
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

inline constexpr Duration kSecond = std::chrono::seconds(1);

// a + b, clamped to the range of int64 nanoseconds.
Duration SaturatingAdd(Duration a, Duration b);
// a - b, clamped likewise.
Duration SaturatingSub(Duration a, Duration b);
// count * unit, clamped likewise.
Duration SaturatingMul(int64_t count, Duration unit);
inline Duration Seconds(int64_t s) { return SaturatingMul(s, kSecond); }

class TimePoint {
 public:
  TimePoint() = default;
  TimePoint(WallTime wall, MonoTime mono) : wall_(wall), mono_(mono) {}

  WallTime Wall() const { return wall_; }
  MonoTime Mono() const { return mono_; }
  // Whole seconds since the Unix epoch, rounded down.
  int64_t UnixSeconds() const;

  // Moves both readings; saturates.
  TimePoint operator+(Duration d) const;
  // The delay between two points, taken on the monotonic readings; saturates.
  Duration operator-(const TimePoint& other) const;
  // Ordered by the monotonic reading.
  bool operator<(const TimePoint& other) const { return mono_ < other.mono_; }
  bool operator>(const TimePoint& other) const { return other < *this; }
  bool operator==(const TimePoint& other) const = default;

 private:
  WallTime wall_{};
  MonoTime mono_{};
};

// The clock components read; tests inject their own.
using Clock = std::function<TimePoint()>;

// Reads the system's wall and monotonic clocks.
TimePoint SystemNow();

}  // namespace hushmere::base
