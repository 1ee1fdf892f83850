// The socket front-end on a real listener, with an in-memory engine: clients,
// events, closing, and clients that misbehave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <future>
#include <set>
#include <string>

#include "app/socket_controller.h"
#include "base/task.h"
#include "daemon/socket_file.h"
#include "support/fake_timer.h"
#include "support/log_capture.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

const std::string kOK = R"({"ok":true})";
const std::string kHasFalse = R"({"ok":true,"result":false})";
const std::string kConfigured = R"({"event":"TimerConfigured"})";
const std::string kRemoved = R"({"event":"TimerRemoved"})";
const std::string kFired = R"({"event":"TimerFired"})";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [l, err] = daemon::listenSocket(path);
    ASSERT_FALSE(err) << err.Message();
    listener = l;
    controller = app::NewSocketController(logs.Logger(), engine, options);
    // The listener is found among arguments of other kinds.
    ASSERT_FALSE(controller->Register({std::any(42), std::any(std::string("bus")), std::any(listener)}));
  }

  void TearDown() override {
    if (controller) {
      (void)controller->Close();
      (void)listener->Close();
      controller->Wait();
    }
    EXPECT_TRUE(base::WaitTasksIdle(kDefaultWait));
  }

  // Connects n clients and waits until the front-end serves all of them.
  std::vector<std::unique_ptr<SocketClient>> connect(size_t n) {
    size_t before = controller->ClientCount();
    std::vector<std::unique_ptr<SocketClient>> clients;
    for (size_t i = 0; i < n; ++i) {
      clients.push_back(SocketClient::Connect(path));
      EXPECT_NE(clients.back(), nullptr);
    }
    EXPECT_TRUE(WaitFor([&] { return controller->ClientCount() == before + n; }));
    return clients;
  }

  // The next count lines, in any order.
  static std::multiset<std::string> readLines(SocketClient& client, size_t count) {
    std::multiset<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
      std::optional<std::string> line = client.ReadLine();
      if (!line) break;
      lines.insert(*line);
    }
    return lines;
  }

  std::vector<std::string> problems() const {
    std::vector<std::string> out = logs.RecordsWith("WARN");
    for (const std::string& r : logs.RecordsWith("ERROR")) out.push_back(r);
    return out;
  }

  TempDir tmp;
  const std::string dir = tmp.Path();
  const std::string path = dir + "/s.sock";
  LogCapture logs;
  app::SocketControllerOptions options{.now = FixedNow};
  std::shared_ptr<FakeTimer> engine = std::make_shared<FakeTimer>(FixedNow);
  std::shared_ptr<daemon::Listener> listener;
  std::shared_ptr<app::SocketController> controller;
};

TEST_F(ServerTest, TwoClientsGetResponsesAndEvents) {
  auto c = connect(2);
  SocketClient& a = *c[0];
  SocketClient& b = *c[1];
  EXPECT_EQ(logs.RecordsWith("INFO Socket controller registered").size(), 1u);

  ASSERT_TRUE(a.SendLine("create 600"));
  EXPECT_EQ(readLines(a, 2), (std::multiset<std::string>{kOK, kConfigured}));
  EXPECT_EQ(b.ReadLine(), kConfigured);

  ASSERT_TRUE(b.SendLine("cancel"));
  EXPECT_EQ(readLines(b, 2), (std::multiset<std::string>{kOK, kRemoved}));
  EXPECT_EQ(a.ReadLine(), kRemoved);

  ASSERT_TRUE(a.SendLine("create 600"));
  EXPECT_EQ(readLines(a, 2), (std::multiset<std::string>{kOK, kConfigured}));
  EXPECT_EQ(b.ReadLine(), kConfigured);
  engine->Fire();  // each event on its own task: either order
  EXPECT_EQ(readLines(a, 2), (std::multiset<std::string>{kFired, kRemoved}));
  EXPECT_EQ(readLines(b, 2), (std::multiset<std::string>{kFired, kRemoved}));

  // Nothing else was written in between: the next line is the answer.
  EXPECT_EQ(a.Request("has"), kHasFalse);
  EXPECT_EQ(b.Request("has"), kHasFalse);
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(ServerTest, FramingOverTheWire) {
  auto c = connect(1);
  SocketClient& a = *c[0];
  // CR LF, several lines in one write, an empty line, and a last line
  // without a line feed before the client ends its side.
  ASSERT_TRUE(a.Send("has\r\nGET now\r\n\r\nhas"));
  a.ShutdownWrite();
  std::vector<std::string> lines;
  while (auto line = a.ReadLine()) lines.push_back(*line);
  EXPECT_TRUE(a.Ended());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       kHasFalse,
                       R"({"ok":true,"result":{"exists":false,"fireAtUnix":0,"createdAtUnix":0,"waitForTrackFinish":false,"maxWaitSeconds":0}})",
                       R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.EmptyCommand","message":"command cannot be empty"}})",
                       kHasFalse}));
  EXPECT_TRUE(WaitFor([&] { return controller->ClientCount() == 0; }));
  EXPECT_TRUE(logs.RecordsWith("Failed").empty());
}

TEST_F(ServerTest, ClientThatClosesIsDroppedQuietly) {
  auto c = connect(2);
  c[0].reset();
  ASSERT_TRUE(WaitFor([&] { return controller->ClientCount() == 1; }));
  engine->EmitConfigured();
  EXPECT_EQ(c[1]->ReadLine(), kConfigured);
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(ServerTest, OverlongLineClosesOnlyThatConnection) {
  auto c = connect(2);
  SocketClient& a = *c[0];
  (void)a.Send("has\n" + std::string(70'000, 'x'));
  EXPECT_EQ(a.ReadLine(), kHasFalse);
  EXPECT_TRUE(a.WaitClosed());
  ASSERT_TRUE(logs.WaitForRecord("WARN Failed reading socket command"));
  EXPECT_EQ(logs.RecordsWith("WARN Failed reading socket command"),
            std::vector<std::string>{"WARN Failed reading socket command error=\"command line too long\""});
  EXPECT_TRUE(WaitFor([&] { return controller->ClientCount() == 1; }));
  EXPECT_EQ(c[1]->Request("has"), kHasFalse);
  engine->EmitConfigured();
  EXPECT_EQ(c[1]->ReadLine(), kConfigured);
}

TEST_F(ServerTest, CloseWithClientsThenListenerThenWait) {
  auto c = connect(2);
  auto waited = std::async(std::launch::async, [ctl = controller] { ctl->Wait(); });

  EXPECT_FALSE(controller->Close());
  EXPECT_EQ(engine->CallbackCount(), 0u);
  for (auto& client : c) EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return controller->ClientCount() == 0; }));
  EXPECT_EQ(logs.RecordsWith("Socket controller closed"), std::vector<std::string>{"INFO Socket controller closed"});

  // Twice: no error, no second line.
  EXPECT_FALSE(controller->Close());
  EXPECT_EQ(logs.RecordsWith("Socket controller closed").size(), 1u);

  // The listener is still open: a newcomer is let in and shut out at once.
  auto late = SocketClient::Connect(path);
  ASSERT_NE(late, nullptr);
  (void)late->SendLine("has");  // may already meet the closed connection
  EXPECT_EQ(late->ReadLine(), std::nullopt);
  EXPECT_TRUE(late->Ended());

  // The accept task still runs until the listener goes.
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(listener->Close());
  EXPECT_EQ(waited.wait_for(kDefaultWait), std::future_status::ready);
  EXPECT_EQ(SocketClient::Connect(path), nullptr);
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(ServerTest, TasksKeepTheFrontEndAliveAfterItsOwnerDropsIt) {
  auto c = connect(1);
  ASSERT_TRUE(c[0]->SendLine("create 600"));
  EXPECT_FALSE(controller->Close());
  EXPECT_FALSE(listener->Close());
  // The only reference the test holds goes while tasks may still run.
  controller.reset();
  EXPECT_TRUE(c[0]->WaitClosed());
  EXPECT_TRUE(base::WaitTasksIdle(kDefaultWait));
}

TEST_F(ServerTest, RegisterNeedsAListener) {
  auto other = std::make_shared<FakeTimer>(FixedNow);
  auto ctl = app::NewSocketController(logs.Logger(), other, options);
  base::Error err = ctl->Register({std::any(std::string("not a listener")), std::any(std::shared_ptr<daemon::Listener>())});
  EXPECT_EQ(err.Message(), "you must pass socket listener as one of the arguments");
  EXPECT_EQ(other->CallbackCount(), 0u);
  ctl->Wait();  // nothing was started
  EXPECT_FALSE(ctl->Close());
}

TEST_F(ServerTest, ClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here: the parent's threads do not exist here.
    ::alarm(60);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(11);
    (void)::send(fd, "has\n", 4, MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Closed without an answer: the end, or a reset for the unread line.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(logs.RecordsWith("Rejected socket connection"),
            std::vector<std::string>{"WARN Rejected socket connection uid=65534"});
  EXPECT_EQ(controller->ClientCount(), 0u);
  // The own user (root here) is still served.
  auto c = connect(1);
  EXPECT_EQ(c[0]->Request("has"), kHasFalse);
}

class StalledClientTest : public ServerTest {
 protected:
  void SetUp() override {
    options.writeTimeout = std::chrono::seconds(1);
    ServerTest::SetUp();
  }
};

TEST_F(StalledClientTest, ClientThatNeverReadsHoldsUpEventsOnlyBriefly) {
  auto c = connect(3);
  SocketClient& stalled = *c[0];
  // Events in batches until the stalled client's buffer is full and its
  // write gives up; the others get every single event meanwhile.
  constexpr int kBatch = 50;
  int rounds = 0;
  for (; rounds < 60 && logs.RecordsWith("Failed writing socket event").empty(); ++rounds) {
    for (int i = 0; i < kBatch; ++i) engine->EmitConfigured();
    for (size_t k = 1; k < 3; ++k) {
      std::multiset<std::string> got = readLines(*c[k], kBatch);
      ASSERT_EQ(got.count(kConfigured), size_t{kBatch}) << "round " << rounds << " client " << k;
    }
  }
  // The rounds can outrun the write limit: the stalled write gives up only
  // once its full second has passed.
  ASSERT_TRUE(logs.WaitForRecord("Failed writing socket event")) << "the buffer never filled";
  EXPECT_EQ(logs.RecordsWith("Failed writing socket event").front(),
            "WARN Failed writing socket event event=TimerConfigured error=\"write: i/o timeout\"");
  // Its connection was shut down, so its task ended and removed it.
  EXPECT_TRUE(WaitFor([&] { return controller->ClientCount() == 2; }));
  EXPECT_TRUE(stalled.WaitClosed());
  // The others go on as before.
  engine->EmitConfigured();
  EXPECT_EQ(c[1]->ReadLine(), kConfigured);
  EXPECT_EQ(c[2]->ReadLine(), kConfigured);
  EXPECT_EQ(c[2]->Request("has"), kHasFalse);
}

TEST_F(StalledClientTest, ClientThatNeverReadsItsAnswersIsDropped) {
  auto c = connect(2);
  SocketClient& stalled = *c[0];
  std::string burst;
  for (int i = 0; i < 20'000; ++i) burst += "has\n";
  // Its own task blocks on the full buffer and gives up after the timeout.
  auto sender = std::async(std::launch::async, [&] { return stalled.Send(burst); });
  ASSERT_TRUE(logs.WaitForRecord("WARN Failed writing socket response"));
  EXPECT_EQ(logs.RecordsWith("Failed writing socket response").front(),
            "WARN Failed writing socket response error=\"write: i/o timeout\"");
  EXPECT_TRUE(WaitFor([&] { return controller->ClientCount() == 1; }));
  EXPECT_EQ(sender.wait_for(kDefaultWait), std::future_status::ready);
  EXPECT_EQ(c[1]->Request("has"), kHasFalse);
}

}  // namespace
}  // namespace hushmere::testing
