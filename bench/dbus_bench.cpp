// D-Bus calls: HasTimer and GetTimer of quorvel.Dozewick.Controller, called
// one after another by a plain GIO client (each call waits for its reply),
// against the daemon and against ref_gio_service, a minimal GIO service in a
// process of its own that answers the same two methods from its main loop.
// Figures per call: the round trip, and the server's CPU time (user + system
// of the whole process, from /proc/<pid>/stat before and after the round,
// dead threads included), both in microseconds.
#include <unistd.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

using namespace bench;

namespace {

// name labels the reports, busName is the destination of every call, and pid is the process whose
// CPU time is read from /proc.
struct Target {
  std::string name;
  std::string busName;
  pid_t pid;
};

// Both fields default to NaN, which is what a failed batch returns.
struct Result {
  double wallUs = NAN;
  double cpuUs = NAN;
};

// Makes count synchronous calls in turn and divides the elapsed wall time and the server CPU delta
// by count. For example, 3000 calls taking 90 ms in total give wallUs 30. At the first failed call
// it sets problem and returns the NaN Result.
Result calls(GDBusConnection* conn, const Target& t, const char* method, int count, std::string& problem) {
  // CPU is read before the clock starts and again after it stops, so the CPU window brackets every
  // call.
  double cpu0 = CpuSeconds(t.pid);
  Ns start = MonoNow();
  for (int i = 0; i < count; ++i) {
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(conn, t.busName.c_str(), "/quorvel/Dozewick", "quorvel.Dozewick.Controller", method,
                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &err);
    if (!r) {
      problem = Fmt("%s call %d failed: %s (connection %s)", method, i, err->message,
                    g_dbus_connection_is_closed(conn) ? "closed" : "open");
      g_error_free(err);
      return {};
    }
    g_variant_unref(r);
  }
  Ns elapsed = MonoNow() - start;
  double cpu1 = CpuSeconds(t.pid);
  // elapsed is in nanoseconds, so dividing by 1000 and then by count gives microseconds per call.
  return {static_cast<double>(elapsed) / 1000.0 / count, (cpu1 - cpu0) * 1e6 / count};
}

}  // namespace

int main() {
  StartBenchmark(static_cast<unsigned>(EnvLong("BENCH_TIMEOUT", 900)));
  Report report("D-Bus calls");
  PrivateBus bus;
  TempDir dir;
  Daemon daemon(bus, dir);
  // Waits for the registration log line, because this benchmark talks to the daemon only over the
  // bus.
  if (!daemon.WaitLog("D-Bus controller registered", 30 * kSec)) {
    Die("the daemon did not register on the bus:\n%s", daemon.Log().c_str());
  }
  GDBusConnection* conn = bus.Connect();
  std::vector<std::unique_ptr<Child>> refs;
  // The NameWatch is created before the child starts, so the child cannot take its name before it
  // is being watched.
  for (const auto& [tool, name] : {std::pair{"ref_sdbus_service", "bench.SdBus"}, {"ref_gio_service", "bench.Gio"}}) {
    NameWatch watch(conn, name);
    refs.push_back(std::make_unique<Child>(
        Child::Options{.argv = {Tool(tool), name}, .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}}}));
    if (!watch.WaitOwned(MonoNow() + 20 * kSec)) Die("%s did not take its name", tool);
  }
  // The order matters below: index 0 is the daemon, 1 the sd-bus service and 2 the GIO service.
  // The Keep keys take rt[0] and cp[0] as the sd-bus comparison and rt[1] and cp[1] as the GIO
  // one.
  const Target targets[] = {{"daemon", "quorvel.Dozewick", daemon.Pid()},
                            {"minimal sd-bus service", "bench.SdBus", refs[0]->Pid()},
                            {"minimal GIO service", "bench.Gio", refs[1]->Pid()}};
  const size_t n = std::size(targets);
  // This is the number of calls per target per measured round. The warm-up round makes a tenth of
  // it.
  const int count = Scaled(3000);
  for (const char* method : {"HasTimer", "GetTimer"}) {
    std::vector<Contender> wall;
    for (const Target& t : targets) wall.push_back({t.name, {}});
    // Copies the contender names with empty sample lists.
    std::vector<Contender> cpu = wall;
    std::vector<std::string> problems;
    // Round -1 is a warm-up whose results are dropped. RoundOrder changes the order of the targets
    // from round to round.
    for (int round = -1; round < Rounds(); ++round) {
      for (size_t k : RoundOrder(round, n)) {
        std::string problem;
        Result r = calls(conn, targets[k], method, round < 0 ? count / 10 : count, problem);
        if (!problem.empty()) {
          problems.push_back(targets[k].name + ": " + problem);
          // A dead bus aborts the run. If only the client connection closed, it is replaced so the
          // later calls still run. In a measured round the NaN Result of the failed batch is still
          // pushed as samples.
          if (!bus.Alive()) Die("the private bus is gone; its log:\n%s", bus.Log().c_str());
          if (g_dbus_connection_is_closed(conn)) {
            g_object_unref(conn);
            conn = bus.Connect();
          }
        }
        if (round < 0) continue;
        wall[k].samples.push_back(r.wallUs);
        cpu[k].samples.push_back(r.cpuUs);
      }
    }
    Say("%s done", method);
    auto rt = report.Figure(Fmt("D-Bus %s round trip", method), "us", wall);
    auto cp = report.Figure(Fmt("D-Bus %s server CPU per call", method), "us", cpu);
    // Figures are kept only when both result lists have two entries.
    if (rt.size() == 2 && cp.size() == 2) {
      Report::Keep(Fmt("dbus.%s.rt.sdbus", method), RatioText(rt[0]));
      Report::Keep(Fmt("dbus.%s.rt.gio", method), RatioText(rt[1]));
      Report::Keep(Fmt("dbus.%s.cpu.sdbus", method), RatioText(cp[0]));
      Report::Keep(Fmt("dbus.%s.cpu.gio", method), RatioText(cp[1]));
      // The medians are in target order: daemon, sd-bus, GIO.
      Report::Keep(Fmt("dbus.%s.us", method),
                   Fmt("%s / %s / %s us, CPU %s / %s / %s us", Num(StatsOf(wall[0].samples).median).c_str(),
                       Num(StatsOf(wall[1].samples).median).c_str(), Num(StatsOf(wall[2].samples).median).c_str(),
                       Num(StatsOf(cpu[0].samples).median).c_str(), Num(StatsOf(cpu[1].samples).median).c_str(),
                       Num(StatsOf(cpu[2].samples).median).c_str()));
    }
    for (const std::string& p : problems) report.Problem(method, p);
  }
  // Shows the resolution of the /proc CPU figure. For example, with 100 ticks per second a tick is
  // 10 ms, and over 3000 calls that is ±3.3 us per call.
  std::printf("%-44s %d calls per round; CPU from /proc/<pid>/stat in ticks of %.0f ms, so +-%.1f us per call\n",
              "D-Bus", count, 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)),
              1e6 / static_cast<double>(sysconf(_SC_CLK_TCK)) / count);
  auto status = daemon.Stop();
  if (!status || *status != 0) report.Problem("D-Bus", "the daemon did not stop cleanly");
  report.PrintSummary();
  // conn may have been replaced during the rounds; this releases whichever connection is current.
  g_object_unref(conn);
  return 0;
}
