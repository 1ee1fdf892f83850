// The fade over the real media service and engine on the daemon's kind of
// loop, against a fake MPRIS player on a private bus: the volume writes, the
// player's own reports and the watch that ends inside its own report, as the
// bus really delivers them. The timing cases are in winddown_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "media/control.h"
#include "support/fake_player.h"
#include "support/log_capture.h"
#include "support/loop.h"
#include "support/private_bus.h"
#include "timer/timer.h"
#include "winddown/winddown.h"

namespace hushmere::winddown {
namespace {

using namespace std::chrono_literals;
using testing::FakePlayer;
using testing::PrivateBus;
using testing::PumpUntil;

class WindDownBusTest : public ::testing::Test {
 protected:
  void start(Config config) {
    Options options;
    options.callTimeout = 300ms;
    options.fadeStep = 40ms;
    options.closeWait = 300ms;
    windDown_ = New(players_, conn_, engine_, log_.Logger(), *loop_, config, options);
  }

  void TearDown() override {
    bool done = false;
    windDown_->Close([&done] { done = true; });
    EXPECT_FALSE(done) << "done runs on the loop, never from within Close";
    EXPECT_TRUE(PumpUntil([&] { return done; }));
    (void)engine_->Close();
  }

  void arm(base::Duration in) {
    base::TimePoint now = loop_->Now();
    ASSERT_FALSE(engine_->CreateTimer({now, now + in, false, std::nullopt}));
  }

  // Lowered (never raised) well below original, then put back.
  static bool loweredThenRestored(const std::vector<double>& writes, double original) {
    if (writes.size() < 3 || writes.back() != original || writes[writes.size() - 2] >= original * 0.5) return false;
    for (size_t i = 0; i + 1 < writes.size(); i++) {
      if (writes[i] >= original || (i > 0 && writes[i] > writes[i - 1])) return false;
    }
    return true;
  }

  PrivateBus bus_;
  testing::LogCapture log_;
  testing::TestLoop loop_{log_.Logger()};
  bus::ConnectionPtr conn_ = loop_.Connect(bus_.Address());
  std::shared_ptr<media::Players> players_ =
      media::NewControlService(conn_, log_.Logger(), media::ControlOptions{1000ms, 1000ms, 1000ms});
  std::shared_ptr<timer::Timer> engine_ = timer::New(players_, log_.Logger(), *loop_);
  std::shared_ptr<WindDown> windDown_;
};

TEST_F(WindDownBusTest, FadesToThePauseThenPutsTheVolumeBack) {
  start(Config{700ms, {}, {}});
  FakePlayer player(bus_, "fade");
  player.SetVolume(0.8);
  arm(1000ms);
  ASSERT_TRUE(PumpUntil([&] {
    return player.PauseCount() == 1 && !player.VolumeWrites().empty() && player.VolumeWrites().back() == 0.8;
  }));
  EXPECT_TRUE(loweredThenRestored(player.VolumeWrites(), 0.8)) << ::testing::PrintToString(player.VolumeWrites());
  EXPECT_EQ(log_.RecordsWith("Fading out playback before the pause").size(), 1u);
}

// The player's own report ends its part in the fade: its watch is dropped
// from inside that report.
TEST_F(WindDownBusTest, APlayerPausedByItsUserGetsItsVolumeBackAtOnce) {
  start(Config{10s, {}, {}});
  FakePlayer player(bus_, "paused");
  player.SetVolume(0.9);
  arm(10500ms);
  ASSERT_TRUE(PumpUntil([&] { return player.VolumeWrites().size() >= 3; }));
  player.Change("PlaybackStatus", g_variant_new_string("Paused"));
  ASSERT_TRUE(PumpUntil([&] { return player.VolumeWrites().back() == 0.9; }));
  EXPECT_TRUE(engine_->HasTimer()) << "put back by the player's own pause, not by the firing";
  const size_t writes = player.VolumeWrites().size();
  // Nothing lowers it again: a bounded look, several steps long.
  PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(player.VolumeWrites().size(), writes) << ::testing::PrintToString(player.VolumeWrites());
  EXPECT_EQ(player.PauseCount(), 0);
}

}  // namespace
}  // namespace hushmere::winddown
