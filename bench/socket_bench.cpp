// Socket requests: the daemon's control socket against ref_line_server, a
// bare one-thread epoll server with the same line framing that writes every
// line back (one connection per client). Loads: "has", "get", and a
// "create 600" + "cancel" pair; with 1 client and with 32 clients. Each client
// keeps one request in flight (sends the next line when the answer to the
// last has come); the figure is the wall time of a round divided by the
// requests (pairs) that all clients made in it, in microseconds. Event lines
// that the daemon pushes in between are read and skipped.
//
// With 32 clients the pairs race for the one timer: most creates are refused
// (a timer exists) and every success sends an event to all 32 clients. That
// is the daemon's real work for that traffic, so it stays in the figure.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace bench;

namespace {

struct Load {
  std::string name;
  std::vector<std::string> cycle;  // lines sent in turn; one cycle is one operation
  int clients;
  int cyclesPerClient;
};

struct ClientState {
  int fd;
  std::string in;
  size_t next = 0;     // index into the cycle of the next line to send
  int cyclesLeft = 0;  // cycles still to complete
};

class Clients {
 public:
  Clients(const std::string& path, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = UnixConnect(path, true);
      if (fd < 0) Die("connect %s: %s", path.c_str(), std::strerror(errno));
      clients_.push_back({fd, {}});
    }
  }
  ~Clients() {
    for (auto& c : clients_) close(c.fd);
  }

  // Runs cyclesPerClient cycles on every client; microseconds per cycle, or
  // NaN with problem set.
  double Run(const std::vector<std::string>& cycle, int cyclesPerClient, Ns timeout, std::string& problem,
             long& refused) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < clients_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, clients_[i].fd, &ev);
    }
    size_t busy = clients_.size();
    Ns start = MonoNow();
    Ns deadline = start + timeout;
    for (auto& c : clients_) {
      c.in.clear();
      c.next = 0;
      c.cyclesLeft = cyclesPerClient;
      sendNext(c, cycle);
    }
    std::vector<epoll_event> events(64);
    char buf[65536];
    while (busy > 0) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      if (MonoNow() > deadline) {
        problem = Fmt("timed out with %zu of %zu clients unfinished", busy, clients_.size());
        break;
      }
      for (int i = 0; i < n; ++i) {
        ClientState& c = clients_[events[i].data.u64];
        ssize_t r = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          problem = "the server closed a connection";
          busy = 0;
          break;
        }
        c.in.append(buf, static_cast<size_t>(r));
        size_t nl;
        while ((nl = c.in.find('\n')) != std::string::npos) {
          std::string line = c.in.substr(0, nl);
          c.in.erase(0, nl + 1);
          if (IsEventLine(line)) continue;
          if (line.rfind("{\"ok\":false", 0) == 0) refused++;
          c.next = (c.next + 1) % cycle.size();
          if (c.next == 0 && --c.cyclesLeft == 0) {
            busy--;
            continue;
          }
          sendNext(c, cycle);
        }
      }
    }
    Ns elapsed = MonoNow() - start;
    close(ep);
    if (!problem.empty()) return NAN;
    return static_cast<double>(elapsed) / 1000.0 / (static_cast<double>(cyclesPerClient) * clients_.size());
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
    if (!WriteAll(c.fd, cycle[c.next] + "\n")) Die("send: %s", std::strerror(errno));
  }

  std::vector<ClientState> clients_;
};

}  // namespace

int main() {
  StartBenchmark(static_cast<unsigned>(EnvLong("BENCH_TIMEOUT", 900)));
  RaiseFileLimit(4096);
  Report report("socket requests");
  PrivateBus bus;
  TempDir dir;
  Daemon daemon(bus, dir);
  if (!daemon.WaitSocket(30 * kSec)) Die("the daemon did not answer on its socket:\n%s", daemon.Log().c_str());
  const std::string echoPath = dir.File("echo.sock");
  Child echo(Child::Options{.argv = {Tool("ref_line_server"), echoPath}});
  {
    Ns deadline = MonoNow() + 10 * kSec;
    int fd = -1;
    while ((fd = UnixConnect(echoPath)) < 0 && MonoNow() < deadline) g_usleep(1000);
    if (fd < 0) Die("ref_line_server did not listen");
    close(fd);
  }
  const Ns timeout = EnvLong("BENCH_RUN_TIMEOUT", 60) * kSec;
  const std::vector<Load> loads = {
      {"has, 1 client", {"has"}, 1, Scaled(2000)},
      {"get, 1 client", {"get"}, 1, Scaled(2000)},
      {"create 600 + cancel, 1 client", {"create 600", "cancel"}, 1, Scaled(500)},
      {"has, 32 clients", {"has"}, 32, Scaled(100)},
      {"get, 32 clients", {"get"}, 32, Scaled(100)},
      {"create 600 + cancel, 32 clients", {"create 600", "cancel"}, 32, Scaled(20)},
  };
  for (const Load& load : loads) {
    const std::string figure = "socket " + load.name;
    const std::string unit = load.cycle.size() > 1 ? "us/pair" : "us/req";
    Clients ours(daemon.SocketPath(), load.clients);
    Clients floor(echoPath, load.clients);
    std::vector<Contender> c = {{"daemon", {}}, {"echo server", {}}};
    std::vector<std::string> problems;
    long refused = 0, ignored = 0;
    for (int round = -1; round < Rounds(); ++round) {
      std::string p1, p2;
      double a = ours.Run(load.cycle, load.cyclesPerClient, timeout, p1, round < 0 ? ignored : refused);
      ours.Drain();
      double b = floor.Run(load.cycle, load.cyclesPerClient, timeout, p2, ignored);
      floor.Drain();
      if (!p1.empty()) problems.push_back("daemon: " + p1);
      if (!p2.empty()) problems.push_back("echo server: " + p2);
      if (round < 0) continue;
      c[0].samples.push_back(a);
      c[1].samples.push_back(b);
    }
    Say("%s done", figure.c_str());
    report.Figure(figure, unit, c);
    if (load.cycle.size() > 1) {
      std::printf("%-44s daemon refused %ld of %ld lines (timer already there / not there)\n", figure.c_str(),
                  refused, 2L * load.cyclesPerClient * load.clients * Rounds());
    }
    for (const std::string& p : problems) report.Problem(figure, p);
  }
  ProcSample s = SampleProc(daemon.Pid());
  std::printf("%-44s daemon after the loads: %ld threads, RSS %.1f MB\n", "socket", s.threads, s.rssKb / 1024.0);
  auto status = daemon.Stop();
  if (!status || *status != 0) report.Problem("socket", "the daemon did not stop cleanly");
  report.PrintSummary();
  return 0;
}
