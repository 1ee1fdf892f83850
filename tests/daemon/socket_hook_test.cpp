// The socket front-end's start-up hook and its closer, in process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/socket_hook.h"
#include "support/fake_timer.h"
#include "support/log_capture.h"
#include "support/loop.h"
#include "support/scoped_env.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

namespace fs = std::filesystem;

// The hook's server runs on the test's loop, which the clients run while
// they wait.
class SocketHookTest : public ::testing::Test {
 protected:
  base::Result<daemon::Closer> hook() { return daemon::registerSocketHandler(logs.Logger(), engine, outbox, *loop); }

  TempDir dir;
  LogCapture logs;
  TestLoop loop{logs.Logger()};
  // The hook's front-end reads the system clock; so must the engine.
  std::shared_ptr<FakeTimer> engine = std::make_shared<FakeTimer>(base::SystemNow);
  std::shared_ptr<app::Outbox> outbox = std::make_shared<app::Outbox>(engine);
};

TEST_F(SocketHookTest, ClosesFrontEndThenListenerAndLeavesNoFile) {
  std::string path = dir.File("ctl.sock");
  ScopedEnv env({{"ENABLE_SOCKET_CONTROLLER", std::nullopt}, {"SOCKET_CONTROLLER_PATH", path}});
  auto [closer, err] = hook();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(logs.Records(), (std::vector<std::string>{"INFO Socket controller registered",
                                                      "INFO Socket controller listening path=" + path}));
  auto client = SocketClient::Connect(path);
  ASSERT_NE(client, nullptr);
  client->PumpLoop();
  // The answer, then the event it caused.
  ASSERT_TRUE(client->SendLine("create 600"));
  EXPECT_EQ(client->ReadLine(), R"({"ok":true})");
  EXPECT_EQ(client->ReadLine(), R"({"event":"TimerConfigured"})");

  // A client that stays connected, and one still waiting to be accepted, do
  // not hold up the closer; once it has returned nothing of the front-end
  // runs any more.
  auto waiting = SocketClient::Connect(path);
  ASSERT_NE(waiting, nullptr);
  logs.Clear();
  EXPECT_FALSE(closer());
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(waiting->WaitClosed());
  engine->EmitConfigured();
  PumpPending();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(outbox->Subscribers(), 0u);
  EXPECT_EQ(logs.Records(), std::vector<std::string>{"INFO Socket controller closed"});
}

TEST_F(SocketHookTest, SocketFileDeletedByHandIsNoError) {
  std::string path = dir.File("ctl.sock");
  ScopedEnv env({{"ENABLE_SOCKET_CONTROLLER", "1"}, {"SOCKET_CONTROLLER_PATH", path}});
  auto [closer, err] = hook();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(closer());
  EXPECT_TRUE(logs.RecordsWith("Removed socket file").empty());
}

// The closer removes the file from the directory the socket was bound in,
// although the path names another directory by then, where a file of that
// name is left alone.
TEST_F(SocketHookTest, CloserRemovesTheFileWhereItWasBound) {
  const std::string first = dir.File("first");
  const std::string second = dir.File("second");
  const std::string link = dir.File("link");
  ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(second.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(first.c_str(), link.c_str()), 0);
  ScopedEnv env({{"ENABLE_SOCKET_CONTROLLER", std::nullopt}, {"SOCKET_CONTROLLER_PATH", link + "/ctl.sock"}});
  auto [closer, err] = hook();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(fs::is_socket(first + "/ctl.sock"));

  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(second.c_str(), link.c_str()), 0);
  std::ofstream(second + "/ctl.sock") << "not ours";
  EXPECT_FALSE(closer());
  EXPECT_FALSE(fs::exists(fs::symlink_status(first + "/ctl.sock")));
  EXPECT_TRUE(fs::exists(second + "/ctl.sock"));
  EXPECT_TRUE(logs.RecordsWith("Removed socket file").empty());
}

// What stands at the path when the closer removes the file and cannot be
// removed: its error alone, as the removal gave it.
TEST_F(SocketHookTest, RemovalFailureIsTheRemovalsError) {
  std::string path = dir.File("ctl.sock");
  ScopedEnv env({{"ENABLE_SOCKET_CONTROLLER", std::nullopt}, {"SOCKET_CONTROLLER_PATH", path}});
  auto [closer, err] = hook();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(closer().Message(), "remove " + path + ": is a directory");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(outbox->Subscribers(), 0u);
}

TEST_F(SocketHookTest, DisabledTouchesNothing) {
  std::string config = dir.File("config");
  std::string defaultPath = config + "/veltmoor/hushmere/hushmere.sock";
  fs::create_directories(fs::path(defaultPath).parent_path());
  std::ofstream(defaultPath) << "not ours";
  for (const char* value : {"0", "false", "", "yes"}) {
    SCOPED_TRACE(std::string("ENABLE_SOCKET_CONTROLLER=") + value);
    logs.Clear();
    ScopedEnv env({{"ENABLE_SOCKET_CONTROLLER", value},
                   {"SOCKET_CONTROLLER_PATH", std::nullopt},
                   {"XDG_CONFIG_HOME", config}});
    auto [closer, err] = hook();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(logs.Records(), std::vector<std::string>{"INFO Socket controller disabled"});
    EXPECT_FALSE(closer());
    EXPECT_EQ(outbox->Subscribers(), 0u);
    std::ifstream in(defaultPath);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "not ours");
  }
}

TEST_F(SocketHookTest, ListenFailureIsWrappedAndStartsNothing) {
  std::string path = dir.File("taken");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ScopedEnv env({{"ENABLE_SOCKET_CONTROLLER", std::nullopt}, {"SOCKET_CONTROLLER_PATH", path}});
  auto [closer, err] = hook();
  EXPECT_FALSE(static_cast<bool>(closer));
  EXPECT_EQ(err.Message(), "failed to listen on socket: socket path \"" + path + "\" exists and is not a socket");
  EXPECT_EQ(outbox->Subscribers(), 0u);
  EXPECT_TRUE(logs.Records().empty());
}

}  // namespace
}  // namespace hushmere::testing
