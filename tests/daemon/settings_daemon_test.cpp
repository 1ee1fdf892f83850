// The settings file as the daemon process reads it: at start-up, on reload,
// and in the choices of the timers its clients arm.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/daemon_runner.h"
#include "support/fake_player.h"
#include "support/private_bus.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace hushmere::testing {
namespace {

// Where the daemon run with DaemonEnv(…, tmp, …) looks for its settings.
std::string writeSettings(const TempDir& tmp, const std::string& text) {
  const std::string dir = tmp.File("config/veltmoor/hushmere");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/hushmere.conf";
  std::ofstream(path) << text;
  return path;
}

TEST(SettingsDaemonTest, ABadFileEndsStartUpWithStatusOneNamingKeyAndLine) {
  PrivateBus bus;
  TempDir tmp;
  const std::string path = writeSettings(tmp, "[hushmere]\nwarn=1m\nfade=x\n");
  auto daemon = StartDaemon(DaemonEnv(bus.Address(), tmp, tmp.File("ctl.sock")));
  EXPECT_EQ(daemon->WaitExit(), 1);
  ASSERT_TRUE(daemon->WaitOutputClosed());
  std::vector<std::string> records = DaemonRecords(*daemon);
  ASSERT_EQ(records.size(), 2u) << daemon->Stderr();
  EXPECT_EQ(records[0], "INFO Starting hushmere daemon");
  EXPECT_EQ(records[1], "ERROR " + path + ":3: key fade: invalid duration \"x\"");
}

// create takes the file's choices, the variables win over the file, and the
// fade the file asks for happens on a real player though no variable is set.
TEST(SettingsDaemonTest, CreateTakesTheFilesChoicesAndFadesByThem) {
  PrivateBus bus;
  FakePlayer player(bus, "settings");
  player.SetVolume(0.8);
  TempDir tmp;
  writeSettings(tmp, "[hushmere]\nfade=2\nwarn=0\nrewind=30s\nthen=lock\n");
  EnvChanges env = DaemonEnv(bus.Address(), tmp, tmp.File("ctl.sock"));
  env["ENABLE_DBUS_CONTROLLER"] = "0";
  env["HUSHMERE_REARM_SECONDS"] = "600";
  auto daemon = StartDaemon(env);
  ASSERT_TRUE(daemon->WaitForStderr("Socket controller listening")) << daemon->Stderr();
  auto client = SocketClient::Connect(tmp.File("ctl.sock"));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Request("create 3"), R"({"ok":true})");
  std::optional<std::string> status = client->Request("status");
  ASSERT_TRUE(status);
  // The event of the create comes first.
  if (*status == R"({"event":"TimerConfigured"})") status = client->ReadLine();
  ASSERT_TRUE(status);
  EXPECT_NE(status->find(R"("tracks":1,"fade":2,"warn":0,"rearm":600,"rewind":30,"then":"lock"})"), std::string::npos)
      << *status;
  ASSERT_TRUE(WaitFor([&] { return player.PauseCount() == 1; })) << daemon->Stderr();
  EXPECT_TRUE(WaitFor([&] { return !player.VolumeWrites().empty() && player.VolumeWrites().back() == 0.8; }))
      << ::testing::PrintToString(player.VolumeWrites()) << "\n"
      << daemon->Stderr();
  EXPECT_GE(player.VolumeWrites().size(), 3u) << ::testing::PrintToString(player.VolumeWrites());
  EXPECT_NE(daemon->Stderr().find("INFO Fading out playback before the pause fade_seconds=2 players=1"),
            std::string::npos)
      << daemon->Stderr();
  EXPECT_EQ(StopDaemon(*daemon), 0);
}

}  // namespace
}  // namespace hushmere::testing
