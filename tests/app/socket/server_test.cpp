// The socket front-end on a real listener, with an in-memory engine, served
// on the test's loop: clients, events and their order, parked requests,
// closing, and clients that misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <numeric>
#include <set>
#include <string>
#include <thread>

#include "app/operations.h"
#include "app/socket/server.h"
#include "net/error.h"
#include "net/listener.h"
#include "support/fake_timer.h"
#include "support/log_capture.h"
#include "support/loop.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

const std::string kOK = R"({"ok":true})";
const std::string kHasFalse = R"({"ok":true,"result":false})";
const std::string kHasTrue = R"({"ok":true,"result":true})";
const std::string kConfigured = R"({"event":"TimerConfigured"})";
const std::string kRemoved = R"({"event":"TimerRemoved"})";
const std::string kFired = R"({"event":"TimerFired"})";
const std::string kGetNone =
    R"({"ok":true,"result":{"exists":false,"fireAtUnix":0,"createdAtUnix":0,"waitForTrackFinish":false,"maxWaitSeconds":0}})";

// Writes data to fd from a thread of its own, blocking as a real client's
// writes do while the test thread runs the server's loop, then ends its side
// of the stream. Going away, it ends the stream itself (which wakes a blocked
// send) and joins the thread.
class BlockingWriter {
 public:
  BlockingWriter(int fd, std::string data) : fd_(fd), thread_([this, d = std::move(data)] { run(d); }) {}
  ~BlockingWriter() {
    if (!done_) ::shutdown(fd_, SHUT_WR);
    thread_.join();
  }
  BlockingWriter(const BlockingWriter&) = delete;
  BlockingWriter& operator=(const BlockingWriter&) = delete;

 private:
  void run(std::string_view rest) {
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (rest.empty()) ::shutdown(fd_, SHUT_WR);
    done_ = true;
  }

  const int fd_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What has arrived on fd, without waiting and without running the loop.
std::string readWaiting(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Runs the loop for d: a client that takes its time.
void pumpFor(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  PumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, d + kDefaultWait);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [l, err] = net::Listen(path);
    ASSERT_FALSE(err) << err.Message();
    listener = l;
    controller = newServer(engine);
    ASSERT_FALSE(controller->Serve(listener));
  }

  void TearDown() override {
    if (controller) (void)controller->Close();
    if (listener) (void)listener->Close();
    controller.reset();
    PumpPending();
  }

  // A server with the socket's operations over engine, on the test's loop.
  std::shared_ptr<app::SocketServer> newServer(const std::shared_ptr<FakeTimer>& timer) {
    auto ops = std::make_shared<app::Operations>(logs.Logger(), timer, std::make_shared<app::Outbox>(timer), FixedNow,
                                                 app::kSocketWords);
    return app::NewSocketServer(logs.Logger(), ops, *loop, options);
  }

  std::unique_ptr<SocketClient> dial() {
    auto client = SocketClient::Connect(path);
    EXPECT_NE(client, nullptr);
    if (client) client->PumpLoop();
    return client;
  }

  // Connects n clients and waits until the front-end serves all of them.
  std::vector<std::unique_ptr<SocketClient>> connect(size_t n) {
    size_t before = controller->ClientCount();
    std::vector<std::unique_ptr<SocketClient>> clients;
    for (size_t i = 0; i < n; ++i) clients.push_back(dial());
    EXPECT_TRUE(PumpUntil([&] { return controller->ClientCount() == before + n; }));
    return clients;
  }

  // The next count lines, in order.
  static std::vector<std::string> readLines(SocketClient& client, size_t count) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
      std::optional<std::string> line = client.ReadLine();
      if (!line) break;
      lines.push_back(*line);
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
  TestLoop loop{logs.Logger()};
  app::SocketServerOptions options;
  std::shared_ptr<FakeTimer> engine = std::make_shared<FakeTimer>(FixedNow);
  std::shared_ptr<net::Listener> listener;
  std::shared_ptr<app::SocketServer> controller;
};

TEST_F(ServerTest, TwoClientsGetResponsesAndEventsInOrder) {
  auto c = connect(2);
  SocketClient& a = *c[0];
  SocketClient& b = *c[1];
  EXPECT_EQ(logs.RecordsWith("INFO Socket controller registered").size(), 1u);

  // The answer comes before the event the command caused.
  ASSERT_TRUE(a.SendLine("create 600"));
  EXPECT_EQ(readLines(a, 2), (std::vector<std::string>{kOK, kConfigured}));
  EXPECT_EQ(b.ReadLine(), kConfigured);

  ASSERT_TRUE(b.SendLine("cancel"));
  EXPECT_EQ(readLines(b, 2), (std::vector<std::string>{kOK, kRemoved}));
  EXPECT_EQ(a.ReadLine(), kRemoved);

  ASSERT_TRUE(a.SendLine("create 600"));
  EXPECT_EQ(readLines(a, 2), (std::vector<std::string>{kOK, kConfigured}));
  EXPECT_EQ(b.ReadLine(), kConfigured);
  engine->Fire();  // in the engine's order
  EXPECT_EQ(readLines(a, 2), (std::vector<std::string>{kFired, kRemoved}));
  EXPECT_EQ(readLines(b, 2), (std::vector<std::string>{kFired, kRemoved}));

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
  EXPECT_TRUE(PumpUntil([&] { return controller->ClientCount() == 0; }));
  EXPECT_TRUE(logs.RecordsWith("Failed").empty());
}

TEST_F(ServerTest, LinesSplitAcrossWritesAndTheLengthLimit) {
  auto c = connect(3);
  // One byte at a time.
  for (char ch : std::string("has\n")) ASSERT_TRUE(c[0]->Send(std::string(1, ch)));
  EXPECT_EQ(c[0]->ReadLine(), kHasFalse);
  // The longest line that fits, with its line feed, in 65,536 bytes: an
  // unknown command, answered.
  ASSERT_TRUE(c[1]->SendLine(std::string(65535, 'x')));
  std::optional<std::string> answer = c[1]->ReadLine();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind(R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.UnknownCommand")", 0), 0u);
  // One byte more does not fit.
  ASSERT_TRUE(c[2]->SendLine(std::string(65536, 'x')));
  EXPECT_TRUE(c[2]->WaitClosed());
  EXPECT_EQ(logs.RecordsWith("WARN Failed reading socket command"),
            std::vector<std::string>{"WARN Failed reading socket command error=\"command line too long\""});
}

TEST_F(ServerTest, ClientThatClosesIsDroppedQuietly) {
  auto c = connect(2);
  c[0].reset();
  ASSERT_TRUE(PumpUntil([&] { return controller->ClientCount() == 1; }));
  engine->EmitConfigured();
  EXPECT_EQ(c[1]->ReadLine(), kConfigured);
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

// A client that leaves while its answers are unread or still being written
// resets the connection: that is the end of its stream, not a warning.
TEST_F(ServerTest, ClientThatResetsIsNoWarning) {
  struct Case {
    const char* name;
    bool readFirst;  // the answers reach the client's buffer before it goes
  };
  for (const Case& k : {Case{"answers unread", true}, Case{"answers not yet written", false}}) {
    SCOPED_TRACE(k.name);
    auto c = connect(1);
    std::string burst;
    for (int i = 0; i < 50; ++i) burst += "has\n";
    if (k.readFirst) {
      ASSERT_TRUE(c[0]->Send(burst));
      ASSERT_TRUE(PumpUntil([&] {
        int queued = 0;
        return ::ioctl(c[0]->Fd(), FIONREAD, &queued) == 0 && queued >= 50 * static_cast<int>(kHasFalse.size() + 1);
      }));
    } else {
      // Sent and gone before the server has read a byte.
      ASSERT_EQ(::send(c[0]->Fd(), burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
    }
    c[0].reset();
    EXPECT_TRUE(PumpUntil([&] { return controller->ClientCount() == 0; }));
  }
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(ServerTest, OverlongLineClosesOnlyThatConnection) {
  auto c = connect(2);
  SocketClient& a = *c[0];
  (void)a.Send("has\n" + std::string(70'000, 'x'));
  EXPECT_EQ(a.ReadLine(), kHasFalse);
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_EQ(logs.RecordsWith("WARN Failed reading socket command"),
            std::vector<std::string>{"WARN Failed reading socket command error=\"command line too long\""});
  EXPECT_TRUE(PumpUntil([&] { return controller->ClientCount() == 1; }));
  EXPECT_EQ(c[1]->Request("has"), kHasFalse);
  engine->EmitConfigured();
  EXPECT_EQ(c[1]->ReadLine(), kConfigured);
}

// 2,000 extends (cancel, then create) from one client: the sender sees each
// answer before the event it caused, and a watcher sees the events strictly
// alternating, never one overtaking another.
TEST_F(ServerTest, ExtendsKeepTheirOrder) {
  constexpr int kExtends = 2000;
  auto c = connect(2);
  SocketClient& sender = *c[0];
  SocketClient& watcher = *c[1];
  ASSERT_EQ(sender.Request("create 600"), kOK);
  ASSERT_EQ(sender.ReadLine(), kConfigured);
  ASSERT_EQ(watcher.ReadLine(), kConfigured);

  std::string burst;
  for (int i = 0; i < kExtends; ++i) burst += "cancel\ncreate 600\n";
  ASSERT_TRUE(sender.Send(burst));

  std::vector<std::string> want;
  for (int i = 0; i < kExtends; ++i) {
    for (const std::string& l : {kOK, kRemoved, kOK, kConfigured}) want.push_back(l);
  }
  EXPECT_EQ(readLines(sender, want.size()), want);
  std::vector<std::string> seen = readLines(watcher, 2 * kExtends);
  ASSERT_EQ(seen.size(), size_t{2 * kExtends});
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i], i % 2 == 0 ? kRemoved : kConfigured) << "line " << i;
  }
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

// Lines that arrive during a firing wait for its end and are answered in
// arrival order; a client's later lines wait behind its parked one.
TEST_F(ServerTest, RequestsDuringAFiringAreAnsweredInOrderWhenItEnds) {
  auto c = connect(2);
  SocketClient& a = *c[0];
  SocketClient& b = *c[1];
  engine->StartFiring();
  ASSERT_TRUE(a.Send("has\ncreate 600\nhas\n"));
  ASSERT_TRUE(PumpUntil([&] { return engine->Parked() == 1; }));
  ASSERT_TRUE(b.SendLine("has"));
  ASSERT_TRUE(PumpUntil([&] { return engine->Parked() == 2; }));
  PumpPending();
  EXPECT_EQ(engine->Parked(), 2u) << "a's later lines wait behind its first";
  EXPECT_EQ(a.ReadLine(std::chrono::milliseconds(50)), std::nullopt);

  engine->EndFiring();
  EXPECT_EQ(readLines(a, 4), (std::vector<std::string>{kHasFalse, kOK, kConfigured, kHasTrue}));
  EXPECT_EQ(readLines(b, 2), (std::vector<std::string>{kConfigured, kHasTrue}));
  EXPECT_EQ(a.Request("has"), kHasTrue);
}

TEST_F(ServerTest, CloseClosesClientsAndNothingRunsAfterIt) {
  auto c = connect(2);
  // Something for every source: a line on the way in, a request parked in
  // the engine, and below a connection waiting to be accepted.
  engine->StartFiring();
  ASSERT_TRUE(c[0]->SendLine("create 600"));
  ASSERT_TRUE(PumpUntil([&] { return engine->Parked() == 1; }));
  ASSERT_TRUE(c[1]->Send("has\n"));

  EXPECT_FALSE(controller->Close());
  for (auto& client : c) EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(controller->ClientCount(), 0u);
  EXPECT_EQ(logs.RecordsWith("Socket controller closed"), std::vector<std::string>{"INFO Socket controller closed"});

  // Twice: no error, no second line.
  EXPECT_FALSE(controller->Close());
  EXPECT_EQ(logs.RecordsWith("Socket controller closed").size(), 1u);

  // Nothing of it runs any more: a newcomer is not accepted, the parked
  // create finds its client gone, and events reach nobody.
  auto late = dial();
  ASSERT_NE(late, nullptr);
  ASSERT_TRUE(late->SendLine("has"));
  engine->EndFiring();
  EXPECT_FALSE(engine->HasTimer());
  engine->EmitConfigured();
  EXPECT_EQ(late->ReadLine(std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_FALSE(late->Ended()) << "nobody accepts any more: it waits in the listener's queue";
  // Whatever of it were still on the loop would now touch freed memory.
  controller.reset();
  EXPECT_EQ(late->ReadLine(std::chrono::milliseconds(50)), std::nullopt);
  // Once the listener goes, the newcomer's connection ends unanswered.
  EXPECT_FALSE(listener->Close());
  EXPECT_TRUE(late->WaitClosed());
  EXPECT_EQ(SocketClient::Connect(path), nullptr);
  EXPECT_TRUE(logs.RecordsWith("Timer created").empty());
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(ServerTest, DroppedWithoutCloseLeavesNothingBehind) {
  auto c = connect(1);
  ASSERT_EQ(c[0]->Request("create 600"), kOK);
  controller.reset();
  engine->EmitConfigured();
  EXPECT_TRUE(c[0]->WaitClosed());
}

// Whatever the order in which clients leave, each one's record goes with it
// (a client moved into a leaver's place in the list must still be found when
// it leaves in turn), and an event reaches exactly the clients still there.
TEST_F(ServerTest, ClientRecordsGoWithTheirClients) {
  std::vector<size_t> order(4);
  std::iota(order.begin(), order.end(), 0);
  do {
    std::string name;
    for (size_t k : order) name += std::to_string(k);
    SCOPED_TRACE("closed in the order " + name);
    auto c = connect(order.size());
    size_t live = order.size();
    for (size_t k : order) {
      c[k].reset();
      --live;
      ASSERT_TRUE(PumpUntil([&] { return controller->ClientCount() == live; }));
      EXPECT_EQ(controller->ClientRecords(), live);
      engine->EmitConfigured();
      for (auto& client : c) {
        if (client) {
          EXPECT_EQ(client->ReadLine(), kConfigured);
        }
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

// A client that pipelines many lines and reads its answers, at full speed or
// only after a pause (shorter than the drain limit): every answer arrives, in
// order, while the server reads its lines no faster than it reads the
// answers. 50,000 lines are some 5 MB of answers, far more than the socket
// and the mark hold.
TEST_F(ServerTest, PipelinedLinesAreAllAnsweredInOrder) {
  struct Case {
    size_t lines;
    std::chrono::milliseconds late;
  };
  for (const Case& k : {Case{200'000, std::chrono::milliseconds(0)}, Case{50'000, std::chrono::milliseconds(2000)}}) {
    SCOPED_TRACE(std::to_string(k.lines) + " lines, read " + std::to_string(k.late.count()) + " ms late");
    // get and has in an irregular mix, so that answers out of order show.
    std::string burst;
    std::vector<bool> isGet;
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < k.lines; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      isGet.push_back((x & 3) != 0);
      burst += isGet.back() ? "get\n" : "has\n";
    }
    auto c = connect(1);
    BlockingWriter writer(c[0]->Fd(), burst);
    if (k.late.count() > 0) {
      size_t most = 0;
      auto until = std::chrono::steady_clock::now() + k.late;
      PumpUntil(
          [&] {
            most = std::max(most, controller->QueuedBytes());
            return std::chrono::steady_clock::now() >= until;
          },
          k.late + kDefaultWait);
      int unread = 0;
      ASSERT_EQ(::ioctl(c[0]->Fd(), SIOCOUTQ, &unread), 0);
      EXPECT_GT(unread, 0) << "the server stopped reading the lines it could not answer";
      EXPECT_GT(most, options.highWaterBytes);
      EXPECT_LE(most, options.highWaterBytes + 1024) << "the queue stays at the mark";
    }
    size_t got = 0;
    while (got < k.lines) {
      std::optional<std::string> line = c[0]->ReadLine();
      if (!line) break;
      ASSERT_EQ(*line, isGet[got] ? kGetNone : kHasFalse) << "answer " << got;
      ++got;
    }
    EXPECT_EQ(got, k.lines);
    EXPECT_EQ(c[0]->ReadLine(), std::nullopt);
    EXPECT_TRUE(c[0]->Ended()) << "closed once its last answer was out";
  }
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

// A client that reads slowly but steadily while its queue never empties for
// much longer than the drain limit: it takes bytes, so it is draining, and it
// gets every answer.
TEST_F(ServerTest, SlowButSteadyReaderIsNotDropped) {
  options.drainTimeout = std::chrono::milliseconds(300);
  TearDown();
  SetUp();
  constexpr size_t kLines = 22'000;  // about 600 KB of answers
  auto c = connect(1);
  std::string burst;
  for (size_t i = 0; i < kLines; ++i) burst += "has\n";
  ASSERT_TRUE(c[0]->Send(burst));
  c[0]->ShutdownWrite();
  // 4 KiB at a time, with the loop running for 10 ms in between.
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c[0]->Fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    pumpFor(std::chrono::milliseconds(10));
  }
  std::string want;
  for (size_t i = 0; i < kLines; ++i) want += kHasFalse + "\n";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(ServerTest, ServeNeedsAListener) {
  auto ctl = newServer(std::make_shared<FakeTimer>(FixedNow));
  base::Error err = ctl->Serve(nullptr);
  EXPECT_EQ(err.Message(), "you must pass socket listener as one of the arguments");
  EXPECT_FALSE(ctl->Close());
}

// Accepting runs out of descriptors: one warning for the episode, the
// pending connections are taken once descriptors are free again, and a
// later episode warns again.
TEST_F(ServerTest, AcceptRetriesAfterRunningOutOfDescriptors) {
  options.acceptRetry = std::chrono::milliseconds(10);
  TearDown();
  SetUp();
  auto served = connect(1);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);

  const std::string warning = "WARN Failed accepting socket connection error=\"accept: too many open files\"";
  for (int episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE("episode " + std::to_string(episode));
    // The clients' own descriptors first; then no number is free below the
    // limit, so the server's accept fails.
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) fds.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int lowest = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path.copy(sa.sun_path, sizeof sa.sun_path - 1);
    for (int fd : fds) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    bool warned = PumpUntil([&] { return logs.RecordsWith("Failed accepting").size() == size_t(episode); });
    uint64_t retriesBefore = controller->AcceptRetries();
    // Several retries within the episode, still one warning.
    bool retried = PumpUntil([&] { return controller->AcceptRetries() >= retriesBefore + 3; });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(warned);
    ASSERT_TRUE(retried);
    EXPECT_EQ(controller->ClientCount(), 1u);
    EXPECT_TRUE(PumpUntil([&] { return controller->ClientCount() == 4; }));
    for (int fd : fds) {
      SocketClient client(fd);
      client.PumpLoop();
      EXPECT_EQ(client.Request("has"), kHasFalse);
    }
    EXPECT_TRUE(PumpUntil([&] { return controller->ClientCount() == 1; }));
    EXPECT_EQ(served[0]->Request("has"), kHasFalse);
    EXPECT_EQ(logs.RecordsWith("Failed accepting"), std::vector<std::string>(size_t(episode), warning));
  }
}

// Forks a child that connects count times as uid 65534 and expects each
// connection closed without an answer; the parent serves meanwhile.
void connectAsNobody(const std::string& path, int count) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here: the parent's threads do not exist here.
    ::alarm(60);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fds[16];
    for (int i = 0; i < count; ++i) {
      fds[i] = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fds[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(11);
      (void)::send(fds[i], "has\n", 4, MSG_NOSIGNAL);
    }
    for (int i = 0; i < count; ++i) {
      char buf[64];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      // Closed without an answer: the end, or a reset for the unread line.
      if (!(n == 0 || (n < 0 && errno == ECONNRESET))) ::_exit(12);
    }
    ::_exit(0);
  }
  int status = -1;
  EXPECT_TRUE(PumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class OtherUserTest : public ServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    options.rejectLogInterval = std::chrono::milliseconds(200);
    ServerTest::SetUp();
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  }
};

TEST_F(OtherUserTest, ClientOfAnotherUserIsRefused) {
  ASSERT_NO_FATAL_FAILURE(connectAsNobody(path, 1));
  EXPECT_EQ(logs.RecordsWith("Rejected socket connection"),
            std::vector<std::string>{"WARN Rejected socket connection uid=65534"});
  EXPECT_EQ(controller->ClientCount(), 0u);
  // The own user (root here) is still served.
  auto c = connect(1);
  EXPECT_EQ(c[0]->Request("has"), kHasFalse);
}

TEST_F(OtherUserTest, RejectionsAreLoggedAtMostOncePerInterval) {
  ASSERT_NO_FATAL_FAILURE(connectAsNobody(path, 5));
  // The first at once; the four after it within the interval are counted on
  // one line when it ends.
  EXPECT_TRUE(PumpUntil([&] { return logs.RecordsWith("Rejected socket connection").size() == 2; }));
  EXPECT_EQ(logs.RecordsWith("Rejected socket connection"),
            (std::vector<std::string>{"WARN Rejected socket connection uid=65534",
                                      "WARN Rejected socket connection uid=65534 suppressed=4"}));
  EXPECT_EQ(controller->ClientCount(), 0u);
}

// Clients that do not read, with short limits: they are dropped with one
// line each, and the others get every event meanwhile.
class StalledClientTest : public ServerTest {
 protected:
  StalledClientTest() {
    options.drainTimeout = std::chrono::minutes(10);
    options.highWaterBytes = size_t{16} << 10;
    options.maxQueuedBytes = 64 * 1024;
  }

  // Emits events until the first client's output queues, checking after
  // each batch that the other clients got every one of them.
  void fillUntilQueued(std::vector<std::unique_ptr<SocketClient>>& c, size_t wantBacklogged) {
    constexpr int kBatch = 200;
    for (int round = 0; round < 1000 && controller->BackloggedClients() < wantBacklogged; ++round) {
      for (int i = 0; i < kBatch; ++i) engine->EmitConfigured();
      emitted += kBatch;
      for (size_t k = 1; k < c.size(); ++k) {
        ASSERT_EQ(readLines(*c[k], kBatch), std::vector<std::string>(kBatch, kConfigured))
            << "round " << round << " client " << k;
      }
    }
    ASSERT_EQ(controller->BackloggedClients(), wantBacklogged) << "the socket buffer never filled";
  }

  size_t emitted = 0;  // events fillUntilQueued emitted
};

TEST_F(StalledClientTest, NonReadingClientIsDroppedAtTheQueueLimitAndDelaysNobody) {
  auto c = connect(3);
  ASSERT_NO_FATAL_FAILURE(fillUntilQueued(c, 1));
  // Its queue is full now and holds events the others already have; they go
  // on getting events without waiting for it, until it passes the limit.
  size_t emitted = 0;
  while (controller->ClientCount() == 3 && emitted < 100'000) {
    engine->EmitConfigured();
    ++emitted;
  }
  EXPECT_EQ(controller->ClientCount(), 2u);
  EXPECT_LE(emitted * (kConfigured.size() + 1), options.maxQueuedBytes + kConfigured.size() + 1);
  for (size_t k = 1; k < 3; ++k) EXPECT_EQ(readLines(*c[k], emitted), std::vector<std::string>(emitted, kConfigured));
  EXPECT_EQ(logs.RecordsWith("WARN"),
            std::vector<std::string>{
                "WARN Failed writing socket event event=TimerConfigured error=\"write: i/o timeout\""});
  EXPECT_TRUE(c[0]->WaitClosed());
  // The others go on as before, and nothing more is said about the dropped one.
  engine->EmitConfigured();
  EXPECT_EQ(c[1]->ReadLine(), kConfigured);
  EXPECT_EQ(c[2]->ReadLine(), kConfigured);
  EXPECT_EQ(c[2]->Request("has"), kHasFalse);
  EXPECT_EQ(logs.RecordsWith("WARN").size(), 1u);
}

TEST_F(StalledClientTest, QueueThatDoesNotDrainInTimeDropsTheClientOnce) {
  options.drainTimeout = std::chrono::milliseconds(200);
  options.maxQueuedBytes = size_t{1} << 20;
  TearDown();
  SetUp();
  auto c = connect(3);
  ASSERT_NO_FATAL_FAILURE(fillUntilQueued(c, 1));
  for (int i = 0; i < 1000; ++i) engine->EmitConfigured();
  for (size_t k = 1; k < 3; ++k) EXPECT_EQ(readLines(*c[k], 1000), std::vector<std::string>(1000, kConfigured));
  EXPECT_TRUE(PumpUntil([&] { return controller->ClientCount() == 2; }));
  EXPECT_EQ(logs.RecordsWith("WARN"),
            std::vector<std::string>{
                "WARN Failed writing socket event event=TimerConfigured error=\"write: i/o timeout\""});
  EXPECT_TRUE(c[0]->WaitClosed());
  EXPECT_EQ(c[1]->Request("has"), kHasFalse);
}

// A client whose queue of events is larger than its socket reads once, so
// part of the queue goes out, and then stops: it is dropped once it has read
// nothing for the limit.
TEST_F(StalledClientTest, ClientThatStopsReadingItsEventsIsDroppedAfterTheDrainLimit) {
  options.drainTimeout = std::chrono::milliseconds(200);
  options.maxQueuedBytes = size_t{1} << 20;
  TearDown();
  SetUp();
  auto c = connect(1);
  ASSERT_NO_FATAL_FAILURE(fillUntilQueued(c, 1));
  for (int i = 0; i < 20'000; ++i) engine->EmitConfigured();  // some 560 KB more
  const size_t before = controller->QueuedBytes();
  ASSERT_FALSE(readWaiting(c[0]->Fd()).empty());
  ASSERT_TRUE(PumpUntil([&] { return controller->QueuedBytes() < before; }));
  ASSERT_EQ(controller->BackloggedClients(), 1u) << "the rest waits";
  ASSERT_TRUE(PumpUntil([&] { return controller->ClientCount() == 0; }));
  EXPECT_EQ(
      logs.RecordsWith("WARN"),
      std::vector<std::string>{"WARN Failed writing socket event event=TimerConfigured error=\"write: i/o timeout\""});
}

TEST_F(StalledClientTest, SlowReaderGetsEverythingInOrder) {
  options.maxQueuedBytes = size_t{1} << 20;
  TearDown();
  SetUp();
  auto c = connect(1);
  ASSERT_NO_FATAL_FAILURE(fillUntilQueued(c, 1));
  ASSERT_TRUE(c[0]->SendLine("create 600"));
  ASSERT_TRUE(PumpUntil([&] { return engine->HasTimer(); }));
  engine->Fire();
  // It reads at last: every event queued, then its answer and what followed.
  std::vector<std::string> lines;
  while (lines.empty() || lines.back() != kRemoved) {
    std::optional<std::string> line = c[0]->ReadLine();
    ASSERT_TRUE(line);
    lines.push_back(*line);
  }
  ASSERT_GE(lines.size(), 6u);
  std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{kConfigured, kOK, kConfigured, kFired, kRemoved}));
  for (size_t i = 0; i + 4 < lines.size(); ++i) ASSERT_EQ(lines[i], kConfigured) << i;
  EXPECT_TRUE(PumpUntil([&] { return controller->BackloggedClients() == 0; }));
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

// A client that sends a burst of commands and does not read: its lines wait
// while its queue is over the mark, so the queue stays there and nothing is
// dropped for its size, and the loop goes quiet (nothing more is read from it,
// although more waits in its socket); an event meanwhile still reaches it, in
// its place, and every other client at once.
TEST_F(StalledClientTest, ClientThatDoesNotReadItsAnswersIsHeldAtTheMark) {
  auto c = connect(2);
  SocketClient& flooder = *c[0];
  constexpr size_t kLines = 20'000;  // more than one read of 64 KiB; some 2.6 MB of answers
  std::string burst;
  for (size_t i = 0; i < kLines; ++i) burst += "get\n";
  ASSERT_TRUE(flooder.Send(burst));
  ASSERT_TRUE(PumpUntil([&] { return controller->QueuedBytes() > options.highWaterBytes; }));
  bool idle = false;
  for (int i = 0; i < 10'000 && !idle; ++i) idle = !g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(idle) << "the loop keeps being woken for the held client";
  EXPECT_LE(controller->QueuedBytes(), options.highWaterBytes + 1024);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c[1]->Request("has"), kHasFalse) << i;
  engine->EmitConfigured();
  EXPECT_EQ(c[1]->ReadLine(), kConfigured);
  EXPECT_EQ(controller->ClientCount(), 2u);
  EXPECT_LE(controller->QueuedBytes(), options.highWaterBytes + 1024);

  // It reads at last: every answer, the event among them, and nothing lost.
  size_t answers = 0, events = 0;
  while (answers < kLines) {
    std::optional<std::string> line = flooder.ReadLine();
    ASSERT_TRUE(line) << "after " << answers << " answers";
    if (*line == kConfigured) {
      ++events;
    } else {
      ASSERT_EQ(*line, kGetNone) << answers;
      ++answers;
    }
  }
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(flooder.Request("has"), kHasFalse);
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

// The same client, with a short drain limit: dropped with one line once it
// has read nothing for the limit, whether it never read or stopped after a
// while; the others are served meanwhile.
TEST_F(StalledClientTest, ClientThatStopsReadingItsAnswersIsDroppedAfterTheDrainLimit) {
  options.drainTimeout = std::chrono::milliseconds(200);
  TearDown();
  SetUp();
  std::string burst;
  for (int i = 0; i < 16'384; ++i) burst += "get\n";
  for (bool readsFirst : {false, true}) {
    SCOPED_TRACE(readsFirst ? "reads a while, then stops" : "never reads");
    logs.Clear();
    auto c = connect(2);
    ASSERT_TRUE(c[0]->Send(burst));
    EXPECT_EQ(c[1]->Request("has"), kHasFalse);
    if (readsFirst) {
      // All there is, five times, as the server refills its socket.
      for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(PumpUntil([&] {
          pollfd p{c[0]->Fd(), POLLIN, 0};
          return ::poll(&p, 1, 0) > 0;
        }));
        EXPECT_FALSE(readWaiting(c[0]->Fd()).empty());
      }
    }
    ASSERT_TRUE(PumpUntil([&] { return controller->ClientCount() == 1; }));
    EXPECT_EQ(logs.RecordsWith("WARN"),
              std::vector<std::string>{"WARN Failed writing socket response error=\"write: i/o timeout\""});
    EXPECT_TRUE(c[0]->WaitClosed());
    EXPECT_EQ(c[1]->Request("has"), kHasFalse);
    c.clear();
    ASSERT_TRUE(PumpUntil([&] { return controller->ClientCount() == 0; }));
  }
}

// An answer that alone would take the queue past the cap (here, one
// unknown command of 64 KiB of control bytes, whose answer quotes it at some
// 320 KB, to a client that does not read): the client is dropped at once.
TEST_F(StalledClientTest, AnswerThatWouldPassTheCapDropsTheClientAtOnce) {
  auto c = connect(2);
  ASSERT_TRUE(c[0]->SendLine(std::string(65'535, '\x01')));
  ASSERT_TRUE(PumpUntil([&] { return controller->ClientCount() == 1; }));
  EXPECT_EQ(logs.RecordsWith("WARN Failed"),
            std::vector<std::string>{"WARN Failed writing socket response error=\"write: i/o timeout\""});
  EXPECT_EQ(c[1]->Request("has"), kHasFalse);
}

// Close gives what waits in a queue one last try: a client that has made room
// by reading (the loop not running meanwhile) gets every line, then the end.
TEST_F(StalledClientTest, CloseWritesWhatWaitsOnceMore) {
  auto c = connect(1);
  ASSERT_NO_FATAL_FAILURE(fillUntilQueued(c, 1));
  for (int i = 0; i < 100; ++i) engine->EmitConfigured();
  emitted += 100;
  std::string got = readWaiting(c[0]->Fd());
  ASSERT_EQ(controller->BackloggedClients(), 1u);
  EXPECT_FALSE(controller->Close());
  c[0]->PumpLoop(false);
  while (auto line = c[0]->ReadLine()) got += *line + "\n";
  EXPECT_TRUE(c[0]->Ended());
  std::string want;
  for (size_t i = 0; i < emitted; ++i) want += kConfigured + "\n";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A client that has ended its input gets the answers to its lines and the
// event its last line caused, then the end; an event that arises after its
// last answer, while its answers still wait in its queue, is not sent to it.
TEST_F(StalledClientTest, EventsStopOnceAClientHasEndedItsInput) {
  // All of its lines are answered although it does not read yet.
  options.highWaterBytes = size_t{1} << 20;
  options.maxQueuedBytes = size_t{4} << 20;
  TearDown();
  SetUp();
  auto c = connect(2);
  SocketClient& quitter = *c[0];
  SocketClient& other = *c[1];
  constexpr size_t kLines = 15'000;  // some 400 KB of answers: more than its socket takes
  std::string burst;
  for (size_t i = 0; i < kLines; ++i) burst += "has\n";
  burst += "create 600\n";
  ASSERT_TRUE(quitter.Send(burst));
  quitter.ShutdownWrite();
  ASSERT_TRUE(PumpUntil([&] { return engine->HasTimer(); }));
  PumpPending();  // the end of its input, read
  EXPECT_EQ(other.ReadLine(), kConfigured);
  ASSERT_EQ(controller->BackloggedClients(), 1u) << "its answers wait in its queue";
  ASSERT_EQ(other.Request("cancel"), kOK);
  EXPECT_EQ(other.ReadLine(), kRemoved);

  std::vector<std::string> lines;
  while (auto line = quitter.ReadLine()) lines.push_back(*line);
  EXPECT_TRUE(quitter.Ended());
  std::vector<std::string> want(kLines, kHasFalse);
  want.push_back(kOK);
  want.push_back(kConfigured);
  EXPECT_EQ(lines.size(), want.size());
  EXPECT_TRUE(lines == want);
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace hushmere::testing
