// Firing: from the due instant to the first and to the last Pause that a
// playing fake player receives, with N = 1, 10, 50, 200 players of which half
// are playing. Contenders, interleaved round by round:
//   daemon     the built daemon, armed over its socket with "create 1"
//   seq floor  ref_firing_floor seq: the same bus calls, one after another
//   conc floor ref_firing_floor conc: the same bus calls, all in flight
//   playerctl  "playerctl -a pause", timed as a whole process from its fork
//
// The due instant. The daemon takes its creation time while it handles
// "create 1", between the moment the harness sends the line (t0) and the
// moment the answer arrives (t1), so the due instant lies in [t0, t1] + 1 s.
// The daemon also logs it ("Timer created from socket" fire_at=..., wall
// clock, truncated to the millisecond), which puts it in [L, L + 1 ms). The
// harness takes the middle of the intersection of the two intervals (wall
// clock mapped onto CLOCK_MONOTONIC with an offset read at t0) and prints the
// worst half-width as the uncertainty. The floors are told their due instant
// and sleep until it; playerctl's is its fork. Pause arrivals are stamped by
// the players with CLOCK_MONOTONIC, the clock the harness uses.
#include <sys/wait.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace bench;

namespace {

constexpr int kPlayersPerHost = 50;

struct Sample {
  double firstMs = NAN;
  double lastMs = NAN;
};

std::vector<int> playerCounts() {
  const char* v = std::getenv("BENCH_PLAYERS");
  std::vector<int> out;
  std::stringstream ss(v && *v ? v : "1,10,50,200");
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

class Players {
 public:
  Players(const PrivateBus& bus, int count, const std::string& prefix) {
    for (int first = 0; first < count; first += kPlayersPerHost) {
      int n = std::min(kPlayersPerHost, count - first);
      hosts_.push_back(std::make_unique<Child>(Child::Options{
          .argv = {Tool("fake_players"), prefix, std::to_string(first), std::to_string(n)},
          .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}},
          .pipeIn = true,
          .pipeOut = true}));
    }
    for (auto& h : hosts_) {
      auto line = h->ReadLine(MonoNow() + 60 * kSec);
      if (!line || line->rfind("ready", 0) != 0) Die("fake players did not start");
    }
  }

  // Every even-numbered player playing again; how many hosts have some.
  void Reset() {
    expecting_.clear();
    for (auto& h : hosts_) h->Send("reset");
    for (auto& h : hosts_) {
      auto line = h->ReadLine(MonoNow() + 10 * kSec);
      if (!line || line->rfind("ok ", 0) != 0) Die("fake players did not reset");
      expecting_.push_back(std::stoi(line->substr(3)) > 0);
    }
  }

  // Waits until every playing player got its Pause: the arrival of the first
  // and of the last, or nullopt at the deadline.
  std::optional<std::pair<Ns, Ns>> WaitPaused(Ns deadline) {
    Ns first = INT64_MAX, last = 0;
    for (size_t i = 0; i < hosts_.size(); ++i) {
      if (!expecting_[i]) continue;
      auto line = hosts_[i]->ReadLine(deadline);
      if (!line || line->rfind("done ", 0) != 0) return std::nullopt;
      long long f = 0, l = 0;
      std::sscanf(line->c_str(), "done %lld %lld", &f, &l);
      first = std::min<Ns>(first, f);
      last = std::max<Ns>(last, l);
    }
    return std::make_pair(first, last);
  }

  // After a timeout: "paused/expected" over all hosts, and the stale "done"
  // lines read away.
  std::string Progress() {
    int paused = 0, expected = 0;
    for (auto& h : hosts_) {
      h->Send("report");
      for (;;) {
        auto line = h->ReadLine(MonoNow() + 5 * kSec);
        if (!line) break;
        int p = 0, e = 0;
        if (std::sscanf(line->c_str(), "report %d %d", &p, &e) == 2) {
          paused += p;
          expected += e;
          break;
        }
      }
    }
    return Fmt("%d of %d playing players paused", paused, expected);
  }

 private:
  std::vector<std::unique_ptr<Child>> hosts_;
  std::vector<bool> expecting_;
};

// Waits until the bus lists no MPRIS name, so players of an earlier size are
// gone before the next size starts.
void waitNoPlayers(GDBusConnection* conn) {
  Ns deadline = MonoNow() + 20 * kSec;
  while (MonoNow() < deadline) {
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return;
    bool any = false;
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(r, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &name)) {
      if (g_str_has_prefix(name, "org.mpris.MediaPlayer2.")) any = true;
    }
    g_variant_iter_free(it);
    g_variant_unref(r);
    if (!any) return;
    g_usleep(10000);
  }
}

// The fire_at of the last "Timer created from socket" line in log, as wall
// clock nanoseconds (truncated to the millisecond, as logged).
std::optional<Ns> lastLoggedFireAt(const std::string& log) {
  size_t line = log.rfind("Timer created from socket");
  if (line == std::string::npos) return std::nullopt;
  size_t at = log.find("fire_at=", line);
  if (at == std::string::npos) return std::nullopt;
  tm t{};
  int ms = 0;
  char zone[8] = {0};
  if (std::sscanf(log.c_str() + at + 8, "%d-%d-%dT%d:%d:%d.%3d%7[-+:0-9Z]", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &ms, zone) != 8) {
    return std::nullopt;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  Ns real = static_cast<Ns>(timegm(&t)) * kSec + ms * kMs;
  if (zone[0] == '+' || zone[0] == '-') {
    int hh = 0, mm = 0;
    std::sscanf(zone + 1, "%d:%d", &hh, &mm);
    Ns offset = (hh * 3600LL + mm * 60LL) * kSec;
    real += zone[0] == '+' ? -offset : offset;
  }
  return real;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class Firing {
 public:
  Firing(const PrivateBus& bus, Daemon& daemon, Report& report)
      : bus_(bus), daemon_(daemon), report_(report), ctl_(UnixConnect(daemon.SocketPath())) {
    if (ctl_.Fd() < 0) Die("cannot connect to the daemon's socket");
    for (const char* mode : {"seq", "conc"}) {
      floors_.push_back(std::make_unique<Child>(Child::Options{
          .argv = {Tool("ref_firing_floor"), mode},
          .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}},
          .pipeIn = true,
          .pipeOut = true}));
      auto line = floors_.back()->ReadLine(MonoNow() + 20 * kSec);
      if (!line || *line != "ready") Die("ref_firing_floor %s did not start", mode);
    }
  }

  void Run(int n) {
    const std::string figure = Fmt("firing N=%d", n);
    Players players(bus_, n, Fmt("b%dp", n));
    const Ns timeout = EnvLong("BENCH_FIRING_TIMEOUT", 40) * kSec;
    std::vector<Contender> last = {{"daemon", {}}, {"seq floor", {}}, {"conc floor", {}}, {"playerctl", {}}};
    std::vector<Contender> first = last;
    double worstUncertainty = 0;
    std::vector<std::string> problems;
    // One untimed round of each first, then the timed rounds.
    for (int round = -1; round < Rounds(); ++round) {
      for (size_t c = 0; c < last.size(); ++c) {
        players.Reset();
        Sample s;
        std::string problem;
        switch (c) {
          case 0: s = daemonOnce(players, timeout, worstUncertainty, problem); break;
          case 1:
          case 2: s = floorOnce(*floors_[c - 1], players, timeout, problem); break;
          default: s = playerctlOnce(players, timeout, problem); break;
        }
        if (!problem.empty()) problems.push_back(last[c].name + ": " + problem);
        if (round < 0) continue;
        first[c].samples.push_back(s.firstMs);
        last[c].samples.push_back(s.lastMs);
      }
      if (round >= 0) Say("%s round %d done", figure.c_str(), round + 1);
    }
    report_.Figure(figure + ": due -> last Pause", "ms", last);
    report_.Figure(figure + ": due -> first Pause", "ms", first);
    std::printf("%-44s due instant of the daemon known within +-%.3f ms (worst round)\n",
                figure.c_str(), worstUncertainty);
    for (const std::string& p : problems) report_.Problem(figure, p);
  }

 private:
  Sample finish(Players& players, Ns due, Ns deadline, std::string& problem) {
    auto paused = players.WaitPaused(deadline);
    if (!paused) {
      problem = "timed out: " + players.Progress();
      return {};
    }
    return {static_cast<double>(paused->first - due) / kMs, static_cast<double>(paused->second - due) / kMs};
  }

  Sample daemonOnce(Players& players, Ns timeout, double& worstUncertainty, std::string& problem) {
    ctl_.Drain();
    Ns realMinusMono = RealNow() - MonoNow();
    Ns t0 = MonoNow();
    auto answer = ctl_.Request("create 1", t0 + 10 * kSec);
    Ns t1 = MonoNow();
    if (!answer || *answer != "{\"ok\":true}") {
      problem = "create 1 answered " + answer.value_or("nothing");
      ctl_.Request("cancel", MonoNow() + 10 * kSec);
      return {};
    }
    Ns lo = t0 + kSec, hi = t1 + kSec;
    // This round's log line, once it is there (the daemon may write it just
    // after its answer).
    std::string log;
    for (Ns until = MonoNow() + 500 * kMs; MonoNow() < until; g_usleep(200)) {
      log = daemon_.Log();
      if (countOf(log, "Timer created from socket") > createdLines_) break;
    }
    if (size_t lines = countOf(log, "Timer created from socket"); lines > createdLines_) {
      createdLines_ = lines;
      if (auto logged = lastLoggedFireAt(log)) {
        Ns llo = *logged - realMinusMono;
        Ns lhi = llo + kMs;
        if (llo <= hi && lhi >= lo) {
          lo = std::max(lo, llo);
          hi = std::min(hi, lhi);
        } else {
          problem = Fmt("the logged fire_at lies %.3f ms outside [send, answer] + 1 s",
                        static_cast<double>(llo > hi ? llo - hi : lo - lhi) / kMs);
        }
      }
    }
    Ns due = (lo + hi) / 2;
    worstUncertainty = std::max(worstUncertainty, static_cast<double>(hi - lo) / 2 / kMs);
    Sample s = finish(players, due, due + timeout, problem);
    // The firing ends with TimerRemoved; the next round needs it gone.
    Ns deadline = MonoNow() + timeout;
    for (;;) {
      auto line = ctl_.ReadLine(deadline);
      if (!line) {
        problem += problem.empty() ? "" : "; ";
        problem += "no TimerRemoved after the firing";
        ctl_.Request("cancel", MonoNow() + 10 * kSec);
        break;
      }
      if (*line == "{\"event\":\"TimerRemoved\"}") break;
    }
    return s;
  }

  Sample floorOnce(Child& floor, Players& players, Ns timeout, std::string& problem) {
    Ns due = MonoNow() + 20 * kMs;
    floor.Send(Fmt("go %lld", static_cast<long long>(due)));
    Sample s = finish(players, due, due + timeout, problem);
    auto done = floor.ReadLine(MonoNow() + timeout);
    if (!done) Die("the firing floor did not finish");
    return s;
  }

  Sample playerctlOnce(Players& players, Ns timeout, std::string& problem) {
    Child ctl(Child::Options{.argv = {"/usr/bin/playerctl", "-a", "pause"},
                             .env = {{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}}});
    Sample s = finish(players, ctl.StartedAt(), ctl.StartedAt() + timeout, problem);
    auto status = ctl.Wait(timeout);
    if (!status) {
      problem += " (playerctl did not exit)";
    } else if (*status != 0) {
      problem += Fmt(" (playerctl exited with %d)", *status);
    }
    return s;
  }

  const PrivateBus& bus_;
  Daemon& daemon_;
  Report& report_;
  LineClient ctl_;
  std::vector<std::unique_ptr<Child>> floors_;
  size_t createdLines_ = 0;  // "Timer created from socket" lines seen in the log so far
};

}  // namespace

int main() {
  StartBenchmark(static_cast<unsigned>(EnvLong("BENCH_TIMEOUT", 1200)));
  RaiseFileLimit(8192);
  if (access("/usr/bin/playerctl", X_OK) != 0) Die("playerctl is not installed (scripts/install-deps.sh --extra playerctl)");
  Report report("firing");
  PrivateBus bus;
  GDBusConnection* watcher = bus.Connect();
  TempDir dir;
  Daemon daemon(bus, dir);
  if (!daemon.WaitSocket(30 * kSec)) Die("the daemon did not answer on its socket:\n%s", daemon.Log().c_str());
  {
    Firing firing(bus, daemon, report);
    for (int n : playerCounts()) {
      firing.Run(n);
      waitNoPlayers(watcher);
    }
  }
  auto status = daemon.Stop();
  if (!status || *status != 0) report.Problem("firing", "the daemon did not stop cleanly");
  report.PrintSummary();
  g_object_unref(watcher);
  return 0;
}
