// The benchmarks' own plumbing: clocks, child processes, a private bus, the
// built daemon as a black box, Unix-socket line clients, /proc readings and
// the report. It uses plain syscalls and GIO only, never the daemon's code, so
// the benchmarks keep working whatever the daemon's insides become.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Ns = int64_t;
inline constexpr Ns kMs = 1'000'000;
inline constexpr Ns kSec = 1'000'000'000;

Ns MonoNow();  // CLOCK_MONOTONIC, shared by every process on the machine
Ns RealNow();  // CLOCK_REALTIME

[[noreturn]] void Die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Progress on stderr, so that stdout holds the figures alone.
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// BENCH_ROUNDS (default 9): rounds per figure. BENCH_SCALE (default 1):
// multiplies the work done within one round.
int Rounds();
int Scaled(int n);
// An integer from the environment, or fallback.
long EnvLong(const char* name, long fallback);

// Raises the soft open-file limit as far as the hard one allows (children
// inherit it); gives the new soft limit.
long RaiseFileLimit(long want);

// Path of a helper program built beside the benchmarks.
std::string Tool(const std::string& name);
// The daemon under test: HUSHMERE_BIN when set, else the one built here.
std::string DaemonPath();
// The built command-line client.
std::string CtlPath();

// A fresh directory under TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Environment changes: a value sets, nullopt unsets.
using Env = std::map<std::string, std::optional<std::string>>;

// A child process. It is killed (SIGKILL) and reaped when destroyed, and
// dies with the benchmark (parent-death signal) if the benchmark is killed.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    Env env;
    bool pipeIn = false;     // In() is the write end of its stdin
    bool pipeOut = false;    // Out() is the read end of its stdout
    std::string stderrFile;  // stderr goes here; empty: /dev/null
    std::string stdoutFile;  // when not pipeOut; empty: /dev/null
  };
  explicit Child(const Options& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  int In() const { return in_; }
  int Out() const { return out_; }
  Ns StartedAt() const { return startedAt_; }  // MonoNow() just before fork
  void Signal(int sig);
  // Waits for the exit without polling (a pidfd): MonoNow() at the exit,
  // which leaves Wait() with the status; nullopt when still running after
  // timeout.
  std::optional<Ns> WaitExit(Ns timeout);
  // The exit status (128+signal when killed), or nullopt when it is still
  // running after timeout.
  std::optional<int> Wait(Ns timeout);
  bool Running();
  // Writes a line (a line feed is added) to its stdin.
  void Send(const std::string& line);
  // The next line of its stdout, or nullopt at the deadline or end of stream.
  std::optional<std::string> ReadLine(Ns deadline);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string outBuf_;
  Ns startedAt_ = 0;
  std::optional<int> status_;
};

// Reads one line from fd into line (without the line feed), keeping extra
// bytes in buf; false at the deadline, end of stream or an error.
bool ReadLineFd(int fd, std::string& buf, std::string& line, Ns deadline);
// Writes all of data, waiting for a blocking-or-not fd; false on error.
bool WriteAll(int fd, const std::string& data);

// A dbus-daemon of the benchmark's own, configured with no service
// directories at all (nothing installed on the host can be activated) and
// limits high enough for hundreds of connections and thousands of calls in
// flight.
class PrivateBus {
 public:
  PrivateBus();
  const std::string& Address() const { return address_; }
  // Whether the bus daemon still runs, and what it wrote to stderr.
  bool Alive() const { return daemon_->Running(); }
  std::string Log() const;
  // A new connection to this bus, as a plain GIO client makes it.
  GDBusConnection* Connect() const;  // full reference

 private:
  TempDir dir_;
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// The built daemon, run as a process with its own socket path and log file,
// on the given bus.
class Daemon {
 public:
  struct Options {
    bool dbus = true;
    bool socket = true;
  };
  Daemon(const PrivateBus& bus, const TempDir& dir, Options options);
  Daemon(const PrivateBus& bus, const TempDir& dir) : Daemon(bus, dir, Options{}) {}
  ~Daemon();

  pid_t Pid() const { return child_->Pid(); }
  Child& Process() { return *child_; }
  const std::string& SocketPath() const { return socketPath_; }
  std::string Log() const;
  // Waits until a log line holds text.
  bool WaitLog(const std::string& text, Ns timeout) const;
  // Waits until the socket answers a "has" line.
  bool WaitSocket(Ns timeout) const;
  // SIGTERM, then SIGKILL after timeout; the exit status.
  std::optional<int> Stop(Ns timeout = 10 * kSec);

 private:
  std::string socketPath_;
  std::string logPath_;
  std::unique_ptr<Child> child_;
};

// Environment that keeps a daemon inside dir on bus: socket path
// dir/hushmere.sock, configuration, home, runtime and temp directories
// under dir, log times in UTC.
Env DaemonEnv(const PrivateBus& bus, const TempDir& dir);

// --- Unix stream sockets ---
// Connects to path; -1 with errno set on failure.
int UnixConnect(const std::string& path, bool nonBlocking = false);
// A bound, listening socket at path; -1 on failure.
int UnixListen(const std::string& path);

// A client of a line protocol: lines out, lines in.
class LineClient {
 public:
  explicit LineClient(int fd) : fd_(fd) {}
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  int Fd() const { return fd_; }
  bool Send(const std::string& line);  // a line feed is added
  std::optional<std::string> ReadLine(Ns deadline);
  // Sends line and gives the next line that is not an event line
  // ({"event":...}); events met on the way are dropped.
  std::optional<std::string> Request(const std::string& line, Ns deadline);
  // Drops whatever has arrived so far without waiting.
  void Drain();

 private:
  int fd_;
  std::string buf_;
};

bool IsEventLine(const std::string& line);

// --- /proc ---
struct ProcSample {
  bool ok = false;
  long threads = 0;
  long rssKb = 0;
  long pssKb = 0;
};
ProcSample SampleProc(pid_t pid);
// utime + stime of the whole process (dead threads included), in seconds.
double CpuSeconds(pid_t pid);
// Voluntary + involuntary context switches summed over the live threads.
long ContextSwitches(pid_t pid);

// One thread's scheduling counters: CPU time and time spent runnable but
// waiting for a CPU (/proc/<pid>/task/<tid>/schedstat), and its context
// switches (status).
struct TaskSched {
  std::string name;  // comm
  Ns runNs = 0;
  Ns waitNs = 0;
  long voluntary = 0;
  long involuntary = 0;
};
// Every live thread of pid, by thread id.
std::map<pid_t, TaskSched> SampleTasks(pid_t pid);

// Busy processes at normal priority that load the machine while they live
// (BENCH_LOAD of them by default); killed when destroyed.
class CpuHogs {
 public:
  explicit CpuHogs(int count);
  ~CpuHogs();
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;
  int Count() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

// The load average of the last minute, from /proc/loadavg.
double LoadAverage();

// --- D-Bus, from the harness's side ---
// Watches a well-known name on conn from its construction on (the match
// rule is in place at the bus when the constructor returns).
class NameWatch {
 public:
  NameWatch(GDBusConnection* conn, const std::string& name);
  ~NameWatch();
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;
  // Iterates the thread-default context until the name gains an owner; the
  // MonoNow() at which the harness saw it, or nullopt at the deadline.
  std::optional<Ns> WaitOwned(Ns deadline);

 private:
  GDBusConnection* conn_;
  guint id_ = 0;
  std::optional<Ns> ownedAt_;
};

// --- Statistics and the report ---
struct Stats {
  double min = 0, median = 0, max = 0;
  int n = 0;
};
// Over the finite samples only (a NaN marks a round that timed out).
Stats StatsOf(const std::vector<double>& samples);
// The p-th percentile (0-100, nearest rank) of the finite samples; NaN when
// there are none.
double Percentile(const std::vector<double>& samples, double p);

// The order in which n contenders run in a round: in every block of n rounds
// each contender goes first once, the block's order a shuffle seeded by
// BENCH_SEED (default: the clock; printed by Report). The warm-up round
// (round < 0) runs them in their natural order.
std::vector<size_t> RoundOrder(int round, size_t n);
unsigned long OrderSeed();

struct Contender {
  std::string name;
  std::vector<double> samples;  // one per round, NaN for a round that failed
};

class Report {
 public:
  explicit Report(std::string bench);
  // One line per contender, then one per paired ratio of the first contender
  // over each of the others (round i over round i); unit names the samples.
  // Gives the ratios' statistics, one per other contender.
  std::vector<Stats> Figure(const std::string& figure, const std::string& unit,
                            const std::vector<Contender>& contenders);
  // A single measured value of one contender.
  void Value(const std::string& figure, const std::string& unit, double value, const std::string& note = "",
             const std::string& who = "daemon");
  // A line of free text, printed now and kept for the summary.
  void Line(const std::string& text);
  // Something that kept a figure from being measured (a timeout, a failure).
  void Problem(const std::string& figure, const std::string& text);
  // The closing table; also appended to BENCH_SUMMARY_FILE when set.
  void PrintSummary() const;
  // A figure for the table against the targets that run.sh prints last:
  // "key<TAB>text" appended to BENCH_FIGURES_FILE when set.
  static void Keep(const std::string& key, const std::string& text);

 private:
  std::string bench_;
  std::vector<std::string> rows_;
};

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text of an errno value (strerror_r: strerror is not thread-safe).
std::string ErrnoText(int err);
// A value as the report prints it (3-4 significant digits, "n/a" for NaN).
std::string Num(double v);
// "1.23x (1.01-1.50)": a ratio's median and range.
std::string RatioText(const Stats& s);

// Called first by every benchmark: a write to a child or peer that has gone
// fails instead of killing the benchmark (SIGPIPE ignored), and a watchdog
// ends the benchmark (and, through the parent-death signal, its children)
// when it runs longer than seconds.
void StartBenchmark(unsigned seconds);

}  // namespace bench
