// Remaining play time and playback status validity.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dto/player_state.h"

namespace hushmere::testing {
namespace {

using base::Duration;
using namespace std::chrono;

// These extremes set position and length at the ends of the int64 range, so the rows near the end
// of the table reach the range limits of Duration.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each row gives a position and a length in microseconds, a playback rate, and the Duration that
// Remaining must return. The name is added to the failure message.
struct RemainingCase {
  const char* name;
  int64_t positionUs;
  int64_t lengthUs;
  double rate;
  Duration want;
};

TEST(PlayerState, RemainingTable) {
  // One minute is 60,000,000 µs. With position 1 minute and length 3 minutes, rate 1.0 gives 120
  // s, rate 2.0 gives (180 − 60) / 2 = 60 s and rate 0.5 gives 240 s. A length of 3,000,001 µs at
  // rate 2.0 gives 1,500,000.5 µs, and the half is dropped to 1500 ms.
  const int64_t minute = 60'000'000;
  const RemainingCase cases[] = {
      {"unknown length", 0, 0, 1.0, Duration::zero()},
      {"unknown length, playing", 5'000'000, 0, 1.0, Duration::zero()},
      {"at the end", 3 * minute, 3 * minute, 1.0, Duration::zero()},
      {"past the end", 3 * minute + 1, 3 * minute, 1.0, Duration::zero()},
      {"two minutes left", minute, 3 * minute, 1.0, seconds(120)},
      {"double speed", minute, 3 * minute, 2.0, seconds(60)},
      {"half speed", minute, 3 * minute, 0.5, seconds(240)},
      {"rate zero counts as 1", minute, 3 * minute, 0.0, seconds(120)},
      {"negative zero rate", minute, 3 * minute, -0.0, seconds(120)},
      {"negative rate counts as 1", minute, 3 * minute, -1.0, seconds(120)},
      {"half microsecond dropped", 0, 3'000'001, 2.0, milliseconds(1500)},
      {"truncated toward zero", 0, 10, 3.0, microseconds(3)},
      {"negative position, unknown length", -5'000'000, 0, 1.0, seconds(5)},
      {"negative position at double speed", -5'000'000, 0, 2.0, milliseconds(2500)},
      // Implementer's choices: a rate that is not a number counts as 1.0 and
      // results beyond the duration's range saturate.
      {"NaN rate", minute, 3 * minute, kNaN, seconds(120)},
      {"infinite rate", minute, 3 * minute, kInf, seconds(120)},
      {"negative infinite rate", minute, 3 * minute, -kInf, seconds(120)},
      {"tiny rate", 0, minute, 1e-300, Duration::max()},
      {"denormal rate", 0, 1, std::numeric_limits<double>::denorm_min(), Duration::max()},
      {"product beyond range", 0, kMax / 100, 1.0, Duration::max()},
      {"largest length", 0, kMax, 1.0, Duration::max()},
      {"difference beyond range", kMin, kMax, 1.0, Duration::max()},
      {"near the top of the range", 0, 9'000'000'000'000'000, 1.0, microseconds(9'000'000'000'000'000)},
  };
  // Each row starts from a default PlayerState and sets only these three fields. A length of 0
  // with a negative position still counts down: for example, −5,000,000 gives 5 s at rate 1.0 and
  // 2.5 s at rate 2.0.
  for (const RemainingCase& c : cases) {
    dto::PlayerState p;
    p.Position = c.positionUs;
    p.Length = c.lengthUs;
    p.Rate = c.rate;
    EXPECT_EQ(p.Remaining(), c.want) << c.name;
  }
}

// The check is exact in letter case, spacing and length. The seven-byte value "Paused" plus a NUL
// fails, so the bytes after an embedded NUL count.
TEST(PlaybackStatus, ValidOnlyForTheThreeExactWords) {
  struct Case {
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"Playing", true},  {"Paused", true},      {"Stopped", true},       {"paused", false},
      {"PLAYING", false}, {"Playing ", false},   {" Playing", false},     {"", false},
      {"Play", false},    {"Pausedd", false},    {std::string("Paused\0", 7), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dto::PlaybackStatus{c.value}.Valid(), c.valid) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace hushmere::testing
