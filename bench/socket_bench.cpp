// Socket requests: the daemon's control socket against ref_line_server, a
// bare one-thread epoll server with the same line framing (one connection per
// client). Every line's latency (sent to answered) is recorded; each figure
// is given as the mean (wall time of a round over its operations) and as the
// p50 and p99 of the round's latencies, in microseconds.
//
// Loads, quiet:
//   has / get, 1 and 32 clients, each client with one request in flight,
//     against the echo server (every line written back);
//   "create 600" + "cancel", 1 client, against the echo server (per pair);
//   accepted create/cancel, 32 clients: the clients take turns (one pair at a
//     time, so every command is accepted) and every command sends an event to
//     all 32; against the broadcast server, whose lines "broadcast <event>"
//     are answered and written to all 32 alike. The round ends when every
//     client has read every event; the figure is per command;
//   create/cancel racing, 32 clients: every client sends its pairs at once;
//     most lines are refused (the timer is there / not there). Accepted and
//     refused lines are reported apart, against ref_line_server --slot, which
//     keeps one slot the same way (accepts, answers and broadcasts, or
//     refuses).
// Under load (BENCH_LOAD busy processes, default 4, on the 2 cores at normal
// priority, started by this benchmark): has and get with 1 client, against
// the echo server and, to tell where a tail comes from, the minimal sd-bus
// and GIO services' sockets (one thread on sd-event; GLib's main loop). For
// has, the servers' threads are sampled before and after each round
// (/proc/<pid>/task/*/schedstat and status): CPU per request, time spent
// runnable but waiting for a CPU, and context switches of every thread.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace bench;

namespace {

enum class Mode { Parallel, Turns };

struct Result {
  double usPerOp = NAN;
  std::vector<double> okUs;       // latencies of lines answered without an error
  std::vector<double> refusedUs;  // of lines answered {"ok":false,...}
};

struct ClientState {
  int fd;
  std::string in;
  size_t next = 0;     // index into the cycle of the next line to send
  int cyclesLeft = 0;  // cycles still to complete
  Ns sentAt = 0;
  long events = 0;
};

class Clients {
 public:
  Clients(const std::string& path, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = UnixConnect(path, true);
      if (fd < 0) Die("connect %s: %s", path.c_str(), ErrnoText(errno).c_str());
      clients_.push_back({fd, {}});
    }
  }
  ~Clients() {
    for (auto& c : clients_) close(c.fd);
  }

  // Parallel: every client runs cyclesPerClient cycles, one line in flight
  // each. Turns: one client at a time runs one cycle, then the next client,
  // until each has run cyclesPerClient; the round then also waits until every
  // client has read one event per line sent. opsPerCycle divides the wall
  // time (1 for a request, 1 for a pair, 2 for a pair counted per command).
  Result Run(const std::vector<std::string>& cycle, int cyclesPerClient, Mode mode, int opsPerCycle, Ns timeout,
             std::string& problem) {
    Result res;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < clients_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, clients_[i].fd, &ev);
    }
    const long totalCycles = static_cast<long>(cyclesPerClient) * static_cast<long>(clients_.size());
    const long expectEvents = mode == Mode::Turns ? totalCycles * static_cast<long>(cycle.size()) : 0;
    size_t busy = mode == Mode::Parallel ? clients_.size() : 1;
    size_t holder = 0;
    long turnsLeft = totalCycles;
    res.okUs.reserve(static_cast<size_t>(totalCycles) * cycle.size());
    Ns start = MonoNow();
    Ns deadline = start + timeout;
    for (auto& c : clients_) {
      c.in.clear();
      c.next = 0;
      c.events = 0;
      c.cyclesLeft = mode == Mode::Parallel ? cyclesPerClient : 1;
      if (mode == Mode::Parallel) sendNext(c, cycle);
    }
    if (mode == Mode::Turns) sendNext(clients_[0], cycle);
    auto eventsShort = [&] {
      for (const auto& c : clients_) {
        if (c.events < expectEvents) return true;
      }
      return false;
    };
    std::vector<epoll_event> events(64);
    char buf[65536];
    while (busy > 0 || (mode == Mode::Turns && eventsShort())) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      if (MonoNow() > deadline) {
        problem = Fmt("timed out with %zu of %zu clients unfinished", busy, clients_.size());
        break;
      }
      for (int i = 0; i < n && problem.empty(); ++i) {
        ClientState& c = clients_[events[i].data.u64];
        ssize_t r = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          problem = "the server closed a connection";
          break;
        }
        Ns now = MonoNow();
        c.in.append(buf, static_cast<size_t>(r));
        size_t nl;
        while ((nl = c.in.find('\n')) != std::string::npos) {
          bool event = IsEventLine(c.in);
          bool refused = c.in.rfind("{\"ok\":false", 0) == 0;
          c.in.erase(0, nl + 1);
          if (event) {
            c.events++;
            continue;
          }
          double us = static_cast<double>(now - c.sentAt) / 1000.0;
          (refused ? res.refusedUs : res.okUs).push_back(us);
          c.next = (c.next + 1) % cycle.size();
          if (c.next == 0 && --c.cyclesLeft == 0) {
            if (mode == Mode::Parallel) {
              busy--;
              continue;
            }
            if (--turnsLeft == 0) {
              busy = 0;
              continue;
            }
            holder = (holder + 1) % clients_.size();
            clients_[holder].cyclesLeft = 1;
            sendNext(clients_[holder], cycle);
            continue;
          }
          sendNext(c, cycle);
        }
      }
      if (!problem.empty()) break;
    }
    Ns elapsed = MonoNow() - start;
    close(ep);
    if (!problem.empty()) return Result{};
    res.usPerOp = static_cast<double>(elapsed) / 1000.0 / (static_cast<double>(totalCycles) * opsPerCycle);
    return res;
  }

  // Reads away whatever is left (events after the last answer).
  void Drain() {
    char buf[65536];
    for (auto& c : clients_) {
      while (recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    }
  }

 private:
  static void sendNext(ClientState& c, const std::vector<std::string>& cycle) {
    c.sentAt = MonoNow();
    if (!WriteAll(c.fd, cycle[c.next] + "\n")) Die("send: %s", ErrnoText(errno).c_str());
  }

  std::vector<ClientState> clients_;
};

struct Server {
  std::string name;
  std::string path;
  pid_t pid;
};

struct Load {
  std::string name;
  std::vector<std::string> cycle;  // lines sent in turn; one cycle is one operation
  int clients;
  int cyclesPerClient;
  std::string unit = "us/req";
  Mode mode = Mode::Parallel;
  int opsPerCycle = 1;
  // Per server (same order as the servers given), the cycle when it differs.
  std::vector<std::vector<std::string>> cycleOf = {};
};

// The threads' counters summed over the rounds, per thread name.
struct ThreadLoad {
  std::map<std::string, TaskSched> byName;
  long requests = 0;
  void Add(pid_t pid, const std::map<pid_t, TaskSched>& before, const std::map<pid_t, TaskSched>& after, long reqs) {
    requests += reqs;
    for (const auto& [tid, a] : after) {
      auto b = before.find(tid);
      TaskSched& t = byName[a.name + (tid == pid ? " (main)" : "")];
      t.runNs += a.runNs - (b == before.end() ? 0 : b->second.runNs);
      t.waitNs += a.waitNs - (b == before.end() ? 0 : b->second.waitNs);
      t.voluntary += a.voluntary - (b == before.end() ? 0 : b->second.voluntary);
      t.involuntary += a.involuntary - (b == before.end() ? 0 : b->second.involuntary);
    }
  }
};

class SocketBench {
 public:
  SocketBench(Report& report) : report_(report) {}

  // Runs load against servers, interleaved; the figures (mean, p50, p99, and
  // for a load with refusals the refused lines apart). Gives the ratio
  // statistics of the daemon over the first reference: mean, p50, p99.
  std::vector<Stats> Run(const std::string& figure, const Load& load, const std::vector<Server>& servers,
                         std::vector<ThreadLoad>* threads = nullptr) {
    const Ns timeout = EnvLong("BENCH_RUN_TIMEOUT", 60) * kSec;
    std::vector<std::unique_ptr<Clients>> clients;
    clients.reserve(servers.size());
    for (const Server& s : servers) clients.push_back(std::make_unique<Clients>(s.path, load.clients));
    const size_t n = servers.size();
    std::vector<Contender> mean(n), p50(n), p99(n), rp50(n), rp99(n), share(n);
    for (size_t k = 0; k < n; ++k) {
      mean[k].name = p50[k].name = p99[k].name = rp50[k].name = rp99[k].name = share[k].name = servers[k].name;
    }
    std::vector<std::string> problems;
    bool anyRefused = false;
    for (int round = -1; round < Rounds(); ++round) {
      std::vector<Result> res(n);
      for (size_t k : RoundOrder(round, n)) {
        std::string problem;
        const auto& cycle = load.cycleOf.empty() ? load.cycle : load.cycleOf[k];
        std::map<pid_t, TaskSched> before;
        if (threads && round >= 0) before = SampleTasks(servers[k].pid);
        res[k] = clients[k]->Run(cycle, load.cyclesPerClient, load.mode, load.opsPerCycle, timeout, problem);
        if (threads && round >= 0) {
          (*threads)[k].Add(servers[k].pid, before, SampleTasks(servers[k].pid),
                            static_cast<long>(load.cyclesPerClient) * load.clients);
        }
        clients[k]->Drain();
        if (!problem.empty()) problems.push_back(servers[k].name + ": " + problem);
      }
      if (round < 0) continue;
      for (size_t k = 0; k < n; ++k) {
        const Result& r = res[k];
        mean[k].samples.push_back(r.usPerOp);
        p50[k].samples.push_back(Percentile(r.okUs, 50));
        p99[k].samples.push_back(Percentile(r.okUs, 99));
        rp50[k].samples.push_back(Percentile(r.refusedUs, 50));
        rp99[k].samples.push_back(Percentile(r.refusedUs, 99));
        size_t lines = r.okUs.size() + r.refusedUs.size();
        share[k].samples.push_back(lines ? 100.0 * static_cast<double>(r.refusedUs.size()) / static_cast<double>(lines)
                                         : NAN);
        if (!r.refusedUs.empty()) anyRefused = true;
      }
    }
    Say("%s done", figure.c_str());
    std::vector<Stats> out;
    auto first = [](const std::vector<Stats>& v) { return v.empty() ? Stats{} : v[0]; };
    out.push_back(first(report_.Figure(figure + ", mean", load.unit, mean)));
    const char* what = anyRefused ? " (accepted lines)" : "";
    out.push_back(first(report_.Figure(figure + ", p50" + what, "us", p50)));
    out.push_back(first(report_.Figure(figure + ", p99" + what, "us", p99)));
    if (anyRefused) {
      report_.Figure(figure + ", p50 (refused lines)", "us", rp50);
      report_.Figure(figure + ", p99 (refused lines)", "us", rp99);
      report_.Figure(figure + ", refused", "%", share);
    }
    for (const std::string& p : problems) report_.Problem(figure, p);
    return out;
  }

 private:
  Report& report_;
};

void waitListening(const std::string& path, const char* who) {
  Ns deadline = MonoNow() + 20 * kSec;
  for (;;) {
    int fd = UnixConnect(path);
    if (fd >= 0) {
      LineClient c(fd);
      if (c.Request("has", deadline)) return;
    }
    if (MonoNow() > deadline) Die("%s did not answer on its socket", who);
    g_usleep(1000);
  }
}

void keepTriple(const std::string& key, const std::vector<Stats>& r) {
  Report::Keep(key + ".mean", RatioText(r[0]));
  Report::Keep(key + ".p50", RatioText(r[1]));
  Report::Keep(key + ".p99", RatioText(r[2]));
}

void printThreads(Report& report, const std::string& figure, const std::vector<Server>& servers,
                  const std::vector<ThreadLoad>& threads) {
  for (size_t k = 0; k < servers.size(); ++k) {
    const ThreadLoad& t = threads[k];
    if (t.requests == 0) continue;
    double reqs = static_cast<double>(t.requests);
    Ns run = 0, wait = 0;
    std::string perThread;
    for (const auto& [name, s] : t.byName) {
      run += s.runNs;
      wait += s.waitNs;
      perThread += Fmt("  %s: %.3f vol + %.3f invol switches/req", name.c_str(),
                       static_cast<double>(s.voluntary) / reqs, static_cast<double>(s.involuntary) / reqs);
    }
    report.Line(Fmt("%-44s %-22s CPU %.1f us/req, runnable but not running %.1f us/req;%s", figure.c_str(),
                    servers[k].name.c_str(), static_cast<double>(run) / reqs / 1000.0,
                    static_cast<double>(wait) / reqs / 1000.0, perThread.c_str()));
  }
}

}  // namespace

int main() {
  StartBenchmark(static_cast<unsigned>(EnvLong("BENCH_TIMEOUT", 1200)));
  RaiseFileLimit(4096);
  Report report("socket requests");
  PrivateBus bus;
  TempDir dir;
  Daemon daemon(bus, dir);
  if (!daemon.WaitSocket(30 * kSec)) Die("the daemon did not answer on its socket:\n%s", daemon.Log().c_str());
  const std::string echoPath = dir.File("echo.sock");
  const std::string slotPath = dir.File("slot.sock");
  const std::string sdbusPath = dir.File("sdbus.sock");
  const std::string gioPath = dir.File("gio.sock");
  Child echo(Child::Options{.argv = {Tool("ref_line_server"), echoPath}});
  Child slot(Child::Options{.argv = {Tool("ref_line_server"), slotPath, "--slot"}});
  const Env busEnv = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}};
  Child sdbus(Child::Options{.argv = {Tool("ref_sdbus_service"), "bench.SdBus", sdbusPath}, .env = busEnv});
  Child gio(Child::Options{.argv = {Tool("ref_gio_service"), "bench.Gio", gioPath}, .env = busEnv});
  waitListening(echoPath, "ref_line_server");
  waitListening(slotPath, "ref_line_server --slot");
  waitListening(sdbusPath, "ref_sdbus_service");
  waitListening(gioPath, "ref_gio_service");

  const Server ours{"daemon", daemon.SocketPath(), daemon.Pid()};
  const Server echoServer{"echo server", echoPath, echo.Pid()};
  const std::vector<Server> vsEcho = {ours, echoServer};
  SocketBench bench(report);
  // BENCH_SOCKET_PASSES=load runs the pass under load alone (sched_tail.sh).
  const char* passes = std::getenv("BENCH_SOCKET_PASSES");
  const std::string only = passes && *passes ? passes : "quiet,load";
  if (only.find("quiet") != std::string::npos) {
    std::vector<ThreadLoad> quietThreads(2);
    keepTriple("socket.has1",
               bench.Run("socket has, 1 client", {"has", {"has"}, 1, Scaled(2000)}, vsEcho, &quietThreads));
    printThreads(report, "socket has, 1 client: threads", vsEcho, quietThreads);
    keepTriple("socket.get1", bench.Run("socket get, 1 client", {"get", {"get"}, 1, Scaled(2000)}, vsEcho));
    std::vector<ThreadLoad> pairThreads(2);
    keepTriple("socket.pair1",
               bench.Run("socket create 600 + cancel, 1 client",
                         {"pair", {"create 600", "cancel"}, 1, Scaled(500), "us/pair"}, vsEcho, &pairThreads));
    printThreads(report, "socket create + cancel: threads, per pair", vsEcho, pairThreads);
    bench.Run("socket has, 32 clients", {"has", {"has"}, 32, Scaled(100)}, vsEcho);
    bench.Run("socket get, 32 clients", {"get", {"get"}, 32, Scaled(100)}, vsEcho);
    {
      Load turns{"turns",
                 {"create 600", "cancel"},
                 32,
                 Scaled(10),
                 "us/cmd",
                 Mode::Turns,
                 2,
                 {{"create 600", "cancel"},
                  {R"(broadcast {"event":"TimerConfigured"})", R"(broadcast {"event":"TimerRemoved"})"}}};
      keepTriple("socket.accepted32", bench.Run("socket accepted create/cancel, 32 clients", turns,
                                                {ours, {"broadcast server", echoPath, echo.Pid()}}));
    }
    bench.Run("socket create/cancel racing, 32 clients",
              {"racing", {"create 600", "cancel"}, 32, Scaled(20), "us/line", Mode::Parallel, 2},
              {ours, {"slot server", slotPath, slot.Pid()}});
  }

  const int hogs = static_cast<int>(EnvLong("BENCH_LOAD", 4));
  if (hogs > 0 && only.find("load") != std::string::npos) {
    CpuHogs load(hogs);
    g_usleep(200000);
    report.Line(Fmt("under load: %d busy processes at normal priority on %ld cores (load average now %.1f)", hogs,
                    sysconf(_SC_NPROCESSORS_ONLN), LoadAverage()));
    const std::vector<Server> four = {
        ours, echoServer, {"sd-bus service", sdbusPath, sdbus.Pid()}, {"GIO service", gioPath, gio.Pid()}};
    std::vector<ThreadLoad> threads(four.size());
    keepTriple("socket.has1load",
               bench.Run("socket has, 1 client, under load", {"has", {"has"}, 1, Scaled(2000)}, four, &threads));
    printThreads(report, "socket has under load: threads", four, threads);
    keepTriple("socket.get1load",
               bench.Run("socket get, 1 client, under load", {"get", {"get"}, 1, Scaled(2000)}, four));
  }
  ProcSample s = SampleProc(daemon.Pid());
  std::printf("%-44s daemon after the loads: %ld threads, RSS %.1f MB\n", "socket", s.threads,
              static_cast<double>(s.rssKb) / 1024.0);
  auto status = daemon.Stop();
  if (!status || *status != 0) report.Problem("socket", "the daemon did not stop cleanly");
  report.PrintSummary();
  return 0;
}
