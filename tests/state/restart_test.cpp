// The daemon killed and started again: the armed timer and the volumes a fade
// lowered are not lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/daemon_runner.h"
#include "support/fake_player.h"
#include "support/private_bus.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A line's answer, past any event lines.
std::optional<std::string> ask(SocketClient& client, const std::string& line) {
  if (!client.SendLine(line)) return std::nullopt;
  for (;;) {
    std::optional<std::string> l = client.ReadLine();
    if (!l || !l->starts_with(R"({"event":)")) return l;
  }
}

nlohmann::json readJson(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

int64_t nowUnixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DaemonRestart : public ::testing::Test {
 protected:
  PrivateBus bus;
  TempDir dir;
  FakePlayer player{bus, "restart"};
  EnvChanges env = DaemonEnv(bus.Address(), dir, dir.File("ctl.sock"));
  std::string timerFile = dir.File("state/veltmoor/hushmere/timer.json");
  std::string fadeFile = dir.File("state/veltmoor/hushmere/fade.json");

  void SetUp() override {
    player.SetStatus("Playing");
    env["ENABLE_DBUS_CONTROLLER"] = "0";
  }

  std::unique_ptr<Subprocess> start() {
    auto daemon = StartDaemon(env);
    EXPECT_TRUE(daemon->WaitForStderr("Socket controller listening")) << daemon->Stderr();
    return daemon;
  }
  std::unique_ptr<SocketClient> connect() {
    auto client = SocketClient::Connect(dir.File("ctl.sock"));
    EXPECT_TRUE(client);
    return client;
  }
  static void kill(Subprocess& daemon) {
    daemon.Signal(SIGKILL);
    ASSERT_TRUE(daemon.WaitExit());
  }
  // Arms a timer fireIn seconds away, kills the daemon, and gives the saved
  // document and what `get` answered.
  std::pair<nlohmann::json, std::string> armAndKill(int fireIn) {
    auto daemon = start();
    auto client = connect();
    EXPECT_EQ(ask(*client, "create " + std::to_string(fireIn)), R"({"ok":true})");
    std::string got = ask(*client, "get").value_or("");
    EXPECT_TRUE(WaitFor([&] { return fs::exists(timerFile); })) << daemon->Stderr();
    kill(*daemon);
    return {readJson(timerFile), got};
  }
};

// Killed with a timer armed, the daemon arms it again for the same instant
// (clients see the same timer) and it fires then: the player is paused.
TEST_F(DaemonRestart, ATimerArmedWhenKilledFiresAfterTheRestart) {
  auto [saved, before] = armAndKill(3);
  EXPECT_EQ(saved["format"], "hushmere-timer");
  auto daemon = start();
  auto records = DaemonRecords(*daemon);
  EXPECT_NE(IndexOfRecord(records, "INFO Timer restored fire_at="), -1) << daemon->Stderr();
  // Restored before the front-ends open.
  EXPECT_TRUE(RecordsInOrder(records, {"Timer restored", "Socket controller listening"}));
  auto client = connect();
  EXPECT_EQ(ask(*client, "get"), before);
  EXPECT_TRUE(player.WaitForPauses(1)) << daemon->Stderr();
  // Fired: nothing left to restore.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(timerFile); }));
  EXPECT_EQ(StopDaemon(*daemon), 0);
  EXPECT_EQ(IndexOfRecord(DaemonRecords(*daemon), "WARN"), -1) << daemon->Stderr();
}

// The daemon was down for a while (its instants moved back in the file by
// that long) or for far too long.
TEST_F(DaemonRestart, ADowntimeIsMadeUpWhereItCanBe) {
  struct Case {
    const char* name;
    int64_t dueFromNow;  // seconds; negative: late
    bool armed;
    const char* record;
  };
  const Case cases[] = {
      {"5 s down, still ahead", 2, true, "INFO Timer restored fire_at="},
      {"30 s late", -30, true, "INFO Timer restored late, firing it now"},
      {"2 min late", -120, false, "WARN Saved timer dropped: it was due too long ago"},
  };
  int pauses = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [saved, before] = armAndKill(600);
    const int64_t now = nowUnixMicros();
    const int64_t shift = now + c.dueFromNow * 1'000'000 - saved["fireAtUnixMicros"].get<int64_t>();
    saved["fireAtUnixMicros"] = saved["fireAtUnixMicros"].get<int64_t>() + shift;
    saved["createdAtUnixMicros"] = saved["createdAtUnixMicros"].get<int64_t>() + shift;
    std::ofstream(timerFile) << saved.dump();

    auto daemon = start();
    auto records = DaemonRecords(*daemon);
    EXPECT_NE(IndexOfRecord(records, c.record), -1) << daemon->Stderr();
    auto client = connect();
    if (c.armed) {
      ++pauses;
      EXPECT_TRUE(player.WaitForPauses(pauses)) << daemon->Stderr();
      EXPECT_EQ(IndexOfRecord(records, "WARN"), -1) << daemon->Stderr();
    } else {
      EXPECT_EQ(ask(*client, "has"), R"({"ok":true,"result":false})");
      EXPECT_EQ(player.PauseCount(), pauses);
      EXPECT_EQ(DaemonRecords(*daemon).size(), records.size());
      size_t warnings = 0;
      for (const std::string& r : records) warnings += r.starts_with("WARN") ? 1 : 0;
      EXPECT_EQ(warnings, 1u) << daemon->Stderr();
    }
    // Fired or dropped: the file says so.
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(timerFile); })) << daemon->Stderr();
    EXPECT_EQ(StopDaemon(*daemon), 0);
  }
}

// A saved timer the daemon cannot make sense of is set aside, and the daemon
// starts as usual without it.
TEST_F(DaemonRestart, AnUnusableSavedTimerIsSetAside) {
  auto [saved, before] = armAndKill(600);
  saved["tracks"] = "many";
  std::ofstream(timerFile) << saved.dump();
  auto daemon = start();
  auto records = DaemonRecords(*daemon);
  EXPECT_NE(IndexOfRecord(records, "WARN Set aside an unusable state file"), -1) << daemon->Stderr();
  EXPECT_NE(IndexOfRecord(records, "invalid value for tracks"), -1) << daemon->Stderr();
  EXPECT_TRUE(fs::exists(timerFile + ".bad"));
  EXPECT_FALSE(fs::exists(timerFile));
  auto client = connect();
  EXPECT_EQ(ask(*client, "has"), R"({"ok":true,"result":false})");
  EXPECT_EQ(StopDaemon(*daemon), 0);
}

// A timer cancelled is not brought back; one left armed at a clean stop is.
TEST_F(DaemonRestart, ACancelledTimerStaysGoneAndAStoppedOneComesBack) {
  {
    auto daemon = start();
    auto client = connect();
    EXPECT_EQ(ask(*client, "create 600"), R"({"ok":true})");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(timerFile); }));
    EXPECT_EQ(ask(*client, "cancel"), R"({"ok":true})");
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(timerFile); }));
    EXPECT_EQ(ask(*client, "create 600"), R"({"ok":true})");
    EXPECT_EQ(StopDaemon(*daemon), 0);
  }
  auto daemon = start();
  EXPECT_NE(IndexOfRecord(DaemonRecords(*daemon), "INFO Timer restored"), -1) << daemon->Stderr();
  auto client = connect();
  EXPECT_EQ(ask(*client, "has"), R"({"ok":true,"result":true})");
  EXPECT_EQ(ask(*client, "cancel"), R"({"ok":true})");
  EXPECT_EQ(StopDaemon(*daemon), 0);
  auto again = start();
  EXPECT_EQ(IndexOfRecord(DaemonRecords(*again), "Timer restored"), -1) << again->Stderr();
  EXPECT_EQ(StopDaemon(*again), 0);
}

// Killed in the middle of a fade: the player whose volume is still the one we
// set gets its volume from before the fade back; one the user turned
// meanwhile keeps the user's volume.
TEST_F(DaemonRestart, VolumesLoweredByAKilledFadeComeBack) {
  FakePlayer turned(bus, "turned");
  turned.SetStatus("Playing");
  player.SetVolume(0.8);
  turned.SetVolume(0.6);
  env["HUSHMERE_FADE_SECONDS"] = "5";
  {
    auto daemon = start();
    auto client = connect();
    EXPECT_EQ(ask(*client, "create 6"), R"({"ok":true})");  // the fade starts a second from now
    // Both lowered a step or more.
    ASSERT_TRUE(WaitFor([&] {
      return !player.VolumeWrites().empty() && player.VolumeWrites().back() < 0.75 && !turned.VolumeWrites().empty() &&
             turned.VolumeWrites().back() < 0.55;
    })) << daemon->Stderr();
    kill(*daemon);
  }
  ASSERT_TRUE(fs::exists(fadeFile));
  turned.Change("Volume", g_variant_new_double(0.3));  // the user, while no daemon ran
  const size_t turnedWrites = turned.VolumeWrites().size();
  env.erase("HUSHMERE_FADE_SECONDS");
  auto daemon = start();
  auto records = DaemonRecords(*daemon);
  EXPECT_TRUE(
      RecordsInOrder(records, {"INFO Volume restored after an interrupted fade player=org.mpris.MediaPlayer2.restart",
                               "Socket controller listening"}))
      << daemon->Stderr();
  EXPECT_EQ(player.VolumeWrites().back(), 0.8);
  EXPECT_EQ(IndexOfRecord(records, "MediaPlayer2.turned"), -1) << daemon->Stderr();
  EXPECT_EQ(turned.VolumeWrites().size(), turnedWrites);
  EXPECT_FALSE(fs::exists(fadeFile));
  EXPECT_EQ(StopDaemon(*daemon), 0);
}

// A fade that ends as usual leaves nothing to restore.
// A second daemon started while the first fades stops at the bus name taken:
// it gives no volume back and leaves the first one's saved fade alone.
TEST_F(DaemonRestart, ASecondDaemonLeavesTheFirstOnesFadeAlone) {
  player.SetVolume(0.8);
  env["HUSHMERE_FADE_SECONDS"] = "30";
  env["ENABLE_DBUS_CONTROLLER"] = "1";
  auto daemon = start();
  auto client = connect();
  EXPECT_EQ(ask(*client, "create 31"), R"({"ok":true})");
  ASSERT_TRUE(WaitFor([&] { return !player.VolumeWrites().empty() && fs::exists(fadeFile); })) << daemon->Stderr();
  EnvChanges second = env;
  second["SOCKET_CONTROLLER_PATH"] = dir.File("second.sock");
  auto other = StartDaemon(second);
  EXPECT_EQ(other->WaitExit(), 1) << other->Stderr();
  EXPECT_EQ(IndexOfRecord(DaemonRecords(*other), "Volume restored"), -1) << other->Stderr();
  for (double v : player.VolumeWrites()) EXPECT_LT(v, 0.8) << "a volume went back up during the fade";
  EXPECT_TRUE(fs::exists(fadeFile));
  EXPECT_EQ(ask(*client, "cancel"), R"({"ok":true})");
  EXPECT_EQ(StopDaemon(*daemon), 0);
}

TEST_F(DaemonRestart, AFadeThatEndsLeavesNoSavedVolumes) {
  player.SetVolume(0.8);
  env["HUSHMERE_FADE_SECONDS"] = "5";
  auto daemon = start();
  auto client = connect();
  EXPECT_EQ(ask(*client, "create 6"), R"({"ok":true})");
  ASSERT_TRUE(WaitFor([&] { return !player.VolumeWrites().empty() && fs::exists(fadeFile); }))
      << ::testing::PrintToString(player.VolumeWrites()) << daemon->Stderr();
  EXPECT_EQ(ask(*client, "cancel"), R"({"ok":true})");
  EXPECT_TRUE(WaitFor([&] { return player.VolumeWrites().back() == 0.8 && !fs::exists(fadeFile); }))
      << daemon->Stderr();
  EXPECT_EQ(StopDaemon(*daemon), 0);
}

}  // namespace
}  // namespace hushmere::testing
