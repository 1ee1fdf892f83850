// Start-up: from the fork of the process to (a) its bus name owned, as the
// harness sees NameOwnerChanged on its own bus connection, and (b) its Unix
// socket answering a first line. Contenders, interleaved: the daemon
// (quorvel.Dozewick and its control socket) and ref_gio_service, a minimal
// GIO program that takes a bus name and then listens on a socket. Both take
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
  auto startRef = [&] {
    return std::make_unique<Child>(Child::Options{.argv = {Tool("ref_gio_service"), "bench.Reference", refSocket},
                                                  .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}}});
  };
  std::vector<Contender> name = {{"daemon", {}}, {"minimal GIO program", {}}};
  std::vector<Contender> socket = name;
  std::vector<std::string> problems;
  for (int round = -1; round < Rounds(); ++round) {
    std::string p1, p2;
    Times a = measure(conn, "quorvel.Dozewick", daemonSocket, startDaemon, p1);
    Times b = measure(conn, "bench.Reference", refSocket, startRef, p2);
    if (!p1.empty()) problems.push_back("daemon: " + p1);
    if (!p2.empty()) problems.push_back("minimal GIO program: " + p2);
    if (round < 0) continue;
    name[0].samples.push_back(a.nameMs);
    name[1].samples.push_back(b.nameMs);
    socket[0].samples.push_back(a.socketMs);
    socket[1].samples.push_back(b.socketMs);
  }
  report.Figure("start-up: exec to bus name owned", "ms", name);
  report.Figure("start-up: exec to socket answering", "ms", socket);
  for (const std::string& p : problems) report.Problem("start-up", p);
  report.PrintSummary();
  g_object_unref(conn);
  return 0;
}
