/*
 * Provides the shared machinery for benchmark programs: starting and reaping child processes with
 * a chosen environment and standard streams, a throwaway temporary directory, a private D-Bus
 * session bus, and a daemon started against that bus with its own socket and log. Line clients
 * over Unix sockets or pipes go through ReadLineFd and WriteAll, which keep bytes past a newline
 * in a caller-owned buffer for the next read. /proc readers sample memory, threads, CPU time and
 * scheduling, and CpuHogs adds background load. Samples from repeated rounds, ordered by
 * RoundOrder, pass through StatsOf and Percentile into a Report that prints each figure at once
 * and keeps rows for the closing summary. All times are nanosecond Ns values from the monotonic
 * clock, and deadlines are absolute MonoNow values.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

// Child copies the parent environment from here into the envp it builds before fork.
extern char** environ;

namespace bench {

namespace {

// tv_nsec is added unscaled, so the result is a plain nanosecond count on the chosen clock.
Ns clockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<Ns>(ts.tv_sec) * kSec + ts.tv_nsec;
}

// Formats in two passes: the length is measured with a null buffer on a copy of ap, because a
// va_list can be consumed only once, then the text is written into a string of exactly that size.
// The extra byte passed to vsnprintf lands on the string's own terminator slot. A negative length
// from a bad format yields an empty string.
std::string vfmt(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

// nanosleep writes the unslept time back into ts, so each retry after a signal sleeps only the
// remainder; any other error ends the sleep early.
void sleepNs(Ns ns) {
  timespec ts{static_cast<time_t>(ns / kSec), static_cast<long>(ns % kSec)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Turns an absolute deadline into a poll timeout, rounded up to whole milliseconds so poll does
// not wake just short of the deadline, and capped at 1000 ms so callers loop and re-check at least
// once a second. Example: 1.2 ms left gives 2; a deadline already passed gives 0, which makes poll
// return at once.
int pollTimeoutMs(Ns deadline) {
  Ns left = deadline - MonoNow();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<Ns>((left + kMs - 1) / kMs, 1000));
}

}  // namespace

Ns MonoNow() { return clockNs(CLOCK_MONOTONIC); }
Ns RealNow() { return clockNs(CLOCK_REALTIME); }

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

std::string Fmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vfmt(fmt, ap);
  va_end(ap);
  return s;
}

// Exits through _exit with status 1, so destructors and atexit handlers do not run and TempDir
// directories stay on disk; stdout is flushed first so report lines already printed are kept.
void Die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vfmt(fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "bench: %s\n", s.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // Children go with the parent-death signal; nothing else needs tearing down.
  _exit(1);
}

void Say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vfmt(fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "  .. %s\n", s.c_str());
}

// An unset or empty variable gives the fallback; anything left after the digits is fatal, so "9x"
// dies.
long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0') Die("%s=%s is not an integer", name, v);
  return n;
}

// Defaults to 9 rounds; zero or negative values become 1.
int Rounds() { return static_cast<int>(std::max(1L, EnvLong("BENCH_ROUNDS", 9))); }

// BENCH_SCALE multiplies a count and rounds to nearest, with a floor of 1: 100 at scale 0.25 gives
// 25, and at 0.001 gives 1. Text that atof cannot read counts as scale 0, which also gives 1.
int Scaled(int n) {
  const char* v = std::getenv("BENCH_SCALE");
  double scale = v && *v ? std::atof(v) : 1.0;
  return std::max(1, static_cast<int>(std::lround(n * scale)));
}

// Raises the soft descriptor limit toward want, clamped to the hard limit, and never lowers it.
// The limit is read back afterwards, so a refused setrlimit reports the old value; -1 means the
// limit could not be read.
long RaiseFileLimit(long want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < static_cast<rlim_t>(want)) {
    rl.rlim_cur = std::min(static_cast<rlim_t>(want), rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<long>(rl.rlim_cur);
}

std::string Tool(const std::string& name) { return std::string(BENCH_TOOL_DIR) + "/" + name; }

// A non-empty environment override wins over the build-time path; CtlPath follows the same rule.
std::string DaemonPath() {
  const char* v = std::getenv("HUSHMERE_BIN");
  return v && *v ? v : BENCH_DAEMON_PATH;
}

std::string CtlPath() {
  const char* v = std::getenv("HUSHMERECTL_BIN");
  return v && *v ? v : BENCH_CTL_PATH;
}

// Ignoring SIGPIPE makes writes to a dead peer fail with EPIPE instead of ending the benchmark.
// The alarm handler uses only write and _exit, both async-signal-safe, and exits with 3, which
// tells an overrun apart from Die's 1.
void StartBenchmark(unsigned seconds) {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    static const char msg[] = "bench: the benchmark ran past its time limit; stopped\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(3);
  };
  sigaction(SIGALRM, &sa, nullptr);
  alarm(seconds);
}

// --- TempDir ---

TempDir::TempDir() {
  // mkdtemp fills in the XXXXXX in place, which is why the template is passed through data().
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hmbench.XXXXXX";
  if (!mkdtemp(tmpl.data())) Die("mkdtemp %s: %s", tmpl.c_str(), ErrnoText(errno).c_str());
  path_ = tmpl;
}

// Errors go into the error_code, so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// --- Child ---

Child::Child(const Options& options) {
  // Builds the child environment: each inherited entry whose key appears in options.env is
  // dropped, then every key that has a value is appended. A key mapped to nullopt therefore
  // removes the variable outright; env {TZ: "UTC", X: nullopt} replaces TZ and deletes X.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!options.env.count(key)) envStrings.push_back(entry);
  }
  for (const auto& [key, value] : options.env) {
    if (value) envStrings.push_back(key + "=" + *value);
  }
  // envp and argv point into envStrings and argvStrings, which outlive the exec; every allocation
  // happens before fork because the child may make only async-signal-safe calls.
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStrings = options.argv;
  std::vector<char*> argv;
  argv.reserve(argvStrings.size() + 1);
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Pipes are close-on-exec; dup2 clears that flag on the copies the child installs as its
  // standard streams.
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  if (options.pipeIn && pipe2(inPipe, O_CLOEXEC) != 0) Die("pipe: %s", ErrnoText(errno).c_str());
  if (options.pipeOut && pipe2(outPipe, O_CLOEXEC) != 0) Die("pipe: %s", ErrnoText(errno).c_str());
  // An empty file name means /dev/null; the pointers are taken before fork so the child needs no
  // allocation.
  const char* errFile = options.stderrFile.empty() ? "/dev/null" : options.stderrFile.c_str();
  const char* outFile = options.stdoutFile.empty() ? "/dev/null" : options.stdoutFile.c_str();
  // The child compares getppid with this to catch a parent that died before the death signal was
  // armed.
  pid_t parent = getpid();

  // Taken just before fork, so startedAt_ includes the cost of fork and exec.
  startedAt_ = MonoNow();
  pid_t pid = fork();
  if (pid < 0) Die("fork: %s", ErrnoText(errno).c_str());
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent exited between fork and prctl, the death signal would never arrive, so the
    // child gives up.
    if (getppid() != parent) _exit(127);
    // Signal dispositions set to ignore and the signal mask survive exec, so both are reset to
    // defaults here.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    int in = options.pipeIn ? inPipe[0] : open("/dev/null", O_RDONLY);
    int out = options.pipeOut ? outPipe[1] : open(outFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = open(errFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    // Closes every descriptor from 3 up, including the original pipe and file descriptors already
    // duplicated, leaving the program only its three standard streams.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(argv[0], argv.data(), envp.data());
    // Exit status 127 marks any setup or exec failure.
    _exit(127);
  }
  // The parent closes the child's pipe ends so that reads see EOF once the child exits.
  pid_ = pid;
  if (options.pipeIn) {
    close(inPipe[0]);
    in_ = inPipe[1];
  }
  if (options.pipeOut) {
    close(outPipe[1]);
    out_ = outPipe[0];
  }
}

// A child never reaped is killed and waited for, so no zombie outlives the object; the parent's
// pipe ends are then closed.
Child::~Child() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// After the child has been reaped its pid may be reused, so no signal is sent then.
void Child::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

// Returns the monotonic time at which the child exited, taken the moment its pidfd turns readable,
// or nullopt on timeout, on a poll error, or when the child was already reaped. On success the
// child is reaped at once through Wait, so status_ is set afterwards.
std::optional<Ns> Child::WaitExit(Ns timeout) {
  if (status_) return std::nullopt;
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pfd < 0) {
    // No pidfd: fall back to the polling wait, good to half a millisecond.
    if (!Wait(timeout)) return std::nullopt;
    return MonoNow();
  }
  Ns deadline = MonoNow() + timeout;
  std::optional<Ns> at;
  for (;;) {
    pollfd p{pfd, POLLIN, 0};
    int r = poll(&p, 1, pollTimeoutMs(deadline));
    if (r > 0) {
      at = MonoNow();
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (MonoNow() >= deadline) break;
  }
  close(pfd);
  // The pidfd only reports the exit; waitpid is still needed to collect the status and clear the
  // zombie.
  if (at) Wait(5 * kSec);
  return at;
}

// Wait(0) makes a single waitpid attempt without sleeping, and reaps the child if it has exited.
bool Child::Running() {
  if (status_) return false;
  return !Wait(0).has_value();
}

// Polls waitpid every half millisecond until the deadline and caches the result in status_, so
// later calls return it at once. Exit codes come through as is and deaths by signal as 128 plus
// the signal, so SIGKILL gives 137. A zero timeout tries once.
std::optional<int> Child::Wait(Ns timeout) {
  if (status_) return status_;
  Ns deadline = MonoNow() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (MonoNow() >= deadline) return std::nullopt;
    sleepNs(kMs / 2);
  }
}

// Writes to in_, which exists only when the child was started with pipeIn; a failed write is
// fatal.
void Child::Send(const std::string& line) {
  if (!WriteAll(in_, line + "\n")) Die("writing to child %d: %s", pid_, ErrnoText(errno).c_str());
}

std::optional<std::string> Child::ReadLine(Ns deadline) {
  std::string line;
  if (!ReadLineFd(out_, outBuf_, line, deadline)) return std::nullopt;
  return line;
}

// Returns the next line without its newline and keeps any further bytes in buf for the next call,
// so one buf must always go with one fd. The buffer is checked before polling, so queued lines are
// returned even past the deadline. Deadline, poll error, EOF and read error all return false; a
// trailing fragment without a newline stays in buf and is never returned.
bool ReadLineFd(int fd, std::string& buf, std::string& line, Ns deadline) {
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, pollTimeoutMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // The poll timeout is capped at one second, so a zero result is not yet the deadline until the
    // clock says so.
    if (r == 0) {
      if (MonoNow() >= deadline) return false;
      continue;
    }
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    // EAGAIN covers non-blocking descriptors whose readiness turned out to be spurious.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// send with MSG_NOSIGNAL gives EPIPE rather than SIGPIPE on a closed socket; pipes, which send
// rejects with ENOTSOCK, fall back to write. EAGAIN on a non-blocking descriptor waits up to a
// second for room and retries, so the call returns only when every byte is taken or a hard error
// occurs.
bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    if (n < 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// --- PrivateBus ---

PrivateBus::PrivateBus() {
  // The bus listens on a socket in the temporary directory, allows any name and any destination to
  // everyone, and sets its size and count limits to large values.
  std::string config = dir_.File("bus.conf");
  std::ofstream f(config);
  f << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
    << dir_.Path() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
)";
  // Closing flushes the configuration before dbus-daemon reads it.
  f.close();
  // --print-address=1 makes dbus-daemon write its address as the first line on stdout, read here
  // through the pipe, while its stderr goes to bus.log.
  daemon_ = std::make_unique<Child>(
      Child::Options{.argv = {"/usr/bin/dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config},
                     .pipeOut = true,
                     .stderrFile = dir_.File("bus.log")});
  // Construction blocks for up to ten seconds until the bus has reported where it listens.
  auto line = daemon_->ReadLine(MonoNow() + 10 * kSec);
  if (!line || line->empty()) Die("the private dbus-daemon printed no address");
  address_ = *line;
}

std::string PrivateBus::Log() const {
  std::ifstream f(dir_.File("bus.log"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Opens a new connection on each call, authenticates and registers it with the bus; the caller
// owns the returned reference. Exit-on-close is turned off so losing the bus does not end the
// process.
GDBusConnection* PrivateBus::Connect() const {
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn) Die("connecting to the private bus: %s", err->message);
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

// --- Daemon ---

Env DaemonEnv(const PrivateBus& bus, const TempDir& dir) {
  // Each subdirectory is made private to the user with mode 0700, as XDG_RUNTIME_DIR requires.
  for (const char* sub : {"config", "home", "tmp", "runtime"}) {
    std::filesystem::create_directories(dir.File(sub));
    chmod(dir.File(sub).c_str(), 0700);
  }
  // Points the bus, the control socket, HOME, TMPDIR and the XDG directories into the temporary
  // directory and fixes TZ to UTC. The two ENABLE keys map to nullopt, which Child treats as
  // removal, so inherited values cannot leak in; the Daemon constructor sets them to "0" to turn a
  // controller off.
  return {
      {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
      {"SOCKET_CONTROLLER_PATH", dir.File("hushmere.sock")},
      {"XDG_CONFIG_HOME", dir.File("config")},
      {"HOME", dir.File("home")},
      {"TMPDIR", dir.File("tmp")},
      {"XDG_RUNTIME_DIR", dir.File("runtime")},
      {"XDG_STATE_HOME", dir.File("state")},  // a timer saved by one run is not another's
      {"ENABLE_DBUS_CONTROLLER", std::nullopt},
      {"ENABLE_SOCKET_CONTROLLER", std::nullopt},
      {"TZ", "UTC"},
  };
}

Daemon::Daemon(const PrivateBus& bus, const TempDir& dir, Options options)
    : socketPath_(dir.File("hushmere.sock")), logPath_(dir.File("hushmere.log")) {
  Env env = DaemonEnv(bus, dir);
  if (!options.dbus) env["ENABLE_DBUS_CONTROLLER"] = "0";
  if (!options.socket) env["ENABLE_SOCKET_CONTROLLER"] = "0";
  // The log opens with O_APPEND, so removing it first keeps WaitLog from matching text left by an
  // earlier run.
  unlink(logPath_.c_str());
  child_ = std::make_unique<Child>(Child::Options{.argv = {DaemonPath()}, .env = env, .stderrFile = logPath_});
}

// Running reaps a daemon that already exited; only a live one gets the SIGTERM and wait.
Daemon::~Daemon() {
  if (child_->Running()) Stop(5 * kSec);
}

std::string Daemon::Log() const {
  std::ifstream f(logPath_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Rereads the whole log every 2 ms until the text appears, so each pass costs more as the log
// grows.
bool Daemon::WaitLog(const std::string& text, Ns timeout) const {
  Ns deadline = MonoNow() + timeout;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    if (MonoNow() >= deadline) return false;
    sleepNs(2 * kMs);
  }
}

// Ready means a connection is accepted and a "has" request gets a reply beginning {"ok"; a refused
// connect, such as before the socket exists, is retried every millisecond. The LineClient closes
// its descriptor at the end of each pass.
bool Daemon::WaitSocket(Ns timeout) const {
  Ns deadline = MonoNow() + timeout;
  for (;;) {
    int fd = UnixConnect(socketPath_);
    if (fd >= 0) {
      LineClient c(fd);
      auto r = c.Request("has", deadline);
      if (r && r->rfind("{\"ok\"", 0) == 0) return true;
    }
    if (MonoNow() >= deadline) return false;
    sleepNs(kMs);
  }
}

// Returns the status of the SIGTERM wait, so nullopt means SIGKILL was needed, even though the
// daemon has been reaped by then.
std::optional<int> Daemon::Stop(Ns timeout) {
  child_->Signal(SIGTERM);
  auto st = child_->Wait(timeout);
  if (!st) {
    child_->Signal(SIGKILL);
    child_->Wait(5 * kSec);
  }
  return st;
}

// --- sockets ---

int UnixConnect(const std::string& path, bool nonBlocking) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// A stale socket file at the path is removed before bind; any failure closes the socket and
// returns -1.
int UnixListen(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

LineClient::~LineClient() {
  if (fd_ >= 0) close(fd_);
}

bool LineClient::Send(const std::string& line) { return WriteAll(fd_, line + "\n"); }

std::optional<std::string> LineClient::ReadLine(Ns deadline) {
  std::string line;
  if (!ReadLineFd(fd_, buf_, line, deadline)) return std::nullopt;
  return line;
}

// Sends one line and returns the first reply that is not an event line, dropping events that
// arrive before it; nullopt if the send or a read fails.
std::optional<std::string> LineClient::Request(const std::string& line, Ns deadline) {
  if (!Send(line)) return std::nullopt;
  for (;;) {
    auto r = ReadLine(deadline);
    if (!r || !IsEventLine(*r)) return r;
  }
}

// Pulls in every byte already queued without blocking, then throws away all complete lines and
// keeps only a trailing partial one, so the next ReadLine starts with fresh data.
void LineClient::Drain() {
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    buf_.append(chunk, static_cast<size_t>(n));
  }
  size_t nl = buf_.rfind('\n');
  if (nl != std::string::npos) buf_.erase(0, nl + 1);
}

// Lines that begin with {"event" are unsolicited events rather than replies.
bool IsEventLine(const std::string& line) { return line.rfind("{\"event\"", 0) == 0; }

// --- /proc ---

namespace {

// Matches the key only at the start of a line, which is why callers put a newline before the text,
// and this also keeps "voluntary_ctxt_switches:" from matching inside
// "nonvoluntary_ctxt_switches:". atol skips the whitespace and stops at units: "\nVmRSS:\t  1234
// kB" gives 1234. A missing key gives -1.
long statusField(const std::string& text, const char* key) {
  size_t at = text.find(std::string("\n") + key);
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + 1 + std::strlen(key));
}

// An unreadable file, such as one of a process that has exited, gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// A status of under two characters means the file was unreadable, and the sample is returned as
// default-constructed. pssKb is -1 when smaps_rollup is missing; ok needs only threads and RSS.
ProcSample SampleProc(pid_t pid) {
  ProcSample s;
  std::string base = "/proc/" + std::to_string(pid);
  std::string status = "\n";
  status += readFile(base + "/status");
  if (status.size() < 2) return s;
  s.threads = statusField(status, "Threads:");
  s.rssKb = statusField(status, "VmRSS:");
  std::string rollup = "\n";
  rollup += readFile(base + "/smaps_rollup");
  s.pssKb = statusField(rollup, "Pss:");
  s.ok = s.threads > 0 && s.rssKb >= 0;
  return s;
}

// Parses from the last ')' because the command name may hold spaces and parentheses; close + 2
// skips ") ". Clock ticks are divided by ticks per second: utime 150 plus stime 50 at 100 Hz gives
// 2.0 s. An unreadable file gives NaN.
double CpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return NAN;
  std::istringstream in(stat.substr(close + 2));
  // Fields from the 3rd (state) on; utime and stime are the 14th and 15th.
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sums both switch counts over all threads; a thread that vanishes mid-scan reads empty and adds
// nothing; -1 if the task directory cannot be opened.
long ContextSwitches(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  long sum = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string status = "\n";
    status += readFile(dir + "/" + e->d_name + "/status");
    long v = statusField(status, "voluntary_ctxt_switches:");
    long nv = statusField(status, "nonvoluntary_ctxt_switches:");
    if (v > 0) sum += v;
    if (nv > 0) sum += nv;
  }
  closedir(d);
  return sum;
}

// Maps each thread id to its name and its schedstat times, the first two fields being time on CPU
// and time waiting to run in nanoseconds; a missing schedstat leaves the TaskSched defaults.
std::map<pid_t, TaskSched> SampleTasks(pid_t pid) {
  std::map<pid_t, TaskSched> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = dir + "/" + e->d_name;
    TaskSched t;
    std::string comm = readFile(base + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    t.name = comm;
    long long run = 0, wait = 0;
    if (std::sscanf(readFile(base + "/schedstat").c_str(), "%lld %lld", &run, &wait) == 2) {
      t.runNs = run;
      t.waitNs = wait;
    }
    std::string status = "\n";
    status += readFile(base + "/status");
    t.voluntary = statusField(status, "voluntary_ctxt_switches:");
    t.involuntary = statusField(status, "nonvoluntary_ctxt_switches:");
    out[static_cast<pid_t>(std::atol(e->d_name))] = t;
  }
  closedir(d);
  return out;
}

// Each child spins forever on a volatile counter that the compiler cannot remove, and dies with
// the parent through the death signal.
CpuHogs::CpuHogs(int count) {
  pid_t parent = getpid();
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid < 0) Die("fork: %s", ErrnoText(errno).c_str());
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    pids_.push_back(pid);
  }
}

// All hogs are killed before any is reaped, so they stop together.
CpuHogs::~CpuHogs() {
  for (pid_t pid : pids_) kill(pid, SIGKILL);
  for (pid_t pid : pids_) {
    int st = 0;
    waitpid(pid, &st, 0);
  }
}

// The first field of /proc/loadavg is the one-minute load; NaN if unreadable.
double LoadAverage() {
  double one = NAN;
  std::sscanf(readFile("/proc/loadavg").c_str(), "%lf", &one);
  return one;
}

// --- NameWatch ---

NameWatch::NameWatch(GDBusConnection* conn, const std::string& name) : conn_(conn) {
  // Subscribes to NameOwnerChanged filtered on arg0 equal to name, and records the first moment
  // the name gets a non-empty new owner. The callback runs only while the default main context is
  // iterated, as WaitOwned does.
  id_ = g_dbus_connection_signal_subscribe(
      conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", name.c_str(),
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
        const gchar* newOwner = nullptr;
        g_variant_get_child(params, 2, "&s", &newOwner);
        auto* watch = static_cast<NameWatch*>(self);
        if (newOwner && *newOwner && !watch->ownedAt_) watch->ownedAt_ = MonoNow();
      },
      this, nullptr);
  // The bus handles one connection's messages in order: once this round trip
  // is back, the match rule is in force.
  GVariant* r =
      g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  // The reply's content is unused; a failed call is ignored.
  if (r) g_variant_unref(r);
}

// After unsubscribing, runs whatever is already pending on the default context without blocking.
NameWatch::~NameWatch() {
  g_dbus_connection_signal_unsubscribe(conn_, id_);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Iterates the default main context until the name is owned or the deadline passes. A one-shot
// timeout source, at least 1 ms and at most 1 s, wakes the blocking iteration so the wait cannot
// overrun, and it is destroyed if something else woke the loop first. Returns the ownership time,
// which may have been set before the call.
std::optional<Ns> NameWatch::WaitOwned(Ns deadline) {
  while (!ownedAt_ && MonoNow() < deadline) {
    guint timer = g_timeout_add(
        static_cast<guint>(std::max(1, pollTimeoutMs(deadline))), [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
        nullptr);
    g_main_context_iteration(nullptr, TRUE);
    if (GSource* s = g_main_context_find_source_by_id(nullptr, timer)) g_source_destroy(s);
  }
  return ownedAt_;
}

// --- statistics and report ---

Stats StatsOf(const std::vector<double>& samples) {
  std::vector<double> v;
  for (double x : samples) {
    if (std::isfinite(x)) v.push_back(x);
  }
  Stats s;
  s.n = static_cast<int>(v.size());
  if (v.empty()) {
    s.min = s.median = s.max = NAN;
    return s;
  }
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  size_t m = v.size() / 2;
  s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  return s;
}

// Non-finite samples are dropped first. With 10 samples and p = 90, rank is ceil(9) = 9, index 8,
// the ninth smallest; p = 0 gives the minimum and p = 100 the maximum.
double Percentile(const std::vector<double>& samples, double p) {
  std::vector<double> v;
  for (double x : samples) {
    if (std::isfinite(x)) v.push_back(x);
  }
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // Nearest rank: the smallest sample with at least p% of them at or below it.
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Computed once per process: BENCH_SEED when non-negative, otherwise the current time reduced
// below 1000000, which the report header prints so a run can be repeated.
unsigned long OrderSeed() {
  static const unsigned long seed = [] {
    long v = EnvLong("BENCH_SEED", -1);
    if (v >= 0) return static_cast<unsigned long>(v);
    return static_cast<unsigned long>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000);
  }();
  return seed;
}

// Orders n contenders for one round. Rounds are grouped in blocks of n that share one shuffle,
// seeded from the seed and the block number, then rotated by round % n, so within a block each
// contender goes first exactly once. Example with n = 2 and a shuffle of [1, 0]: round 0 gives [1,
// 0], round 1 gives [0, 1]. A negative round or n below 2 keeps the identity order.
std::vector<size_t> RoundOrder(int round, size_t n) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (round < 0 || n < 2) return order;
  const auto block = static_cast<unsigned long>(round) / n;
  std::mt19937 rng(static_cast<std::mt19937::result_type>(OrderSeed() * 7919UL + block));
  std::shuffle(order.begin(), order.end(), rng);
  std::rotate(order.begin(), order.begin() + static_cast<long>(static_cast<size_t>(round) % n), order.end());
  return order;
}

// Digits after the point shrink with magnitude: 5 gives "5.000", 42 gives "42.00", 250 gives
// "250.0", 1500 gives "1500"; non-finite values print as "n/a".
std::string Num(double v) {
  if (!std::isfinite(v)) return "n/a";
  double a = std::fabs(v);
  if (a >= 1000) return Fmt("%.0f", v);
  if (a >= 100) return Fmt("%.1f", v);
  if (a >= 10) return Fmt("%.2f", v);
  return Fmt("%.3f", v);
}

// Median with the range, for example "1.250x (1.100-1.400)".
std::string RatioText(const Stats& s) {
  if (s.n == 0) return "n/a";
  return Fmt("%sx (%s-%s)", Num(s.median).c_str(), Num(s.min).c_str(), Num(s.max).c_str());
}

namespace {

std::string num(double v) { return Num(v); }

}  // namespace

// The header is printed at construction, so Rounds, OrderSeed and the load average are read at
// that moment.
Report::Report(std::string bench) : bench_(std::move(bench)) {
  std::printf(
      "== %s ==  (%d rounds per figure; contenders take turns going first, order seed %lu (BENCH_SEED); "
      "load average %.1f)\n",
      bench_.c_str(), Rounds(), OrderSeed(), LoadAverage());
  std::fflush(stdout);
}

// Appends a key, a tab and the text as one line to BENCH_FIGURES_FILE when set; otherwise does
// nothing.
void Report::Keep(const std::string& key, const std::string& text) {
  if (const char* file = std::getenv("BENCH_FIGURES_FILE"); file && *file) {
    std::ofstream f(file, std::ios::app);
    f << key << '\t' << text << '\n';
  }
}

// Prints min, median and max for each contender, counting non-finite samples as failed rounds.
// Every contender after the first is then paired with the first round by round, ratio = first /
// other, up to the shorter sample list; a failed round in either gives a non-finite ratio that
// StatsOf drops. Example: {2, 4} against {1, 2} gives ratios {2, 2}. The ratio stats come back in
// contender order from the second. A lone contender gets a summary row with blank reference
// columns.
std::vector<Stats> Report::Figure(const std::string& figure, const std::string& unit,
                                  const std::vector<Contender>& contenders) {
  const int rounds = contenders.empty() ? 0 : static_cast<int>(contenders[0].samples.size());
  for (const Contender& c : contenders) {
    Stats s = StatsOf(c.samples);
    std::string failed = s.n < static_cast<int>(c.samples.size())
                             ? Fmt("  (%d of %zu rounds failed or timed out)", static_cast<int>(c.samples.size()) - s.n,
                                   c.samples.size())
                             : "";
    std::printf("%-44s %-22s min %9s  median %9s  max %9s %s%s\n", figure.c_str(), c.name.c_str(), num(s.min).c_str(),
                num(s.median).c_str(), num(s.max).c_str(), unit.c_str(), failed.c_str());
  }
  std::vector<Stats> ratios;
  if (contenders.empty()) return ratios;
  const Contender& a = contenders[0];
  Stats sa = StatsOf(a.samples);
  if (contenders.size() == 1) {
    rows_.push_back(Fmt("%-44s %-22s %10s %-4s %-22s %10s  %s", figure.c_str(), a.name.c_str(), num(sa.median).c_str(),
                        unit.c_str(), "", "", ""));
  }
  for (size_t k = 1; k < contenders.size(); ++k) {
    const Contender& b = contenders[k];
    std::vector<double> ratio;
    for (int i = 0; i < rounds && i < static_cast<int>(b.samples.size()); ++i) {
      ratio.push_back(a.samples[i] / b.samples[i]);
    }
    Stats r = StatsOf(ratio);
    ratios.push_back(r);
    std::string label = a.name + " / " + b.name;
    std::printf("%-44s %-22s min %8sx  median %8sx  max %8sx\n", figure.c_str(), label.c_str(), num(r.min).c_str(),
                num(r.median).c_str(), num(r.max).c_str());
    Stats sb = StatsOf(b.samples);
    rows_.push_back(Fmt("%-44s %-22s %10s %-4s %-22s %10s  %sx (%s-%s)", figure.c_str(), a.name.c_str(),
                        num(sa.median).c_str(), unit.c_str(), b.name.c_str(), num(sb.median).c_str(),
                        num(r.median).c_str(), num(r.min).c_str(), num(r.max).c_str()));
  }
  std::fflush(stdout);
  return ratios;
}

// Prints one value and records the same row for the summary; an empty note adds nothing after the
// unit.
void Report::Value(const std::string& figure, const std::string& unit, double value, const std::string& note,
                   const std::string& who) {
  std::printf("%-44s %-22s %9s %s%s%s\n", figure.c_str(), who.c_str(), num(value).c_str(), unit.c_str(),
              note.empty() ? "" : "  ", note.c_str());
  rows_.push_back(
      Fmt("%-44s %-22s %10s %-4s %s", figure.c_str(), who.c_str(), num(value).c_str(), unit.c_str(), note.c_str()));
  std::fflush(stdout);
}

void Report::Line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  rows_.push_back(text);
  std::fflush(stdout);
}

// Problems are kept among the summary rows in the order they were reported.
void Report::Problem(const std::string& figure, const std::string& text) {
  std::printf("%-44s PROBLEM: %s\n", figure.c_str(), text.c_str());
  rows_.push_back(Fmt("%-44s PROBLEM: %s", figure.c_str(), text.c_str()));
  std::fflush(stdout);
}

// Builds the summary text once, prints it, and appends the same text to BENCH_SUMMARY_FILE when
// that is set.
void Report::PrintSummary() const {
  std::string out =
      Fmt("\n-- summary: %s (medians; ratio = daemon / reference, median (min-max) of the "
          "paired rounds) --\n",
          bench_.c_str());
  out += Fmt("%-44s %-22s %10s %-4s %-22s %10s  %s\n", "figure", "contender", "median", "unit", "reference", "median",
             "ratio");
  for (const std::string& r : rows_) out += r + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  if (const char* file = std::getenv("BENCH_SUMMARY_FILE"); file && *file) {
    std::ofstream f(file, std::ios::app);
    f << out;
  }
}

}  // namespace bench
