// Start-up: from the fork of the process to (a) its bus name owned, as the
// harness sees NameOwnerChanged on its own bus connection, and (b) its Unix
// socket answering a first line. Contenders, in an order that changes round
// by round: the daemon (quorvel.Dozewick and its control socket),
// ref_sdbus_service and ref_gio_service, minimal sd-bus and GIO programs that
// take a bus name and then listen on a socket. Both take
// the name before they listen, so (b) is measured after (a); the socket is
// tried every 200 us from then on. Each start is stopped again before the
// next.
#include <signal.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace bench;

namespace {

struct Times {
  double nameMs = NAN;
  double socketMs = NAN;
};

// Tries path until a "has" line is answered; MonoNow() then, or nullopt.
std::optional<Ns> waitAnswer(const std::string& path, Ns deadline) {
  while (MonoNow() < deadline) {
    int fd = UnixConnect(path);
    if (fd >= 0) {
      LineClient c(fd);
      if (c.Request("has", deadline)) return MonoNow();
    }
    g_usleep(200);
  }
  return std::nullopt;
}

Times measure(GDBusConnection* conn, const std::string& name, const std::string& socketPath,
              const std::function<std::unique_ptr<Child>()>& start, std::string& problem) {
  NameWatch watch(conn, name);
  std::unique_ptr<Child> child = start();
  Ns t0 = child->StartedAt();
  Ns deadline = t0 + 30 * kSec;
  Times t;
  if (auto owned = watch.WaitOwned(deadline)) {
    t.nameMs = static_cast<double>(*owned - t0) / kMs;
  } else {
    problem = "the name was not taken";
  }
  if (auto answered = waitAnswer(socketPath, deadline)) {
    t.socketMs = static_cast<double>(*answered - t0) / kMs;
  } else {
    problem += problem.empty() ? "the socket did not answer" : "; the socket did not answer";
  }
  child->Signal(SIGTERM);
  if (!child->Wait(10 * kSec)) problem += problem.empty() ? "did not stop" : "; did not stop";
  return t;
}

}  // namespace

int main() {
  StartBenchmark(static_cast<unsigned>(EnvLong("BENCH_TIMEOUT", 600)));
  Report report("start-up");
  PrivateBus bus;
  GDBusConnection* conn = bus.Connect();
  TempDir dir;
  const std::string refSocket = dir.File("ref.sock");
  const std::string daemonPath = DaemonPath();
  const Env daemonEnv = DaemonEnv(bus, dir);
  const std::string daemonSocket = *daemonEnv.at("SOCKET_CONTROLLER_PATH");
  auto startDaemon = [&] {
    return std::make_unique<Child>(
        Child::Options{.argv = {daemonPath}, .env = daemonEnv, .stderrFile = dir.File("hushmere.log")});
  };
  auto startRef = [&](const char* tool) {
    return [&, tool] {
      return std::make_unique<Child>(Child::Options{.argv = {Tool(tool), "bench.Reference", refSocket},
                                                    .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}}});
    };
  };
  struct Who {
    std::string name;
    std::string busName;
    std::string socket;
    std::function<std::unique_ptr<Child>()> start;
  };
  const std::vector<Who> all = {{"daemon", "quorvel.Dozewick", daemonSocket, startDaemon},
                                {"minimal sd-bus program", "bench.Reference", refSocket, startRef("ref_sdbus_service")},
                                {"minimal GIO program", "bench.Reference", refSocket, startRef("ref_gio_service")}};
  std::vector<Contender> name, socket;
  for (const Who& w : all) name.push_back({w.name, {}});
  socket = name;
  std::vector<std::string> problems;
  for (int round = -1; round < Rounds(); ++round) {
    std::vector<Times> got(all.size());
    for (size_t k : RoundOrder(round, all.size())) {
      std::string p;
      got[k] = measure(conn, all[k].busName, all[k].socket, all[k].start, p);
      if (!p.empty()) problems.push_back(all[k].name + ": " + p);
    }
    if (round < 0) continue;
    for (size_t k = 0; k < all.size(); ++k) {
      name[k].samples.push_back(got[k].nameMs);
      socket[k].samples.push_back(got[k].socketMs);
    }
  }
  auto rn = report.Figure("start-up: exec to bus name owned", "ms", name);
  report.Figure("start-up: exec to socket answering", "ms", socket);
  if (rn.size() == 2) {
    Report::Keep("startup.sdbus",
                 Fmt("%s (%s vs %s ms)", RatioText(rn[0]).c_str(), Num(StatsOf(name[0].samples).median).c_str(),
                     Num(StatsOf(name[1].samples).median).c_str()));
    Report::Keep("startup.gio", RatioText(rn[1]));
  }
  for (const std::string& p : problems) report.Problem("start-up", p);
  report.PrintSummary();
  g_object_unref(conn);
  return 0;
}
