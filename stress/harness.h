// What the stress scenarios share: a private bus that a scenario may kill,
// readings of the daemon process from /proc, a crowd of socket clients read on
// one thread, a client that keeps events apart from answers, an unprivileged
// user for running the daemon under limits, and figures for the report.
//
// Everything here drives the built daemon from outside: its socket, the bus,
// signals and /proc. Nothing links against the daemon's own code paths.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_bus.h"
#include "support/socket_client.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace hushmere::stress {

using testing::EnvChanges;
using testing::Subprocess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The three event lines and the answers that the scenarios expect.
inline constexpr std::string_view kConfigured = R"({"event":"TimerConfigured"})";
inline constexpr std::string_view kRemoved = R"({"event":"TimerRemoved"})";
inline constexpr std::string_view kFired = R"({"event":"TimerFired"})";
inline constexpr std::string_view kOk = R"({"ok":true})";
inline constexpr std::string_view kHasNone = R"({"ok":true,"result":false})";
inline constexpr std::string_view kAlreadyExists =
    R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.TimerAlreadyExists"}})";
inline constexpr std::string_view kNotFound = R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.TimerNotFound"}})";

// Prints one measured figure as "[ FIGURE   ] name = value unit"; the runner
// collects these lines into its report. Figures are reported, never asserted.
void Figure(const std::string& name, double value, const std::string& unit);

// True when line is exactly one JSON object and nothing else.
bool IsJsonObject(const std::string& line);
// True when line is one of the three event lines.
bool IsEvent(std::string_view line);

// --- the process under test, seen through /proc ---
struct ProcReading {
  long threads = -1;
  long fds = -1;
  long rssKiB = -1;
  long peakRssKiB = -1;  // VmHWM: the highest RSS so far
};
// nullopt once the process has gone. Counting fds lists /proc/<pid>/fd, which
// costs the process under test something when it holds thousands.
std::optional<ProcReading> ReadProc(pid_t pid, bool countFds = true);

// A reading once the process's threads and fds have held still for a
// moment (work that just ended may still be winding down); nullopt when the
// process has gone.
std::optional<ProcReading> ReadSettled(pid_t pid);

// Samples a process's threads and RSS every few milliseconds on a thread of
// its own, keeping the highest values seen.
class Sampler {
 public:
  explicit Sampler(pid_t pid);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  long PeakThreads() const { return peakThreads_.load(); }
  long PeakRssKiB() const { return peakRss_.load(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peakThreads_{0};
  std::atomic<long> peakRss_{0};
  std::thread thread_;
};

// Raises this process's soft RLIMIT_NOFILE to at least want (within the hard
// limit, or beyond it when privileged); the soft limit in force afterwards.
long RaiseFdLimit(long want);

// --- the bus ---
// A dbus-daemon of the scenario's own: it listens in a directory of its own,
// lists no service directories (nothing on the host can be activated), lets
// any user connect (one scenario runs the daemon as another user), and
// writes its pid so that a scenario can kill it.
class StressBus {
 public:
  StressBus();
  const std::string& Address() const { return bus_->Address(); }
  // For the fake players of tests/support.
  const testing::PrivateBus& Bus() const { return *bus_; }
  pid_t Pid() const { return pid_; }
  // SIGKILL, and wait until the process has gone.
  void Kill();

 private:
  TempDir dir_;
  std::unique_ptr<testing::PrivateBus> bus_;
  pid_t pid_ = -1;
};

// A connection of the harness's own to a bus, for asking the bus itself.
class BusPeer {
 public:
  explicit BusPeer(const std::string& busAddress);
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;
  // The names on the bus in the order the bus lists them (ListNames); empty
  // on failure.
  std::vector<std::string> ListNames();

 private:
  GDBusConnection* conn_ = nullptr;
};

// --- the daemon ---
// The daemon's environment for a scenario: bus, socket path, the default
// directories inside dir.
EnvChanges StressEnv(const StressBus& bus, const TempDir& dir, const std::string& socketPath);

// Waits until the daemon at path answers "has"; false when it does not
// within the timeout or the daemon ended.
bool WaitServing(const Subprocess& daemon, const std::string& path,
                 std::chrono::milliseconds timeout = testing::kDefaultWait);

// The log lines of a daemon, joined, for failure messages (the tail only).
std::string LogTail(const Subprocess& daemon, size_t lines = 30);

// --- clients ---
// A client that sends commands and keeps the event lines that arrive among
// the answers apart. Every line it reads is checked to be one whole JSON
// object; Bad() counts those that are not.
class Commander {
 public:
  explicit Commander(std::unique_ptr<testing::SocketClient> client) : client_(std::move(client)) {}
  bool Connected() const { return client_ != nullptr; }
  // The answer to line (event lines before it are kept); nullopt when none
  // came before the timeout.
  std::optional<std::string> Ask(std::string_view line, std::chrono::milliseconds timeout = testing::kDefaultWait);
  // Reads event lines until count have arrived in all, or the timeout passes.
  bool WaitEvents(size_t count, std::chrono::milliseconds timeout = testing::kDefaultWait);
  const std::vector<std::string>& Events() const { return events_; }
  // Every line read, answers and events, in the order of arrival.
  const std::vector<std::string>& Stream() const { return stream_; }
  size_t Bad() const { return bad_; }
  testing::SocketClient& Client() { return *client_; }

 private:
  std::optional<std::string> next(Clock::time_point deadline);

  std::unique_ptr<testing::SocketClient> client_;
  std::vector<std::string> events_;
  std::vector<std::string> stream_;
  size_t bad_ = 0;
};

// What a client that creates and cancels the timer in a loop ("create 600",
// then "cancel") saw, as other clients may do the same at once.
struct PairResult {
  size_t creates = 0;      // creates that armed the timer
  size_t cancels = 0;      // cancels that removed it
  size_t unexpected = 0;   // answers missing, malformed or neither success nor the refusal another client causes
  std::string firstUnexpected;
  std::vector<Clock::time_point> createSent;  // when each successful create was sent
  std::vector<Clock::time_point> cancelSent;  // when each successful cancel was sent
  std::unique_ptr<Commander> client;          // still connected, for reading the events left
};

// Such a client, its loop on a thread of its own. Once its pairs are done
// the client goes on reading, so that it never holds the daemon up, until
// Finish says how many events it is to have.
class PairLoop {
 public:
  // Connects, and has the client answered once, so that it is surely among
  // the clients that events go to before Start.
  PairLoop(const std::string& path, size_t pairs);
  ~PairLoop();
  PairLoop(const PairLoop&) = delete;
  PairLoop& operator=(const PairLoop&) = delete;
  void Start();
  bool PairsDone() const { return pairsDone_.load(); }
  // The counts of the pairs; valid once PairsDone.
  const PairResult& Result() const { return result_; }
  // Waits until the client has read events events in all (at most 30 s),
  // ends the thread and gives the result.
  PairResult& Finish(size_t events);

 private:
  void run();

  size_t pairs_;
  PairResult result_;
  std::atomic<bool> pairsDone_{false};
  std::atomic<long> want_{-1};
  std::thread thread_;
};

// Many clients of the socket read together on the calling thread with epoll,
// each line kept with the moment it arrived.
class Crowd {
 public:
  struct Line {
    std::string text;
    Clock::time_point at;
  };

  Crowd();
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Connects n more clients to path; false (with the reason) at the first
  // that fails. Connected clients stay.
  bool Connect(const std::string& path, size_t n, std::string* error = nullptr);
  size_t Size() const { return members_.size(); }
  // Sends line with a line feed to member i; false when it was refused.
  bool Send(size_t i, std::string_view line);
  // Sends line to every member.
  bool SendAll(std::string_view line);
  // Reads what arrives for up to slice.
  void Pump(std::chrono::milliseconds slice);
  // Pumps until pred holds or the timeout passes; true when it held.
  bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  const std::vector<Line>& Lines(size_t i) const { return members_[i].lines; }
  // True once member i's stream ended or failed.
  bool Ended(size_t i) const { return members_[i].ended; }
  // Closes member i's connection; its lines stay.
  void Close(size_t i);
  // The number of members with at least n lines.
  size_t WithLines(size_t n) const;
  // The number of members whose stream ended.
  size_t EndedCount() const;

 private:
  struct Member {
    int fd = -1;
    std::string partial;
    std::vector<Line> lines;
    bool ended = false;
  };
  int epfd_;
  std::vector<Member> members_;
};

// --- running the daemon without privileges and under limits ---
struct User {
  uid_t uid;
  gid_t gid;
  std::string name;
};
// The user the limited scenarios run the daemon as, created with useradd when
// missing. nullopt, with the reason, when that cannot be done (not root).
std::optional<User> StressUser(std::string* why);

// Starts the daemon as user (when given) with the prlimit options given
// (e.g. "--nproc=16:16"), through setpriv and prlimit.
std::unique_ptr<Subprocess> StartLimitedDaemon(const EnvChanges& env, const std::optional<User>& user,
                                               const std::vector<std::string>& limits);

// A scenario's own bus, directory and daemon. The daemon is killed at the end
// if a scenario left it running.
class Scenario : public ::testing::Test {
 protected:
  // Starts the daemon with the scenario's environment changed by extra, and
  // waits until it serves its socket.
  void StartDaemon(const EnvChanges& extra = {});
  pid_t Pid() const { return daemon->Pid(); }

  StressBus bus;
  TempDir dir;
  const std::string path = dir.File("hushmere.sock");
  std::unique_ptr<Subprocess> daemon;
};

}  // namespace hushmere::stress
