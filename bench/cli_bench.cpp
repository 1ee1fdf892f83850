// Command-line clients: the wall time of "hushmerectl status" (its default
// transport, the daemon's socket; and with --dbus) against
// "playerctl status", each a whole process from its fork and exec to its
// exit (seen through a pidfd), all on the benchmark's private bus: the
// daemon with a timer armed, and two fake players that are playing. In each
// round every contender runs BENCH_CLI_RUNS times (default 20) in an order
// that changes round by round; a round's figure is the median of its runs.
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace bench;

int main() {
  StartBenchmark(static_cast<unsigned>(EnvLong("BENCH_TIMEOUT", 600)));
  if (access("/usr/bin/playerctl", X_OK) != 0)
    Die("playerctl is not installed (scripts/install-deps.sh --extra playerctl)");
  Report report("command-line clients");
  PrivateBus bus;
  TempDir dir;
  Daemon daemon(bus, dir);
  if (!daemon.WaitSocket(30 * kSec)) Die("the daemon did not answer on its socket:\n%s", daemon.Log().c_str());
  LineClient ctl(UnixConnect(daemon.SocketPath()));
  if (ctl.Request("create 3600", MonoNow() + 10 * kSec) != std::optional<std::string>("{\"ok\":true}")) {
    Die("create 3600 failed");
  }
  Child players(Child::Options{.argv = {Tool("fake_players"), "cli", "0", "2"},
                               .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}},
                               .pipeIn = true,
                               .pipeOut = true});
  if (auto line = players.ReadLine(MonoNow() + 30 * kSec); !line || line->rfind("ready", 0) != 0) {
    Die("fake players did not start");
  }
  players.Send("reset");
  players.ReadLine(MonoNow() + 10 * kSec);

  const Env ctlEnv = DaemonEnv(bus, dir);
  const Env busEnv = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}};
  struct Who {
    std::string name;
    std::vector<std::string> argv;
    Env env;
  };
  const std::vector<Who> all = {{"hushmerectl status", {CtlPath(), "status"}, ctlEnv},
                                {"hushmerectl --dbus status", {CtlPath(), "--dbus", "status"}, ctlEnv},
                                {"playerctl status", {"/usr/bin/playerctl", "status"}, busEnv}};
  const int runs = static_cast<int>(std::max(1L, EnvLong("BENCH_CLI_RUNS", 20)));
  std::vector<Contender> wall;
  wall.reserve(all.size());
  for (const Who& w : all) wall.push_back({w.name, {}});
  std::vector<std::string> problems;
  const std::string out = dir.File("cli.out");
  for (int round = -1; round < Rounds(); ++round) {
    std::vector<std::vector<double>> got(all.size());
    for (int i = 0; i < runs; ++i) {
      for (size_t k : RoundOrder(round < 0 ? -1 : round * runs + i, all.size())) {
        Child c(Child::Options{.argv = all[k].argv, .env = all[k].env, .stdoutFile = out});
        auto exited = c.WaitExit(20 * kSec);
        if (!exited) {
          problems.push_back(all[k].name + ": did not exit within 20 s");
          continue;
        }
        auto status = c.Wait(0);
        if (!status || *status != 0) {
          problems.push_back(Fmt("%s: exit status %d", all[k].name.c_str(), status.value_or(-1)));
          continue;
        }
        got[k].push_back(static_cast<double>(*exited - c.StartedAt()) / kMs);
      }
    }
    if (round < 0) continue;
    for (size_t k = 0; k < all.size(); ++k) wall[k].samples.push_back(Percentile(got[k], 50));
  }
  auto r = report.Figure("CLI status, exec to exit", "ms", wall);
  // The D-Bus transport against playerctl, paired by round as well.
  std::vector<double> dbusRatio;
  for (size_t i = 0; i < wall[1].samples.size(); ++i) dbusRatio.push_back(wall[1].samples[i] / wall[2].samples[i]);
  const Stats d = StatsOf(dbusRatio);
  report.Line(Fmt("%-44s %-22s %s", "status: --dbus / playerctl", "", RatioText(d).c_str()));
  if (r.size() == 2) {
    auto med = [&](size_t k) { return Num(StatsOf(wall[k].samples).median); };
    Report::Keep("cli.status", Fmt("%s (%s vs %s ms); with --dbus %s (%s ms)", RatioText(r[1]).c_str(), med(0).c_str(),
                                   med(2).c_str(), RatioText(d).c_str(), med(1).c_str()));
  }
  if (problems.size() > 10) problems.resize(10);
  for (const std::string& p : problems) report.Problem("status", p);
  auto status = daemon.Stop();
  if (!status || *status != 0) report.Problem("status", "the daemon did not stop cleanly");
  report.PrintSummary();
  return 0;
}
