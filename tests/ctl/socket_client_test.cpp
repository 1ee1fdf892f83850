// The socket client against a scripted server: framing, answers, refusals,
// broken exchanges, events, the time limit, and the check of who serves the
// socket. The client runs on a loop of the test's own and makes no thread.
#include "ctl/socket_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "support/loop.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "wire/names.h"

namespace hushmere::ctl {
namespace {

using namespace std::chrono_literals;
using Kind = Failure::Kind;
using testing::TempDir;

int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void drainUntilClosed(int fd) {
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// The threads of this process now.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Accepts one connection, reads one command line, runs onReceived (on the
// server's thread, while the client waits for its answer), writes the
// scripted reply; then closes at once, or waits for the client to hang up.
class ScriptedServer {
 public:
  ScriptedServer(const std::string& path, const std::string& reply, bool closeAfterReply,
                 const std::function<void()>& onReceived = nullptr)
      : fd_(listenAt(path)) {
    ::listen(fd_, 4);
    thread_ = std::thread([this, reply, closeAfterReply, onReceived] {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      {
        std::string line = readLine(conn);
        std::lock_guard lock(mu_);
        received_ = line;
      }
      if (onReceived) onReceived();
      if (!reply.empty()) (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!closeAfterReply) drainUntilClosed(conn);
      ::close(conn);
    });
  }
  ~ScriptedServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  int fd_;
  std::mutex mu_;
  std::string received_;  // guarded by mu_
  std::thread thread_;
};

// Records what a watch hands over.
struct RecordingSink : WatchSink {
  std::vector<Event> events;
  int readyAfter = -1;  // events seen before OnReady
  void OnReady() override { readyAfter = static_cast<int>(events.size()); }
  void OnEvent(const Event& e) override { events.push_back(e); }
};

class SocketClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return NewSocketClient(*loop_, path_, timeout);
  }
  std::unique_ptr<Client> client(const std::string& path) { return NewSocketClient(*loop_, path); }

  testing::TestLoop loop_;
  TempDir dir_;
  std::string path_ = dir_.File("d.sock");
};

TEST_F(SocketClientTest, SendsEachRequestAsOneLine) {
  const struct {
    const char* name;
    std::function<Failure(Client&)> op;
    const char* line;
  } cases[] = {
      {"create", [](Client& c) { return c.CreateTimer(600, true, 120); }, "create 600 true 120"},
      {"create without wait", [](Client& c) { return c.CreateTimer(5, false, 0); }, "create 5 false 0"},
      {"cancel", [](Client& c) { return c.CancelTimer(); }, "cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    ScriptedServer server(path_, "{\"ok\":true}\n", true);
    Failure f = c.op(*client());
    EXPECT_FALSE(f) << f.message;
    EXPECT_EQ(server.Received(), c.line);
  }
}

TEST_F(SocketClientTest, GetSkipsEventLinesAndReadsTheRecord) {
  ScriptedServer server(path_,
                        "{\"event\":\"TimerConfigured\"}\n"
                        "{\"ok\":true,\"result\":{\"exists\":true,\"fireAtUnix\":1700000600,\"createdAtUnix\":"
                        "1700000000,\"waitForTrackFinish\":true,\"maxWaitSeconds\":120}}\r\n",
                        false);
  auto [timer, f] = client()->GetTimer();
  ASSERT_FALSE(f) << f.message;
  EXPECT_EQ(server.Received(), "get");
  EXPECT_EQ(timer, (dto::DBusTimerConfig{true, 1700000600, 1700000000, true, 120}));
}

TEST_F(SocketClientTest, AnswersThatAreNotSuccess) {
  const struct {
    const char* name;
    std::string reply;
    bool closeAfter;
    Kind kind;
    std::string errorName;
    std::string message;  // for kRefused exact, else a part of it
  } cases[] = {
      {"refused by name", "{\"ok\":false,\"error\":{\"name\":\"quorvel.Dozewick.Error.TimerNotFound\"}}\n", true,
       Kind::kRefused, wire::kErrTimerNotFoundName, ""},
      {"internal with message",
       "{\"ok\":false,\"error\":{\"name\":\"quorvel.Dozewick.Error.Internal\",\"message\":\"disk on fire\"}}\n", true,
       Kind::kRefused, wire::kErrInternalName, "disk on fire"},
      {"not json", "hello\n", true, Kind::kBroken, "", "not a JSON object"},
      {"ok not boolean", "{\"ok\":1}\n", true, Kind::kBroken, "", "malformed answer"},
      {"refusal without a name", "{\"ok\":false}\n", true, Kind::kBroken, "", "without naming an error"},
      {"hangs up", "", true, Kind::kBroken, "", "closed the connection without answering"},
      {"hangs up after an event", "{\"event\":\"TimerFired\"}\n", true, Kind::kBroken, "",
       "closed the connection without answering"},
      {"get without a result", "{\"ok\":true}\n", true, Kind::kBroken, "", "without a result"},
      {"malformed record", "{\"ok\":true,\"result\":{\"exists\":1}}\n", true, Kind::kBroken, "",
       "invalid timer record"},
      {"over-long line", std::string(70000, 'x'), false, Kind::kBroken, "", "too long"},
      {"silent", "", false, Kind::kBroken, "", "no answer from the daemon at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    ScriptedServer server(path_, c.reply, c.closeAfter);
    auto [timer, f] = client(300ms)->GetTimer();
    EXPECT_EQ(f.kind, c.kind) << f.message;
    EXPECT_EQ(f.name, c.errorName);
    if (c.kind == Kind::kRefused) {
      EXPECT_EQ(f.message, c.message);
    } else {
      EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
      EXPECT_NE(f.message.find(path_), std::string::npos) << "names the socket: " << f.message;
    }
  }
}

// An answer that never comes ends at the client's own time limit, with no
// thread to watch it: while the client waits, the process has the threads
// it had before (the test's and the server's).
TEST_F(SocketClientTest, SilentDaemonMeetsTheTimeLimitWithoutAThread) {
  std::atomic<int> during{-1};
  ScriptedServer server(path_, "", false, [&] { during = threadCount(); });
  const int before = threadCount();
  auto [timer, f] = client(500ms)->GetTimer();
  EXPECT_EQ(f.kind, Kind::kBroken);
  EXPECT_EQ(f.message, "no answer from the daemon at " + path_ + " within 1 s");
  ASSERT_TRUE(testing::WaitFor([&] { return during >= 0; }));
  EXPECT_EQ(during, before);
}

// A line, its line feed included, fits in kMaxLineBytes or is no answer,
// however the bytes arrive.
TEST_F(SocketClientTest, AnswerLinesHaveTheSocketsLimit) {
  const std::string record =
      R"({"ok":true,"result":{"exists":true,"fireAtUnix":10,"createdAtUnix":5,"waitForTrackFinish":false,)"
      R"("maxWaitSeconds":0})";
  // The record padded with blanks to total bytes, its line feed included.
  auto line = [&](size_t total) { return record + std::string(total - record.size() - 2, ' ') + "}\n"; };
  const struct {
    const char* name;
    size_t bytes;
    bool fits;
  } cases[] = {
      {"fills the limit", wire::kMaxLineBytes, true},
      {"a byte over", wire::kMaxLineBytes + 1, false},
      {"far over", 3 * wire::kMaxLineBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    ScriptedServer server(path_, line(c.bytes), false);
    auto [timer, f] = client()->GetTimer();
    if (c.fits) {
      EXPECT_FALSE(f) << f.message;
      EXPECT_EQ(timer.FireAtUnix, 10);
    } else {
      EXPECT_EQ(f.kind, Kind::kBroken);
      EXPECT_EQ(f.message, "the daemon at " + path_ + " sent a line that is too long");
    }
  }
}

TEST_F(SocketClientTest, NobodyThere) {
  // Nothing at the path.
  Failure f = client()->CancelTimer();
  EXPECT_EQ(f.kind, Kind::kUnreachable);
  EXPECT_EQ(f.message, "no socket at " + path_);

  // A socket file left behind: bound, never listening.
  int stale = listenAt(path_);
  ASSERT_GE(stale, 0);
  f = client()->CancelTimer();
  EXPECT_EQ(f.kind, Kind::kUnreachable);
  EXPECT_EQ(f.message, "nothing is listening on " + path_);
  ::close(stale);

  f = client(std::string())->CancelTimer();
  EXPECT_EQ(f.kind, Kind::kUnreachable);
  EXPECT_EQ(f.message, "the socket path is empty");

  // Too long for a socket address.
  std::string longPath = "/" + std::string(120, 'a');
  f = client(longPath)->CancelTimer();
  EXPECT_EQ(f.kind, Kind::kUnreachable);
  EXPECT_EQ(f.message.rfind("cannot connect to " + longPath + ": ", 0), 0u) << f.message;
  EXPECT_NE(f.message.find("bytes long"), std::string::npos) << f.message;
}

TEST_F(SocketClientTest, AbstractAddress) {
  std::string name = "@hushmerectl-test-" + std::to_string(::getpid());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  ASSERT_EQ(::listen(fd, 1), 0);
  std::thread server([fd] {
    int conn = ::accept(fd, nullptr, nullptr);
    readLine(conn);
    const char reply[] = "{\"ok\":true}\n";
    (void)!::write(conn, reply, sizeof reply - 1);
    ::close(conn);
  });
  Failure f = client(name)->CancelTimer();
  server.join();
  ::close(fd);
  EXPECT_FALSE(f) << f.message;
}

TEST_F(SocketClientTest, WatchPassesEventLinesUnchangedAndEndsWhenTheDaemonLeaves) {
  // An event may come before the answer to "has" that makes the watch ready.
  const std::string events =
      "{\"event\":\"TimerConfigured\"}\n{\"ok\":true,\"result\":true}\n{\"event\":\"TimerFired\"}\n"
      "{\"ok\":true}\n{\"event\":\"TimerRemoved\"}\n";
  ScriptedServer server(path_, events, true);
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  RecordingSink sink;
  Failure f = client()->Watch(stop[0], sink);
  const std::vector<Event>& seen = sink.events;
  int readyAfter = sink.readyAfter;
  EXPECT_EQ(server.Received(), "has");
  EXPECT_EQ(readyAfter, 1);
  EXPECT_EQ(f.kind, Kind::kBroken);
  EXPECT_EQ(f.message, "the daemon at " + path_ + " closed the connection");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "TimerConfigured");
  EXPECT_EQ(seen[0].line, "{\"event\":\"TimerConfigured\"}");
  EXPECT_EQ(seen[1].name, "TimerFired");
  EXPECT_EQ(seen[2].name, "TimerRemoved");
  ::close(stop[0]);
  ::close(stop[1]);
}

TEST_F(SocketClientTest, WatchEndsCleanlyOnStop) {
  ScriptedServer server(path_, "", false);
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  RecordingSink sink;
  Failure f = client()->Watch(stop[0], sink);
  EXPECT_FALSE(f) << f.message;
  ::close(stop[0]);
  ::close(stop[1]);
}

// Ctrl-C (the stop descriptor) and the reader of the output going away end
// a watch as a success, also while nothing happens; the watch reads the
// daemon's events with no thread of its own.
TEST_F(SocketClientTest, WatchEndsOnStopOrHangupWhileIdleWithoutAThread) {
  for (bool hangup : {false, true}) {
    SCOPED_TRACE(hangup ? "hang-up" : "stop");
    std::filesystem::remove(path_);
    ScriptedServer server(path_, "{\"ok\":true,\"result\":false}\n", false);
    int stop[2], out[2];
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::pipe(out), 0);
    struct Sink : RecordingSink {
      std::function<void()> ready;
      int fd = -1;
      void OnReady() override {
        RecordingSink::OnReady();
        ready();
      }
      int HangupFd() override { return fd; }
    } sink;
    sink.fd = out[1];
    const int before = threadCount();
    int during = -1;
    sink.ready = [&] {
      during = threadCount();
      if (hangup) {
        ::close(out[0]);
        out[0] = -1;
      } else {
        ASSERT_EQ(::write(stop[1], "x", 1), 1);
      }
    };
    Failure f = client()->Watch(stop[0], sink);
    EXPECT_FALSE(f) << f.message;
    EXPECT_EQ(sink.readyAfter, 0);
    EXPECT_EQ(during, before);
    for (int fd : {stop[0], stop[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

TEST_F(SocketClientTest, WatchEndsOnALineTooLong) {
  ScriptedServer server(
      path_, "{\"ok\":true,\"result\":false}\n{\"event\":\"TimerFired\"}\n" + std::string(wire::kMaxLineBytes, 'x'),
      false);
  RecordingSink sink;
  Failure f = client()->Watch(-1, sink);
  EXPECT_EQ(f.kind, Kind::kBroken);
  EXPECT_EQ(f.message, "the daemon at " + path_ + " sent a line that is too long");
  EXPECT_EQ(sink.readyAfter, 0);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].name, "TimerFired");
}

// The watch wakes its sink when asked, between events, and ends once the sink
// is done.
TEST_F(SocketClientTest, WatchWakesTheSinkWhenAsked) {
  ScriptedServer server(path_, "{\"ok\":true,\"result\":false}\n", false);
  struct Waker : RecordingSink {
    int wakes = 0;
    std::optional<std::chrono::milliseconds> NextWake() override {
      return wakes < 3 ? std::optional(5ms) : std::nullopt;
    }
    void OnWake() override { ++wakes; }
    bool Done() override { return wakes == 3; }
  } sink;
  Failure f = client()->Watch(-1, sink);
  EXPECT_FALSE(f) << f.message;
  EXPECT_EQ(sink.wakes, 3);
  EXPECT_EQ(sink.readyAfter, 0);
}

TEST(PeerCredentials, TrustedPeers) {
  EXPECT_TRUE(TrustedPeer(1000, 1000));
  EXPECT_TRUE(TrustedPeer(0, 1000));  // root may serve anyone
  EXPECT_FALSE(TrustedPeer(1001, 1000));
  EXPECT_FALSE(TrustedPeer(65534, 0));  // root trusts only itself
  EXPECT_TRUE(TrustedPeer(0, 0));
}

// A server that runs as another user never receives a byte.
TEST_F(SocketClientTest, RefusesAServerOfAnotherUserBeforeSending) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  int fd = listenAt(path_);
  ASSERT_GE(fd, 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The listener's credentials are taken at listen(): drop to nobody first.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    if (::listen(fd, 1) != 0) _exit(4);
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) _exit(5);
    char buf[64];
    ssize_t n = ::read(conn, buf, sizeof buf);  // ends when the client hangs up
    _exit(n == 0 ? 0 : 1);
  }
  ::close(fd);
  // The child may not have reached listen() yet: a refused connection here is
  // "nothing listening", so try until it answers.
  Failure f;
  testing::WaitFor([&] {
    f = client()->CancelTimer();
    return f.kind != Kind::kUnreachable;
  });
  EXPECT_EQ(f.kind, Kind::kUntrusted) << f.message;
  EXPECT_EQ(f.message, "the socket " + path_ + " is served by user ID 65534, not by you; refusing to talk to it");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the server received bytes (or failed to start: 3..5)";
}

}  // namespace
}  // namespace hushmere::ctl
