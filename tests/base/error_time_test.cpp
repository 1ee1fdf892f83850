// Error values with wrapping and identity; saturating time arithmetic.
#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"
#include "base/time.h"

namespace hushmere::testing {
namespace {

using base::Duration;
using base::Error;
using namespace std::chrono;

const Error kSentinel = Error::New("timer not found");

TEST(Error, WrappingKeepsEveryCauseReachableByIdentity) {
  // Each Wrap keeps the wrapped error as its cause, so the message is the chain of texts joined
  // with ": ", outermost first.
  const Error inner = Error::Wrap("failed getting players", kSentinel);
  const Error middle = Error::Wrap("failed getting active players", inner);
  const Error outer = Error::Wrap("failed cancelling timer", middle);

  EXPECT_EQ(outer.Message(),
            "failed cancelling timer: failed getting active players: failed getting players: timer not found");
  // Every link is reachable from the outermost error, including the outermost error itself,
  // because Is walks down through Cause() and compares identity at each step.
  for (const Error* target : {&kSentinel, &inner, &middle, &outer}) {
    EXPECT_TRUE(base::Is(outer, *target)) << target->Message();
  }
  EXPECT_FALSE(base::Is(inner, outer)) << "Is looks down the chain, never up";
  // Three Cause() calls lead back to the sentinel; a fourth returns an empty Error, which converts
  // to false.
  EXPECT_TRUE(base::Is(outer.Cause().Cause().Cause(), kSentinel));
  EXPECT_FALSE(outer.Cause().Cause().Cause().Cause());

  // Copies keep identity.
  Error copy = outer;
  // A copy matches what its source matched and counts as the same error, so passing errors by
  // value does not lose the link to the sentinel.
  EXPECT_TRUE(base::Is(copy, kSentinel));
  EXPECT_TRUE(copy.SameAs(outer));
}

TEST(Error, IdentityIsNotEqualText) {
  // This error has the sentinel's exact text but is a distinct error, so Is fails even through a
  // wrap; only the Message() comparison succeeds.
  Error lookalike = Error::New("timer not found");
  EXPECT_FALSE(base::Is(lookalike, kSentinel));
  EXPECT_FALSE(base::Is(Error::Wrap("ctx", lookalike), kSentinel));
  EXPECT_EQ(lookalike.Message(), kSentinel.Message());
}

TEST(Error, Success) {
  // A default Error means success: it is false, its message is empty and it has no cause. Two
  // successes match each other, but a real error does not match success.
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(ok.Cause());
  EXPECT_FALSE(base::Is(ok, kSentinel));
  EXPECT_TRUE(base::Is(ok, Error()));
  EXPECT_FALSE(base::Is(kSentinel, Error()));
  EXPECT_TRUE(Error::New("x"));
  EXPECT_FALSE(Error::New("x").Cause());
}

// Many cases below use these values as raw tick counts of Duration, to reach its extremes.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Time, ArithmeticSaturates) {
  struct Case {
    const char* name;
    Duration got;
    Duration want;
  };
  // Results clamp to the Duration range instead of wrapping. For example, 0 - kMin would be kMax +
  // 1, so it gives kMax, and kMin * -1 also clamps to kMax. Seconds(kMax) and Seconds(kMin) clamp
  // to the extremes in the same way.
  const Case cases[] = {
      {"add", base::SaturatingAdd(Duration(2), Duration(3)), Duration(5)},
      {"add over", base::SaturatingAdd(Duration(kMax), Duration(1)), Duration(kMax)},
      {"add under", base::SaturatingAdd(Duration(kMin), Duration(-1)), Duration(kMin)},
      {"sub", base::SaturatingSub(Duration(2), Duration(3)), Duration(-1)},
      {"sub over", base::SaturatingSub(Duration(kMax), Duration(-1)), Duration(kMax)},
      {"sub under", base::SaturatingSub(Duration(kMin), Duration(1)), Duration(kMin)},
      {"sub min from zero", base::SaturatingSub(Duration(0), Duration(kMin)), Duration(kMax)},
      {"mul", base::SaturatingMul(3, seconds(2)), seconds(6)},
      {"mul over", base::SaturatingMul(kMax / 10, seconds(1)), Duration(kMax)},
      {"mul under", base::SaturatingMul(-(kMax / 10), seconds(1)), Duration(kMin)},
      {"mul negative unit", base::SaturatingMul(kMax, Duration(-2)), Duration(kMin)},
      {"mul both negative", base::SaturatingMul(kMin, Duration(-1)), Duration(kMax)},
      {"seconds", base::Seconds(1800), minutes(30)},
      {"seconds absurd", base::Seconds(kMax), Duration(kMax)},
      {"seconds absurd negative", base::Seconds(kMin), Duration(kMin)},
  };
  // The case name is streamed into the failure message, so a failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Time, PointsMoveBothReadingsAndDifferOnTheMonotonicOne) {
  // A TimePoint carries a wall reading and a monotonic reading, and adding a Duration advances
  // both.
  base::TimePoint a(base::WallTime(seconds(1'700'000'000)), base::MonoTime(seconds(50)));
  base::TimePoint b = a + seconds(90);
  EXPECT_EQ(b.Wall() - a.Wall(), seconds(90));
  EXPECT_EQ(b.Mono() - a.Mono(), seconds(90));
  EXPECT_EQ(b - a, seconds(90));
  EXPECT_EQ(a - b, -seconds(90));
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b > a);

  // A wall clock that jumped does not change the delay.
  base::TimePoint jumped(b.Wall() - hours(5), b.Mono());
  // Only the wall reading was moved back five hours, and the difference still equals the 90 s
  // between the monotonic readings.
  EXPECT_EQ(jumped - a, seconds(90));

  // Saturation instead of wrapping, for both readings.
  base::TimePoint far = a + Duration::max();
  EXPECT_EQ(far.Mono().time_since_epoch(), Duration::max());
  EXPECT_EQ(far.Wall().time_since_epoch(), Duration::max());
  EXPECT_GT(far - a, Duration::zero());
  EXPECT_TRUE(a < far);
  // a.Mono() + min is min + 50 s, and adding min again clamps at min. The far - past and past -
  // far differences then overflow and clamp to max and min.
  base::TimePoint past = a + Duration::min() + Duration::min();
  EXPECT_EQ(past.Mono().time_since_epoch(), Duration::min());
  EXPECT_EQ(far - past, Duration::max());
  EXPECT_EQ(past - far, Duration::min());
}

TEST(Time, UnixSecondsDropTheFraction) {
  // Only the wall reading matters here, so the monotonic reading is left at its default.
  auto at = [](Duration wall) { return base::TimePoint(base::WallTime(wall), base::MonoTime()); };
  EXPECT_EQ(at(seconds(1'741'982'829) + milliseconds(999)).UnixSeconds(), 1'741'982'829);
  EXPECT_EQ(at(seconds(0)).UnixSeconds(), 0);
  // -1 ms lies in the second that starts at -1, so the result is floored to -1 rather than
  // truncated toward 0.
  EXPECT_EQ(at(-milliseconds(1)).UnixSeconds(), -1) << "whole seconds of the instant, rounded down";
}

TEST(Time, SystemNowReadsBothClocks) {
  base::TimePoint a = base::SystemNow();
  base::TimePoint b = base::SystemNow();
  // Two reads in a row never go backwards on the monotonic reading.
  EXPECT_GE(b - a, Duration::zero());
  // These only check that both clocks were really read: the wall reading looks like a present-day
  // Unix time, and the monotonic reading is not zero.
  EXPECT_GT(a.UnixSeconds(), 1'600'000'000);
  EXPECT_NE(a.Mono().time_since_epoch(), Duration::zero());
}

}  // namespace
}  // namespace hushmere::testing
