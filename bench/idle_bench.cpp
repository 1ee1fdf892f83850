// Idle and growth of the daemon process.
//
// Part 1, interleaved rounds: the daemon against ref_sdbus_service and
// ref_gio_service (minimal daemons on sd-bus and on GIO that own a bus name
// and answer on a Unix socket), each started fresh, asked once on its socket,
// left to settle, then sampled: threads, RSS (VmRSS of /proc/<pid>/status)
// and PSS (/proc/<pid>/smaps_rollup).
//
// Part 2, one pass over the daemon alone: after start; with a timer armed;
// with 100 and with 1,000 clients connected; after those clients left; during
// and after 3,000 "create 600" + "cancel" pairs sent by one client while
// another client never reads; after all clients left. Wake-ups: context
// switches (voluntary + involuntary, summed over the threads) while idle for
// BENCH_IDLE_SECONDS (default 15), scaled to one minute, after start and at
// the end; and the same for the minimal daemons.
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

Ns settle() { return EnvLong("BENCH_SETTLE_MS", 500) * kMs; }

void pause(Ns ns) { g_usleep(static_cast<gulong>(ns / 1000)); }

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

double wakeupsPerMinute(pid_t pid) {
  const long seconds = EnvLong("BENCH_IDLE_SECONDS", 15);
  long before = ContextSwitches(pid);
  pause(seconds * kSec);
  long after = ContextSwitches(pid);
  if (before < 0 || after < 0) return NAN;
  return static_cast<double>(after - before) * 60.0 / static_cast<double>(seconds);
}

std::unique_ptr<Child> startReference(const PrivateBus& bus, const std::string& tool, const std::string& socketPath) {
  auto ref = std::make_unique<Child>(Child::Options{.argv = {Tool(tool), "bench.Reference", socketPath},
                                                    .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}}});
  Ns deadline = MonoNow() + 20 * kSec;
  for (;;) {
    int fd = UnixConnect(socketPath);
    if (fd >= 0) {
      LineClient c(fd);
      if (c.Request("has", deadline)) return ref;
    }
    if (MonoNow() > deadline) Die("%s did not answer on its socket", tool.c_str());
    pause(kMs);
  }
}

struct Phase {
  std::string name;
  ProcSample s;
};

class Growth {
 public:
  Growth(Report& report) : report_(report) {}

  void Sample(const std::string& name, pid_t pid) {
    ProcSample s = SampleProc(pid);
    if (!s.ok) {
      report_.Problem("idle " + name, "the daemon is gone");
      return;
    }
    report_.Line(Fmt("%-44s %-22s threads %6ld   RSS %7.2f MB   PSS %7.2f MB", ("growth: " + name).c_str(), "daemon",
                     s.threads, mb(s.rssKb), mb(s.pssKb)));
    phases_.push_back({name, s});
  }

  const ProcSample* Find(const std::string& name) const {
    for (const Phase& p : phases_) {
      if (p.name == name) return &p.s;
    }
    return nullptr;
  }

 private:
  Report& report_;
  std::vector<Phase> phases_;
};

}  // namespace

int main() {
  StartBenchmark(static_cast<unsigned>(EnvLong("BENCH_TIMEOUT", 900)));
  const long fileLimit = RaiseFileLimit(8192);
  if (fileLimit < 2100) Die("the open-file limit is %ld; 1,000 clients need more", fileLimit);
  Report report("idle and growth");
  PrivateBus bus;

  // Part 1: idle, daemon against the minimal daemons.
  const std::string refTools[] = {"ref_sdbus_service", "ref_gio_service"};
  {
    std::vector<Contender> threads = {{"daemon", {}}, {"minimal sd-bus daemon", {}}, {"minimal GIO daemon", {}}};
    std::vector<Contender> rss = threads, pss = threads;
    Contender rssDiff{"daemon - sd-bus", {}};
    for (int round = 0; round < Rounds(); ++round) {
      ProcSample got[3];
      for (size_t k : RoundOrder(round, 3)) {
        TempDir dir;
        if (k == 0) {
          Daemon daemon(bus, dir);
          if (!daemon.WaitSocket(30 * kSec)) Die("the daemon did not answer:\n%s", daemon.Log().c_str());
          pause(settle());
          got[k] = SampleProc(daemon.Pid());
          daemon.Stop();
        } else {
          auto child = startReference(bus, refTools[k - 1], dir.File("ref.sock"));
          pause(settle());
          got[k] = SampleProc(child->Pid());
        }
      }
      for (size_t k = 0; k < 3; ++k) {
        threads[k].samples.push_back(static_cast<double>(got[k].threads));
        rss[k].samples.push_back(mb(got[k].rssKb));
        pss[k].samples.push_back(mb(got[k].pssKb));
      }
      rssDiff.samples.push_back(mb(got[0].rssKb) - mb(got[1].rssKb));
    }
    Say("idle rounds done");
    report.Figure("idle threads", "", threads);
    report.Figure("idle RSS", "MB", rss);
    report.Figure("idle PSS", "MB", pss);
    report.Figure("idle RSS difference", "MB", {rssDiff});
    auto med = [](const Contender& c) { return StatsOf(c.samples).median; };
    Report::Keep("idle.threads", Fmt("daemon %.0f, minimal sd-bus daemon %.0f, minimal GIO daemon %.0f",
                                     med(threads[0]), med(threads[1]), med(threads[2])));
    Report::Keep("idle.rss",
                 Fmt("%s MB (sd-bus service %s MB, GIO %s MB); daemon - sd-bus %s MB", Num(med(rss[0])).c_str(),
                     Num(med(rss[1])).c_str(), Num(med(rss[2])).c_str(), Num(med(rssDiff)).c_str()));
  }

  // Part 2: growth, the daemon alone.
  Growth growth(report);
  long burstPeakThreads = 0;
  TempDir dir;
  Daemon daemon(bus, dir);
  if (!daemon.WaitSocket(30 * kSec)) Die("the daemon did not answer:\n%s", daemon.Log().c_str());
  pause(settle());
  growth.Sample("after start", daemon.Pid());
  const double wakeStart = wakeupsPerMinute(daemon.Pid());
  report.Value("wake-ups per minute idle, after start", "", wakeStart);

  {
    // Closed before the burst: a client left connected would not read the
    // burst's events and be dropped by the daemon's drain limit later, during
    // the idle count at the end.
    LineClient ctl(UnixConnect(daemon.SocketPath()));
    if (ctl.Request("create 600", MonoNow() + 10 * kSec) != std::optional<std::string>("{\"ok\":true}")) {
      report.Problem("idle", "create 600 failed");
    }
    pause(settle());
    growth.Sample("with a timer armed", daemon.Pid());
    ctl.Request("cancel", MonoNow() + 10 * kSec);
  }

  {
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int target : {100, 1000}) {
      while (static_cast<int>(clients.size()) < target) {
        int fd = UnixConnect(daemon.SocketPath());
        if (fd < 0) {
          report.Problem("idle", Fmt("connect failed at client %zu: %s", clients.size(), ErrnoText(errno).c_str()));
          break;
        }
        clients.push_back(std::make_unique<LineClient>(fd));
        if (!clients.back()->Request("has", MonoNow() + 30 * kSec)) {
          report.Problem("idle", Fmt("client %zu got no answer", clients.size()));
          break;
        }
      }
      pause(settle());
      growth.Sample(Fmt("with %d clients", target), daemon.Pid());
    }
  }
  // The clients have closed; give the daemon time to see it.
  pause(2 * settle());
  growth.Sample("after 1000 clients left", daemon.Pid());

  // The burst: one client never reads while another sends the pairs.
  {
    const int pairs = static_cast<int>(EnvLong("BENCH_BURST_PAIRS", 3000));
    const Ns budget = EnvLong("BENCH_BURST_SECONDS", 120) * kSec;
    int stalled = UnixConnect(daemon.SocketPath());
    LineClient sender(UnixConnect(daemon.SocketPath()));
    if (stalled < 0 || sender.Fd() < 0) Die("cannot connect for the burst");
    ProcSample peak;
    peak.threads = SampleProc(daemon.Pid()).threads;
    Ns start = MonoNow();
    int done = 0;
    std::string problem;
    for (; done < pairs; ++done) {
      Ns deadline = start + budget;
      if (!sender.Request("create 600", deadline) || !sender.Request("cancel", deadline)) {
        problem = Fmt("stopped after %d of %d pairs: no answer within the %lld s budget", done, pairs,
                      static_cast<long long>(budget / kSec));
        break;
      }
      if (done % 100 == 0) {
        ProcSample s = SampleProc(daemon.Pid());
        if (s.threads > peak.threads) peak.threads = s.threads;
        if (s.rssKb > peak.rssKb) peak.rssKb = s.rssKb;
        if (s.pssKb > peak.pssKb) peak.pssKb = s.pssKb;
      }
    }
    double seconds = static_cast<double>(MonoNow() - start) / kSec;
    growth.Sample(Fmt("after %d pairs, 1 not reading", done), daemon.Pid());
    report.Line(Fmt("%-44s %-22s threads %6ld   RSS %7.2f MB   PSS %7.2f MB  (%d pairs took %.1f s)",
                    "growth: peak while sending pairs", "daemon", peak.threads, mb(peak.rssKb), mb(peak.pssKb), done,
                    seconds));
    if (!problem.empty()) report.Problem("burst", problem);
    burstPeakThreads = std::max(peak.threads, SampleProc(daemon.Pid()).threads);
    close(stalled);
  }
  // Every client gone: wait until the thread count stops falling (at most
  // 30 s), then sample.
  {
    Ns deadline = MonoNow() + 30 * kSec;
    long last = -1;
    for (;;) {
      pause(settle());
      long now = SampleProc(daemon.Pid()).threads;
      if (now == last || MonoNow() > deadline) break;
      last = now;
    }
  }
  growth.Sample("after all clients left", daemon.Pid());
  const double wakeEnd = wakeupsPerMinute(daemon.Pid());
  report.Value("wake-ups per minute idle, at the end", "", wakeEnd);
  {
    const ProcSample* idle = growth.Find("after start");
    const ProcSample* c1000 = growth.Find("with 1000 clients");
    const ProcSample* end = growth.Find("after all clients left");
    auto t = [](const ProcSample* p) { return p ? std::to_string(p->threads) : std::string("n/a"); };
    Report::Keep("threads", Fmt("%s / %s / %s (peak during the burst %ld)", t(idle).c_str(), t(c1000).c_str(),
                                t(end).c_str(), burstPeakThreads));
  }
  {
    const ProcSample* idle = growth.Find("after start");
    const ProcSample* c100 = growth.Find("with 100 clients");
    const ProcSample* c1000 = growth.Find("with 1000 clients");
    const ProcSample* left = growth.Find("after 1000 clients left");
    if (idle && c1000) {
      report.Value("RSS growth per connected client", "KB", static_cast<double>(c1000->rssKb - idle->rssKb) / 1000.0,
                   "(1,000 clients over idle)");
    }
    if (c100 && c1000) {
      report.Value("RSS growth per client, 100 -> 1000", "KB", static_cast<double>(c1000->rssKb - c100->rssKb) / 900.0);
    }
    if (idle && left) {
      report.Value("RSS after 1000 clients left, over idle", "%",
                   100.0 * static_cast<double>(left->rssKb - idle->rssKb) / static_cast<double>(idle->rssKb));
    }
  }
  auto status = daemon.Stop(30 * kSec);
  if (!status || *status != 0) report.Problem("idle", "the daemon did not stop cleanly");

  std::string refWake;
  for (const std::string& tool : refTools) {
    TempDir refDir;
    auto ref = startReference(bus, tool, refDir.File("ref.sock"));
    pause(settle());
    const std::string who = tool == "ref_sdbus_service" ? "minimal sd-bus daemon" : "minimal GIO daemon";
    double w = wakeupsPerMinute(ref->Pid());
    report.Value("wake-ups per minute idle", "", w, "", who);
    refWake += Fmt("%s%s %s", refWake.empty() ? "" : ", ", who.c_str() + 8, Num(w).c_str());
  }
  Report::Keep("wakeups", Fmt("%s after start, %s at the end (%s)", Num(wakeStart).c_str(), Num(wakeEnd).c_str(),
                              refWake.c_str()));
  report.PrintSummary();
  return 0;
}
