// Fan-out: one event to 100 and to 500 connected clients, timed from the
// moment a control client sends the line that causes it until every one of
// the clients has read the event line. Contenders, taking turns to go first:
//   daemon       "create 600" on the control connection; the event is
//                TimerConfigured ("cancel", untimed, clears the timer again)
//   bare server  ref_line_server: "broadcast <event line>" makes it write the
//                line to every connection (non-blocking, a queue per client)
// Then the same with one more client that never reads: in each round it
// connects first, the clients after it, and just before the event it writes
// "has" lines without reading any answer until its socket stays full (both
// directions are then full), so the server cannot write to it. A fresh one is
// used in every round, since a server may drop it.
#include <poll.h>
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

// A client that never reads: connected and answered once (so the server
// surely has it), then left to be filled by fill().
int stalledClient(const std::string& path) {
  int fd = UnixConnect(path);
  if (fd < 0) return -1;
  std::string buf, answer;
  if (!WriteAll(fd, "has\n") || !ReadLineFd(fd, buf, answer, MonoNow() + 30 * kSec)) {
    close(fd);
    return -1;
  }
  return fd;
}

enum class Fill { Full, Dropped, StillReading };

// Writes "has" lines to fd without reading until its socket stays full in
// both directions. A server may instead drop such a client (Dropped), or keep
// reading for the 10 s this tries (StillReading); the round goes on either way.
Fill fill(int fd) {
  std::string chunk;
  for (int i = 0; i < 16384; ++i) chunk += "has\n";
  Ns deadline = MonoNow() + 10 * kSec;
  while (MonoNow() < deadline) {
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) continue;
    if (n < 0 && errno != EAGAIN) return Fill::Dropped;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 50) == 0) return Fill::Full;  // no room for 50 ms: the server stopped reading
    if (p.revents & (POLLERR | POLLHUP)) return Fill::Dropped;
  }
  return Fill::StillReading;
}

class Readers {
 public:
  Readers(const std::string& path, int count) : ep_(epoll_create1(EPOLL_CLOEXEC)) {
    for (int i = 0; i < count; ++i) {
      int fd = UnixConnect(path);
      if (fd < 0) Die("connect %s: %s (client %d)", path.c_str(), ErrnoText(errno).c_str(), i);
      // One answered line each, so every client is surely accepted and served.
      std::string buf, answer;
      if (!WriteAll(fd, "has\n") || !ReadLineFd(fd, buf, answer, MonoNow() + 30 * kSec)) {
        Die("client %d got no answer", i);
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(fds_.size());
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      fds_.push_back(fd);
      bufs_.push_back(buf);
    }
  }
  ~Readers() {
    for (int fd : fds_) close(fd);
    close(ep_);
  }

  // Waits until every client has read a line equal to line; false at the
  // deadline.
  bool WaitAll(const std::string& line, Ns deadline, size_t& got) {
    std::vector<bool> done(fds_.size(), false);
    got = 0;
    // Lines already read count too.
    for (size_t i = 0; i < fds_.size(); ++i) done[i] = take(i, line) || done[i];
    for (bool d : done) got += d;
    std::vector<epoll_event> events(256);
    char buf[4096];
    while (got < fds_.size()) {
      Ns left = deadline - MonoNow();
      if (left <= 0) return false;
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(std::min<Ns>(left / kMs + 1, 1000)));
      for (int k = 0; k < n; ++k) {
        size_t i = events[k].data.u32;
        ssize_t r = recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0) Die("the server closed reader %zu", i);
        if (r < 0) continue;
        bufs_[i].append(buf, static_cast<size_t>(r));
        if (!done[i] && take(i, line)) {
          done[i] = true;
          got++;
        }
      }
    }
    return true;
  }

  size_t Size() const { return fds_.size(); }

 private:
  // Consumes lines of client i up to and including line; true if found.
  bool take(size_t i, const std::string& line) {
    std::string& b = bufs_[i];
    size_t start = 0;
    for (;;) {
      size_t nl = b.find('\n', start);
      if (nl == std::string::npos) {
        b.erase(0, start);
        return false;
      }
      bool match = b.compare(start, nl - start, line) == 0;
      start = nl + 1;
      if (match) {
        b.erase(0, start);
        return true;
      }
    }
  }

  int ep_;
  std::vector<int> fds_;
  std::vector<std::string> bufs_;
};

struct Server {
  std::string name;
  std::string path;
  std::string fire;   // the line that causes the timed event
  std::string event;  // the event line the clients wait for
  std::string undo;   // the line that clears the state again (untimed)
  std::string undoEvent;
};

// Reads the control client's answer, skipping events.
void readAnswer(LineClient& ctl, Ns deadline) {
  for (;;) {
    auto line = ctl.ReadLine(deadline);
    if (!line) Die("the control client got no answer");
    if (!IsEventLine(*line)) return;
  }
}

// One round against server: ms from sending fire until all readers read the
// event, or NaN with problem set. With stalled, a client that never reads is
// connected first and the readers after it (fresh ones, clients of them), so
// that it is the oldest connection when the event goes out.
double once(const Server& s, Readers* persistent, int clients, LineClient& ctl, bool stalled, Ns timeout,
            std::string& problem, std::map<std::string, int>& notes) {
  int stuck = -1;
  std::unique_ptr<Readers> fresh;
  if (stalled) {
    stuck = stalledClient(s.path);
    if (stuck < 0) {
      problem = "the client meant to stall got no answer";
      return NAN;
    }
    fresh = std::make_unique<Readers>(s.path, clients);
    switch (fill(stuck)) {
      case Fill::Full: break;
      case Fill::Dropped: notes["dropped the client that never reads before the event"]++; break;
      case Fill::StillReading: notes["still read the non-reading client's lines after 10 s"]++; break;
    }
  }
  Readers& readers = stalled ? *fresh : *persistent;
  size_t got = 0;
  Ns t0 = MonoNow();
  ctl.Send(s.fire);
  bool ok = readers.WaitAll(s.event, t0 + timeout, got);
  Ns t1 = MonoNow();
  if (!ok) problem = Fmt("timed out: %zu of %zu clients had the event", got, readers.Size());
  readAnswer(ctl, MonoNow() + timeout);
  ctl.Send(s.undo);
  if (!readers.WaitAll(s.undoEvent, MonoNow() + timeout, got)) {
    problem += problem.empty() ? "" : "; ";
    problem += "the clearing event did not reach every client";
  }
  readAnswer(ctl, MonoNow() + timeout);
  ctl.Drain();
  if (stuck >= 0) close(stuck);
  return ok ? static_cast<double>(t1 - t0) / kMs : NAN;
}

}  // namespace

int main() {
  StartBenchmark(static_cast<unsigned>(EnvLong("BENCH_TIMEOUT", 900)));
  RaiseFileLimit(8192);
  Report report("fan-out");
  PrivateBus bus;
  TempDir dir;
  Daemon daemon(bus, dir);
  if (!daemon.WaitSocket(30 * kSec)) Die("the daemon did not answer on its socket:\n%s", daemon.Log().c_str());
  const std::string barePath = dir.File("bare.sock");
  Child bare(Child::Options{.argv = {Tool("ref_line_server"), barePath}});
  {
    Ns deadline = MonoNow() + 10 * kSec;
    int fd = -1;
    while ((fd = UnixConnect(barePath)) < 0 && MonoNow() < deadline) g_usleep(1000);
    if (fd < 0) Die("ref_line_server did not listen");
    close(fd);
  }
  const Server servers[] = {
      {"daemon", daemon.SocketPath(), "create 600", R"({"event":"TimerConfigured"})", "cancel",
       R"({"event":"TimerRemoved"})"},
      {"bare server", barePath, R"(broadcast {"event":"TimerConfigured"})", R"({"event":"TimerConfigured"})",
       R"(broadcast {"event":"TimerRemoved"})", R"({"event":"TimerRemoved"})"},
  };
  const Ns timeout = EnvLong("BENCH_RUN_TIMEOUT", 60) * kSec;
  for (int clients : {100, 500}) {
    std::vector<std::unique_ptr<LineClient>> ctls;
    for (const Server& srv : servers) ctls.push_back(std::make_unique<LineClient>(UnixConnect(srv.path)));
    for (bool stalled : {false, true}) {
      const std::string figure = Fmt("fan-out to %d clients%s", clients, stalled ? ", 1 never reads" : "");
      std::vector<std::unique_ptr<Readers>> readers;
      if (!stalled) {
        for (const Server& srv : servers) readers.push_back(std::make_unique<Readers>(srv.path, clients));
      }
      std::vector<Contender> c = {{servers[0].name, {}}, {servers[1].name, {}}};
      std::vector<std::string> problems;
      std::map<std::string, int> notes[2];
      for (int round = stalled ? 0 : -1; round < Rounds(); ++round) {
        for (size_t k : RoundOrder(round, 2)) {
          std::string problem;
          double v = once(servers[k], stalled ? nullptr : readers[k].get(), clients, *ctls[k], stalled, timeout,
                          problem, notes[k]);
          if (!problem.empty()) problems.push_back(servers[k].name + ": " + problem);
          if (round >= 0) c[k].samples.push_back(v);
        }
      }
      Say("%s done", figure.c_str());
      report.Figure(figure, "ms", c);
      for (size_t k = 0; k < 2; ++k) {
        for (const auto& [what, count] : notes[k]) {
          std::printf("%-44s %s %s in %d rounds\n", figure.c_str(), servers[k].name.c_str(), what.c_str(), count);
        }
      }
      for (const std::string& p : problems) report.Problem(figure, p);
      if (!stalled) {
        ProcSample ps = SampleProc(daemon.Pid());
        std::printf("%-44s daemon with %d clients connected: %ld threads, RSS %.1f MB\n", "fan-out", clients + 2,
                    ps.threads, static_cast<double>(ps.rssKb) / 1024.0);
      }
    }
  }
  auto status = daemon.Stop(30 * kSec);
  if (!status || *status != 0) report.Problem("fan-out", "the daemon did not stop cleanly");
  report.PrintSummary();
  return 0;
}
