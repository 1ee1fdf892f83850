/*
 * Runs the stress tests' outside world: a private session bus started from a generated config, a
 * bus peer for querying names, helpers that start the daemon in an isolated environment and wait
 * until its socket answers, and clients that speak its line protocol. Process readings come from
 * /proc, once or polled by Sampler on its own thread. Commander keeps every line it reads and
 * sorts event lines from answers; PairLoop runs create/cancel pairs on a thread and then collects
 * events until Finish gives a count. Crowd puts many nonblocking connections in one epoll set, and
 * its lines and ends appear only while Pump runs.
 */
#include "harness.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace hushmere::stress {
namespace fs = std::filesystem;

// %.6g keeps six significant digits, so 1234.5678 prints as 1234.57; an empty unit leaves no
// trailing space.
void Figure(const std::string& name, double value, const std::string& unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", value);
  std::cout << "[ FIGURE   ] " << name << " = " << buf << (unit.empty() ? "" : " ") << unit << std::endl;
}

// Parsing without exceptions yields a discarded value on bad input, so malformed lines, and lines
// with an embedded newline, just count as not an object.
bool IsJsonObject(const std::string& line) {
  if (line.find('\n') != std::string::npos) return false;
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  return !j.is_discarded() && j.is_object();
}

bool IsEvent(std::string_view line) { return line == kConfigured || line == kRemoved || line == kFired; }

// --- /proc ---

namespace {

// The +2 steps over the newline and colon that were searched for, and strtol skips the tab that
// follows: "\nThreads:\t4" gives 4. A missing key gives -1.
long statusField(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

}  // namespace

// Gives nullopt when the status file cannot be opened or the process is a zombie. Missing fields
// read as -1, and fds is -1 if walking /proc/<pid>/fd fails partway.
std::optional<ProcReading> ReadProc(pid_t pid, bool countFds) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  std::stringstream ss;
  // The leading newline lets statusField's "\n" + key pattern match the file's first line as well.
  ss << "\n" << in.rdbuf();
  std::string status = ss.str();
  // A zombie has no memory and no fds left: the process has gone.
  if (status.find("\nState:\tZ") != std::string::npos) return std::nullopt;
  ProcReading r;
  r.threads = statusField(status, "Threads");
  r.rssKiB = statusField(status, "VmRSS");
  r.peakRssKiB = statusField(status, "VmHWM");
  if (!countFds) return r;
  std::error_code ec;
  long fds = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  r.fds = ec ? -1 : fds;
  return r;
}

// Settled means the thread and fd counts stayed equal for ten readings in a row; the wait ends
// early when the process goes, and the last reading is returned whether or not it settled.
std::optional<ProcReading> ReadSettled(pid_t pid) {
  std::optional<ProcReading> last = ReadProc(pid);
  int same = 0;
  testing::WaitFor([&] {
    std::optional<ProcReading> now = ReadProc(pid);
    if (!now || !last) return true;
    same = now->threads == last->threads && now->fds == last->fds ? same + 1 : 0;
    last = now;
    return same >= 10;
  }, 10s);
  return last;
}

// Every 5 ms the thread keeps the highest thread count and the highest VmHWM seen; fds are not
// counted, which keeps each poll to one file read.
Sampler::Sampler(pid_t pid) : pid_(pid) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      if (auto r = ReadProc(pid_, /*countFds=*/false)) {
        if (r->threads > peakThreads_.load()) peakThreads_.store(r->threads);
        if (r->peakRssKiB > peakRss_.load()) peakRss_.store(r->peakRssKiB);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
}

// stop_ is set before join, so the loop ends after at most one more 5 ms sleep.
Sampler::~Sampler() {
  stop_.store(true);
  thread_.join();
}

// Only a soft limit below want is raised; the hard limit is raised with it when too low, which
// needs privilege. If setrlimit fails the soft limit goes to the current hard limit instead.
// Example: soft 1024, hard 4096, want 8000, unprivileged: the first call fails and 4096 is
// returned. An unlimited soft limit returns want.
long RaiseFdLimit(long want) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur != RLIM_INFINITY && static_cast<long>(rl.rlim_cur) < want) {
    rlimit next = rl;
    next.rlim_cur = static_cast<rlim_t>(want);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < next.rlim_cur) next.rlim_max = next.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &next) != 0) {
      next.rlim_cur = rl.rlim_max;
      next.rlim_max = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &next);
    }
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY ? want : static_cast<long>(rl.rlim_cur);
}

// --- the bus ---

StressBus::StressBus() {
  // The unprivileged daemon must reach the bus socket inside.
  ::chmod(dir_.Path().c_str(), 0755);
  // The bus listens on a socket file named "bus" in its own directory and writes its pid file
  // there; the policy allows every send, name and user, and the limits are set far above what the
  // stress runs send.
  const std::string config = dir_.File("bus.conf");
  const std::string pidFile = dir_.File("bus.pid");
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << dir_.File("bus") << R"(</listen>
  <pidfile>)" << pidFile << R"(</pidfile>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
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
  // The pid is read from the pid file, not from PrivateBus; Kill needs it. If no positive pid
  // turns up while waiting, pid_ is left as it was and the check below throws.
  bus_ = std::make_unique<testing::PrivateBus>(config);
  testing::WaitFor([&] {
    std::ifstream in(pidFile);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    pid_ = static_cast<pid_t>(pid);
    return true;
  });
  if (pid_ <= 0) throw std::runtime_error("dbus-daemon wrote no pid file");
}

// SIGKILL cannot be caught, so the daemon under test sees its bus vanish at once. The wait ends
// when ReadProc reports the process gone.
void StressBus::Kill() {
  ::kill(pid_, SIGKILL);
  // The bus is our child: it stays a zombie until its runner reaps it, which
  // ReadProc counts as gone.
  testing::WaitFor([&] { return !ReadProc(pid_).has_value(); });
}

// A connection of its own to the given address, authenticated as a message-bus client; a failure
// throws with GLib's message. Exit-on-close is turned off so that killing the bus never ends the
// test process.
BusPeer::BusPeer(const std::string& busAddress) {
  GError* err = nullptr;
  conn_ = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn_) {
    std::string message = err->message;
    g_error_free(err);
    throw std::runtime_error("connecting to the bus: " + message);
  }
  g_dbus_connection_set_exit_on_close(conn_, FALSE);
}

BusPeer::~BusPeer() {
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

// Returns the names in the order the bus reports them, or an empty list if the call fails or takes
// over 5 s. "&s" borrows each string from the reply, so they are copied before the reply is
// released.
std::vector<std::string> BusPeer::ListNames() {
  std::vector<std::string> names;
  GError* err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                  nullptr, &err);
  if (!reply) {
    g_error_free(err);
    return names;
  }
  GVariantIter* it = nullptr;
  const char* name = nullptr;
  g_variant_get(reply, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &name)) names.emplace_back(name);
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return names;
}

// --- the daemon ---

EnvChanges StressEnv(const StressBus& bus, const TempDir& dir, const std::string& socketPath) {
  // Every directory the daemon may read or write is under this run's temp dir, so runs sharing a
  // bus share no config, saved timer or runtime files.
  return {
      {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
      {"XDG_CONFIG_HOME", dir.File("config")},
      {"HOME", dir.File("home")},
      {"TMPDIR", dir.File("tmp")},
      {"XDG_RUNTIME_DIR", dir.File("runtime")},
      {"XDG_STATE_HOME", dir.File("state")},  // a timer saved by one run is not another's
      {"ENABLE_DBUS_CONTROLLER", std::nullopt},
      {"ENABLE_SOCKET_CONTROLLER", std::nullopt},
      {"SOCKET_CONTROLLER_PATH", socketPath},
  };
}

// Serving means a "has" request over the socket gets an ok result. A process gone from /proc,
// zombies included, ends the wait at once with false. Each request gets the time left, at least 1
// ms.
bool WaitServing(const Subprocess& daemon, const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!ReadProc(daemon.Pid())) return false;
    if (auto c = testing::SocketClient::Connect(path)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::optional<std::string> answer = c->Request("has", std::max(left, 1ms));
      if (answer && answer->starts_with(R"({"ok":true,"result":)")) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Shows at most the last lines of stderr, each indented; fewer when the log is shorter.
std::string LogTail(const Subprocess& daemon, size_t lines) {
  std::vector<std::string> all = daemon.StderrLines();
  std::string out = "\ndaemon log (last lines):\n";
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "  " + all[i] + "\n";
  return out;
}

// Entries in extra replace defaults with the same key. ASSERT_TRUE returns only from this method,
// so a test that goes on must not assume daemon is serving after a fatal failure here.
void Scenario::StartDaemon(const EnvChanges& extra) {
  EnvChanges env = StressEnv(bus, dir, path);
  for (const auto& [k, v] : extra) env[k] = v;
  daemon = std::make_unique<Subprocess>(std::vector<std::string>{HUSHMERE_DAEMON_PATH}, env);
  ASSERT_TRUE(WaitServing(*daemon, path)) << LogTail(*daemon);
}

// --- clients ---

std::optional<std::string> Commander::next(Clock::time_point deadline) {
  // Rounding up means a deadline less than a millisecond away still gets one read of 1 ms; a
  // passed deadline reads with 0. Every line read goes into stream_, and non-JSON lines are
  // counted in bad_.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  std::optional<std::string> line = client_->ReadLine(std::max(left, 0ms));
  if (line) {
    if (!IsJsonObject(*line)) ++bad_;
    stream_.push_back(*line);
  }
  return line;
}

// The first non-event line after sending is taken as the answer; event lines read on the way are
// kept in events_. A failed send or an expired deadline gives nullopt.
std::optional<std::string> Commander::Ask(std::string_view line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (!client_->SendLine(line)) return std::nullopt;
  for (;;) {
    std::optional<std::string> got = next(deadline);
    if (!got || !IsEvent(*got)) return got;
    events_.push_back(*got);
  }
}

// Any line read here counts toward count, answers included.
bool Commander::WaitEvents(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (events_.size() < count) {
    std::optional<std::string> got = next(deadline);
    if (!got) return false;
    // Anything else here is a line nobody asked for: kept as an event so
    // that the caller's comparison shows it.
    events_.push_back(*got);
  }
  return true;
}

// A missing or non-ok greeting is recorded as the first unexpected result; run() then does no
// pairs, since answered starts false.
PairLoop::PairLoop(const std::string& path, size_t pairs) : pairs_(pairs) {
  result_.client = std::make_unique<Commander>(testing::SocketClient::Connect(path));
  std::optional<std::string> greeting;
  if (result_.client->Connected()) greeting = result_.client->Ask("has");
  if (!greeting || !greeting->starts_with(R"({"ok":true,"result":)")) {
    result_.unexpected = 1;
    result_.firstUnexpected = "has -> " + greeting.value_or("(no answer)");
  }
}

void PairLoop::Start() {
  thread_ = std::thread([this] { run(); });
}

// Each pair is "create 600" then "cancel". Besides ok, the refusal that another client's timer
// would cause (already exists, not found) is expected; any other line or no answer is unexpected,
// and only the first is recorded. Send times are kept only for accepted commands.
void PairLoop::run() {
  PairResult& r = result_;
  bool answered = r.unexpected == 0;
  auto check = [&](const std::optional<std::string>& got, std::string_view refusal, const char* command) {
    if (got == kOk) return true;
    if (!got || *got != refusal) {
      if (r.unexpected++ == 0) r.firstUnexpected = std::string(command) + " -> " + (got ? *got : "(no answer)");
    }
    answered = got.has_value();
    return false;
  };
  // A command left unanswered ends the loop: the daemon is gone or stuck,
  // and each further command would only wait out its deadline.
  for (size_t i = 0; i < pairs_ && answered; ++i) {
    auto sent = Clock::now();
    if (check(r.client->Ask("create 600"), kAlreadyExists, "create 600")) {
      ++r.creates;
      r.createSent.push_back(sent);
    }
    if (!answered) break;
    sent = Clock::now();
    if (check(r.client->Ask("cancel"), kNotFound, "cancel")) {
      ++r.cancels;
      r.cancelSent.push_back(sent);
    }
  }
  pairsDone_.store(true);
  if (!answered) return;
  // Finish comes once the other clients have their events; this client is
  // given as long again after that.
  Clock::time_point deadline = Clock::time_point::max();
  for (;;) {
    long want = want_.load();
    // The 30 s grace starts at the first pass that sees a count from Finish: Finish(20) at time T
    // ends the wait once 20 events have arrived or at T plus 30 s.
    if (want >= 0 && deadline == Clock::time_point::max()) deadline = Clock::now() + 30s;
    size_t have = r.client->Events().size();
    if ((want >= 0 && have >= static_cast<size_t>(want)) || Clock::now() > deadline) break;
    // A 20 ms wait that ends with the connection closed stops the loop, as no more events can
    // come.
    if (!r.client->WaitEvents(have + 1, 20ms) && r.client->Client().Ended()) break;
  }
}

// Storing 0 makes the event wait end at once, since any event count meets it, so the join waits
// only for the pairs still running.
PairLoop::~PairLoop() {
  if (thread_.joinable()) {
    want_.store(0);
    thread_.join();
  }
}

// result_ is returned after the join, so the caller reads it only once the thread has stopped
// writing.
PairResult& PairLoop::Finish(size_t events) {
  want_.store(static_cast<long>(events));
  if (thread_.joinable()) thread_.join();
  return result_;
}

Crowd::Crowd() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epfd_ < 0) throw std::runtime_error("epoll_create1");
}

Crowd::~Crowd() {
  for (Member& m : members_) {
    if (m.fd >= 0) ::close(m.fd);
  }
  ::close(epfd_);
}

// The fd is duplicated and the SocketClient dropped, so Crowd owns the descriptor; the epoll data
// is the member's index, used by Pump. The first failure stops the loop, and members added before
// it stay.
bool Crowd::Connect(const std::string& path, size_t n, std::string* error) {
  for (size_t k = 0; k < n; ++k) {
    std::unique_ptr<testing::SocketClient> c = testing::SocketClient::Connect(path, error);
    if (!c) return false;
    int fd = ::dup(c->Fd());
    if (fd < 0) {
      if (error) *error = std::strerror(errno);
      return false;
    }
    c.reset();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = members_.size();
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      if (error) *error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    members_.push_back(Member{fd, {}, {}, false});
  }
  return true;
}

// MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE. EINTR retries at once
// and EAGAIN retries every 1 ms until kDefaultWait runs out; any other error or a zero-length send
// returns false.
bool Crowd::Send(size_t i, std::string_view line) {
  std::string data = std::string(line) + "\n";
  std::string_view left = data;
  auto deadline = Clock::now() + testing::kDefaultWait;
  while (!left.empty()) {
    ssize_t n = ::send(members_[i].fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (n <= 0) return false;
    left.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Every member is sent to even after one fails; the result is false if any failed.
bool Crowd::SendAll(std::string_view line) {
  bool ok = true;
  for (size_t i = 0; i < members_.size(); ++i) ok = Send(i, line) && ok;
  return ok;
}

// Each ready member is read until EAGAIN and split on newlines; a tail with no newline waits in
// partial for the next read. End of stream or an error marks the member ended and removes it from
// epoll. All lines from one read share its timestamp.
void Crowd::Pump(std::chrono::milliseconds slice) {
  epoll_event events[256];
  int n = ::epoll_wait(epfd_, events, 256, static_cast<int>(slice.count()));
  for (int k = 0; k < n; ++k) {
    Member& m = members_[events[k].data.u64];
    char buf[16384];
    for (;;) {
      ssize_t got = ::recv(m.fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      if (got <= 0) {
        m.ended = true;
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, m.fd, nullptr);
        break;
      }
      auto now = Clock::now();
      m.partial.append(buf, static_cast<size_t>(got));
      size_t start = 0, nl;
      while ((nl = m.partial.find('\n', start)) != std::string::npos) {
        m.lines.push_back(Line{m.partial.substr(start, nl - start), now});
        start = nl + 1;
      }
      m.partial.erase(0, start);
    }
  }
}

// pred is checked before every pump, so a condition already true returns at once; pumps last at
// most 20 ms.
bool Crowd::PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    Pump(std::min(left, std::chrono::milliseconds(20)));
  }
}

// A second Close is a no-op, as fd is already -1.
void Crowd::Close(size_t i) {
  Member& m = members_[i];
  if (m.fd < 0) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, m.fd, nullptr);
  ::close(m.fd);
  m.fd = -1;
  m.ended = true;
}

size_t Crowd::WithLines(size_t n) const {
  size_t count = 0;
  for (const Member& m : members_) count += m.lines.size() >= n;
  return count;
}

size_t Crowd::EndedCount() const {
  size_t count = 0;
  for (const Member& m : members_) count += m.ended;
  return count;
}

// --- limits ---

std::optional<User> StressUser(std::string* why) {
  // Only root can run the daemon as another user. If the user is missing it is created, with uid
  // 48217 when that id is free; a useradd failure is ignored when the user exists afterwards.
  const char* name = "hushmere-stress";
  if (::geteuid() != 0) {
    if (why) *why = "running the daemon as another user needs root";
    return std::nullopt;
  }
  if (!::getpwnam(name)) {
    // A task limit counts every task of the user id, also those outside this
    // container that share it: a system id (999 and down) is often taken on
    // the host, an id this unusual hardly ever.
    std::vector<std::string> argv = {"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir",
                                     "/nonexistent", "--shell", "/usr/sbin/nologin", "--user-group"};
    constexpr uid_t kRareId = 48217;
    if (!::getpwuid(kRareId)) {
      argv.insert(argv.end(), {"--uid", std::to_string(kRareId)});
    }
    argv.push_back(name);
    testing::RunResult r = testing::Run(argv);
    if (r.status != 0 && !::getpwnam(name)) {
      if (why) *why = "useradd failed: " + r.err;
      return std::nullopt;
    }
  }
  const passwd* pw = ::getpwnam(name);
  if (!pw) {
    if (why) *why = "no user " + std::string(name);
    return std::nullopt;
  }
  return User{pw->pw_uid, pw->pw_gid, name};
}

// The command is an optional setpriv that sets the real and effective uid and gid and clears
// supplementary groups, then prlimit with the given limits, then the daemon.
std::unique_ptr<Subprocess> StartLimitedDaemon(const EnvChanges& env, const std::optional<User>& user,
                                               const std::vector<std::string>& limits) {
  std::vector<std::string> argv;
  if (user) {
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
            "--clear-groups", "--"};
  }
  argv.push_back("/usr/bin/prlimit");
  argv.insert(argv.end(), limits.begin(), limits.end());
  argv.push_back("--");
  argv.push_back(HUSHMERE_DAEMON_PATH);
  return std::make_unique<Subprocess>(argv, env);
}

}  // namespace hushmere::stress
