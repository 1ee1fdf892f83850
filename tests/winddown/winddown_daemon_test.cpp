// The wind-down settings as the daemon process reads them at start-up.
#include <gtest/gtest.h>

#include "support/daemon_runner.h"
#include "support/fake_player.h"
#include "support/private_bus.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

TEST(WindDownDaemonTest, AnInvalidSettingEndsStartUpWithStatusOneAndNamesIt) {
  struct Case {
    const char* variable;
    const char* value;
  };
  const Case cases[] = {
      {"HUSHMERE_FADE_SECONDS", "ten"},
      {"HUSHMERE_WARN_SECONDS", "86401"},
      {"HUSHMERE_REARM_SECONDS", "-5"},
  };
  PrivateBus bus;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    TempDir tmp;
    EnvChanges env = DaemonEnv(bus.Address(), tmp, tmp.File("ctl.sock"));
    env[c.variable] = c.value;
    auto daemon = StartDaemon(env);
    EXPECT_EQ(daemon->WaitExit(), 1);
    ASSERT_TRUE(daemon->WaitOutputClosed());
    std::vector<std::string> records = DaemonRecords(*daemon);
    ASSERT_EQ(records.size(), 2u) << daemon->Stderr();
    EXPECT_EQ(records[0], "INFO Starting hushmere daemon");
    EXPECT_EQ(records[1].rfind("ERROR ", 0), 0u) << records[1];
    EXPECT_NE(records[1].find(c.variable), std::string::npos) << records[1];
    EXPECT_NE(records[1].find(std::string("\"") + c.value + "\""), std::string::npos) << records[1];
  }
}

TEST(WindDownDaemonTest, ValidSettingsStartTheDaemonAsUsual) {
  PrivateBus bus;
  TempDir tmp;
  EnvChanges env = DaemonEnv(bus.Address(), tmp, tmp.File("ctl.sock"));
  env["HUSHMERE_FADE_SECONDS"] = "10";
  env["HUSHMERE_WARN_SECONDS"] = "60";
  // A std::string, not the literal: g++ 12 at -O3 warns falsely
  // (-Wrestrict) when the two-byte literal is assigned to the optional.
  env["HUSHMERE_REARM_SECONDS"] = std::string("0");
  auto daemon = StartDaemon(env);
  ASSERT_TRUE(daemon->WaitForStderr("Socket controller listening")) << daemon->Stderr();
  EXPECT_EQ(StopDaemon(*daemon), 0);
}

// A player slow to answer its volume writes still gets its volume back when
// the daemon stops during the fade: the restore goes out at once instead of
// waiting behind the write that is still unanswered, and the daemon exits
// without waiting the answers out.
TEST(WindDownDaemonTest, ShutdownDuringAFadeRestoresAPlayerSlowToAnswer) {
  PrivateBus bus;
  FakePlayer player(bus, "slowvolume");
  player.SetVolume(0.8);
  player.DelayVolumeWrites(std::chrono::seconds(3));
  TempDir tmp;
  EnvChanges env = DaemonEnv(bus.Address(), tmp, tmp.File("ctl.sock"));
  env["ENABLE_DBUS_CONTROLLER"] = "0";
  env["HUSHMERE_FADE_SECONDS"] = "5";
  auto daemon = StartDaemon(env);
  ASSERT_TRUE(daemon->WaitForStderr("Socket controller listening")) << daemon->Stderr();
  auto client = SocketClient::Connect(tmp.File("ctl.sock"));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SendLine("create 6"));  // the fade starts a second from now
  // The first lowered volume has arrived; its answer is seconds away.
  ASSERT_TRUE(WaitFor([&] { return !player.VolumeWrites().empty(); })) << daemon->Stderr();
  ASSERT_LT(player.VolumeWrites().back(), 0.8);

  EXPECT_EQ(StopDaemon(*daemon), 0) << daemon->Stderr();
  EXPECT_TRUE(WaitFor([&] { return player.VolumeWrites().back() == 0.8; }))
      << ::testing::PrintToString(player.VolumeWrites()) << "\n"
      << daemon->Stderr();
  EXPECT_EQ(player.PauseCount(), 0);
}

}  // namespace
}  // namespace hushmere::testing
