// Firing: from the due instant to the first and to the last Pause that a
// playing fake player receives, with N = 1, 10, 50, 200, 1000 players of which
// half are playing. Contenders, in an order that changes round by round:
//   daemon           the built daemon, armed over its socket with "create 1"
//   GIO seq floor    ref_firing_floor seq: the same bus calls, one after
//                    another (not run above 200 players: it takes seconds)
//   GIO conc floor   ref_firing_floor conc: the same bus calls, all in flight
//   sd-bus floor     ref_sdbus_firing_floor: all in flight, sd-bus, one thread
//   playerctl        "playerctl -a pause", timed as a whole process from its
//                    fork and exec
// At BENCH_STRACE_PLAYERS players (default 50), one more firing of the
// daemon, the GIO conc floor and the sd-bus floor each runs under
// "strace -f -c" while a bus monitor counts the messages that the process
// sends and receives: system calls per bus message.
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
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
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
  std::stringstream ss(v && *v ? v : "1,10,50,200,1000");
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

class Players {
 public:
  Players(const PrivateBus& bus, int count, const std::string& prefix) {
    for (int first = 0; first < count; first += kPlayersPerHost) {
      int n = std::min(kPlayersPerHost, count - first);
      hosts_.push_back(std::make_unique<Child>(
          Child::Options{.argv = {Tool("fake_players"), prefix, std::to_string(first), std::to_string(n)},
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

// Counts the bus messages that one connection (by unique name) sends or
// receives, from a connection of its own that becomes a bus monitor; the
// count is taken on GDBus's worker thread, where filters run.
class MessageCounter {
 public:
  MessageCounter(const PrivateBus& bus, const std::string& unique) : unique_(unique), conn_(bus.Connect()) {
    g_dbus_connection_add_filter(
        conn_,
        [](GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self) -> GDBusMessage* {
          auto* c = static_cast<MessageCounter*>(self);
          const char* sender = g_dbus_message_get_sender(m);
          const char* dest = g_dbus_message_get_destination(m);
          // Messages to this connection itself (the answer to BecomeMonitor)
          // go on as usual; the copies of the watched ones are counted.
          if (!incoming || (dest && g_strcmp0(dest, g_dbus_connection_get_unique_name(c->conn_)) == 0)) return m;
          if ((sender && c->unique_ == sender) || (dest && c->unique_ == dest)) c->count_++;
          if (sender && c->unique_ == sender && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            c->calls_++;
          }
          g_object_unref(m);
          return nullptr;  // a monitor never answers
        },
        this, nullptr);
    const std::string bySender = "sender='" + unique + "'";
    const std::string byDest = "destination='" + unique + "'";
    const char* rules[] = {bySender.c_str(), byDest.c_str(), nullptr};
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
        g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!r) Die("BecomeMonitor: %s", err->message);
    g_variant_unref(r);
  }
  ~MessageCounter() {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  long Count() const { return count_.load(); }
  long Calls() const { return calls_.load(); }  // method calls it made

 private:
  std::string unique_;
  GDBusConnection* conn_;
  std::atomic<long> count_{0};
  std::atomic<long> calls_{0};
};

// The unique bus name of the connection that process pid holds; empty when
// none is found.
std::string uniqueNameOf(GDBusConnection* conn, pid_t pid) {
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!r) return {};
  std::string found;
  GVariantIter* it = nullptr;
  const gchar* name = nullptr;
  g_variant_get(r, "(as)", &it);
  while (found.empty() && g_variant_iter_loop(it, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* p = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!p) continue;
    guint32 owner = 0;
    g_variant_get(p, "(u)", &owner);
    g_variant_unref(p);
    if (static_cast<pid_t>(owner) == pid) found = name;
  }
  g_variant_iter_free(it);
  g_variant_unref(r);
  return found;
}

// "strace -f -c" attached to a running process until Stop(), which gives the
// number of system calls it counted (every thread), or -1. With
// BENCH_SYSCALL_COUNTER=perf, "perf stat -e raw_syscalls:sys_enter" counts
// instead: a counter in the kernel, which does not slow the process as
// ptrace does (no breakdown by call then).
class Strace {
 public:
  Strace(pid_t pid, const TempDir& dir, const std::string& tag)
      : out_(dir.File("strace-" + tag + ".txt")), err_(dir.File("strace-" + tag + ".err")) {
    const char* counter = std::getenv("BENCH_SYSCALL_COUNTER");
    perf_ = counter && std::string(counter) == "perf";
    if (perf_) {
      child_ = std::make_unique<Child>(
          Child::Options{.argv = {"/usr/bin/perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", out_, "-p",
                                  std::to_string(pid)},
                         .stderrFile = err_});
      g_usleep(300000);  // perf has no word for "attached"; it is, or it has failed by now
      attached_ = child_->Running();
      return;
    }
    child_ = std::make_unique<Child>(Child::Options{
        .argv = {"/usr/bin/strace", "-f", "-c", "-o", out_, "-p", std::to_string(pid)}, .stderrFile = err_});
    Ns deadline = MonoNow() + 10 * kSec;
    while (MonoNow() < deadline && readAll(err_).find("attached") == std::string::npos && child_->Running()) {
      g_usleep(2000);
    }
    attached_ = readAll(err_).find("attached") != std::string::npos;
    if (attached_) g_usleep(100000);  // every thread attached
  }
  // Why strace did not attach (it needs ptrace: root, or kernel.yama.ptrace_scope=0).
  std::string Error() const {
    return (perf_ ? "perf stat: " : "strace did not attach: ") + readAll(err_) + readAll(out_);
  }
  long Stop() {
    child_->Signal(SIGINT);
    if (!child_->Wait(20 * kSec) || !attached_) return -1;
    std::istringstream in(readAll(out_));
    std::string line;
    long calls = -1;
    if (perf_) {
      while (std::getline(in, line)) {
        if (line.find("raw_syscalls:sys_enter") != std::string::npos) calls = std::atol(line.c_str());
      }
      return calls;
    }
    std::vector<std::pair<long, std::string>> each;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
      if (w.back() == "total") {
        calls = std::atol(w[3].c_str());
      } else {
        each.emplace_back(std::atol(w[3].c_str()), w.back());
      }
    }
    std::sort(each.rbegin(), each.rend());
    top_.clear();
    for (size_t i = 0; i < each.size() && i < 8; ++i) {
      top_ += Fmt("%s%s %ld", top_.empty() ? "" : ", ", each[i].second.c_str(), each[i].first);
    }
    return calls;
  }
  // The system calls of the trace by count, most frequent first (after Stop).
  const std::string& Top() const { return top_; }

 private:
  static std::string readAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string out_, err_;
  std::unique_ptr<Child> child_;
  bool perf_ = false;
  bool attached_ = false;
  std::string top_;
};

class Firing {
 public:
  Firing(const PrivateBus& bus, Daemon& daemon, Report& report, const TempDir& dir)
      : bus_(bus), daemon_(daemon), report_(report), dir_(dir), ctl_(UnixConnect(daemon.SocketPath())) {
    if (ctl_.Fd() < 0) Die("cannot connect to the daemon's socket");
    const Env env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}};
    for (const char* mode : {"seq", "conc"}) {
      floors_.push_back(std::make_unique<Child>(
          Child::Options{.argv = {Tool("ref_firing_floor"), mode}, .env = env, .pipeIn = true, .pipeOut = true}));
    }
    floors_.push_back(std::make_unique<Child>(
        Child::Options{.argv = {Tool("ref_sdbus_firing_floor")}, .env = env, .pipeIn = true, .pipeOut = true}));
    for (auto& f : floors_) {
      auto line = f->ReadLine(MonoNow() + 20 * kSec);
      if (!line || *line != "ready") Die("a firing floor did not start");
    }
  }

  void Run(int n) {
    const std::string figure = Fmt("firing N=%d", n);
    Players players(bus_, n, Fmt("b%dp", n));
    const Ns timeout = EnvLong("BENCH_FIRING_TIMEOUT", 40) * kSec;
    std::vector<Contender> last = {{"daemon", {}},
                                   {"GIO seq floor", {}},
                                   {"GIO conc floor", {}},
                                   {"sd-bus floor", {}},
                                   {"playerctl (from exec)", {}}};
    std::vector<Contender> first = last;
    const bool seq = n <= 200;  // the sequential floor takes seconds at 1,000 players
    const int rounds = n >= 1000 ? std::min(Rounds(), static_cast<int>(EnvLong("BENCH_LARGE_ROUNDS", 5))) : Rounds();
    double worstUncertainty = 0;
    std::vector<std::string> problems;
    // One untimed round of each first, then the timed rounds.
    for (int round = -1; round < rounds; ++round) {
      std::vector<Sample> got(last.size());
      for (size_t c : RoundOrder(round, last.size())) {
        if (c == 1 && !seq) continue;
        players.Reset();
        std::string problem;
        switch (c) {
          case 0: got[c] = daemonOnce(players, timeout, worstUncertainty, problem); break;
          case 1:
          case 2:
          case 3: got[c] = floorOnce(*floors_[c - 1], players, timeout, problem); break;
          default: got[c] = playerctlOnce(players, timeout, problem); break;
        }
        if (!problem.empty()) problems.push_back(last[c].name + ": " + problem);
      }
      if (round < 0) continue;
      for (size_t c = 0; c < last.size(); ++c) {
        first[c].samples.push_back(got[c].firstMs);
        last[c].samples.push_back(got[c].lastMs);
      }
      Say("%s round %d done", figure.c_str(), round + 1);
    }
    if (!seq) {
      last.erase(last.begin() + 1);
      first.erase(first.begin() + 1);
    }
    auto rl = report_.Figure(figure + ": due -> last Pause", "ms", last);
    auto rf = report_.Figure(figure + ": due -> first Pause", "ms", first);
    const size_t off = seq ? 1 : 0;  // ratios: [GIO seq], GIO conc, sd-bus, playerctl
    if (rl.size() == 3 + off && rf.size() == 3 + off) {
      Report::Keep(Fmt("firing.%d.last.gio", n), RatioText(rl[off]));
      Report::Keep(Fmt("firing.%d.last.sdbus", n), RatioText(rl[off + 1]));
      Report::Keep(Fmt("firing.%d.first.playerctl", n), RatioText(rf[off + 2]));
      Report::Keep(Fmt("firing.%d.first.ms", n), Fmt("%s vs %s ms", Num(StatsOf(first[0].samples).median).c_str(),
                                                     Num(StatsOf(first.back().samples).median).c_str()));
    }
    std::printf(
        "%-44s due instant of the daemon known within +-%.3f ms (worst round); playerctl is timed "
        "from its fork and exec, the others from their due instant\n",
        figure.c_str(), worstUncertainty);
    for (const std::string& p : problems) report_.Problem(figure, p);
    if (n == EnvLong("BENCH_STRACE_PLAYERS", 50)) SystemCalls(players, n, timeout);
  }

 private:
  // One firing of each of daemon, GIO conc floor and sd-bus floor, each under
  // strace while a monitor counts its bus messages.
  void SystemCalls(Players& players, int n, Ns timeout) {
    if (access("/usr/bin/strace", X_OK) != 0) {
      report_.Problem("system calls", "strace is not installed (scripts/install-deps.sh --extra strace)");
      return;
    }
    GDBusConnection* conn = bus_.Connect();
    struct Who {
      std::string name;
      std::string key;
      pid_t pid;
      Child* floor;
      std::string unique;
    };
    std::vector<Who> all = {{"daemon", "daemon", daemon_.Pid(), nullptr, {}},
                            {"sd-bus floor", "sdbus", floors_[2]->Pid(), floors_[2].get(), {}},
                            {"GIO conc floor", "gio", floors_[1]->Pid(), floors_[1].get(), {}}};
    for (Who& w : all) {
      w.unique = uniqueNameOf(conn, w.pid);
      if (w.unique.empty()) Die("%s: its bus connection was not found", w.name.c_str());
    }
    g_object_unref(conn);
    std::vector<Contender> perCall, perMessage, calls, made, messages;
    for (const Who& w : all) perCall.push_back({w.name, {}});
    perMessage = calls = made = messages = perCall;
    std::vector<std::string> problems;
    const int rounds = static_cast<int>(std::max(1L, EnvLong("BENCH_STRACE_ROUNDS", 3)));
    std::vector<std::string> top(all.size());  // the last traced firing's system calls
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> got[5];
      for (auto& g : got) g.assign(all.size(), NAN);
      for (size_t k : RoundOrder(round, all.size())) {
        const Who& w = all[k];
        players.Reset();
        std::string problem;
        long sys = -1;
        long sent = 0, calling = 0;
        {
          MessageCounter counter(bus_, w.unique);
          const std::string tag = Fmt("%s-%d", w.key.c_str(), round);
          if (w.floor) {
            Strace strace(w.pid, dir_, tag);
            floorOnce(*w.floor, players, timeout, problem);
            sys = strace.Stop();
            top[k] = strace.Top();
            if (sys < 0) problem = strace.Error();
          } else {
            // Armed before strace attaches; the trace holds the expiry, the
            // firing, its two events on the socket and its log lines.
            double unused = 0;
            std::unique_ptr<Strace> strace;
            daemonOnce(players, timeout, unused, problem, [&] { strace = std::make_unique<Strace>(w.pid, dir_, tag); });
            sys = strace ? strace->Stop() : -1;
            if (strace) top[k] = strace->Top();
            if (strace && sys < 0) problem = strace->Error();
          }
          g_usleep(100000);  // the monitor's last copies
          sent = counter.Count();
          calling = counter.Calls();
        }
        if (!problem.empty() || sys < 0 || sent == 0 || calling == 0) {
          problems.push_back(
              Fmt("%s: %s (system calls %ld, messages %ld)", w.name.c_str(), problem.c_str(), sys, sent));
          continue;
        }
        got[0][k] = static_cast<double>(sys) / static_cast<double>(calling);
        got[1][k] = static_cast<double>(sys) / static_cast<double>(sent);
        got[2][k] = static_cast<double>(sys);
        got[3][k] = static_cast<double>(calling);
        got[4][k] = static_cast<double>(sent);
      }
      for (size_t k = 0; k < all.size(); ++k) {
        perCall[k].samples.push_back(got[0][k]);
        perMessage[k].samples.push_back(got[1][k]);
        calls[k].samples.push_back(got[2][k]);
        made[k].samples.push_back(got[3][k]);
        messages[k].samples.push_back(got[4][k]);
      }
    }
    report_.Figure(Fmt("system calls per method call made, N=%d", n), "", perCall);
    report_.Figure(Fmt("system calls per bus message, N=%d", n), "", perMessage);
    for (size_t k = 0; k < all.size(); ++k) {
      auto med = [&](const Contender& c) { return StatsOf(c.samples).median; };
      const Stats pc = StatsOf(perCall[k].samples);
      const std::string line =
          Fmt("%s per call made (%s-%s), %s per message sent or received; %.0f system calls, %.0f calls made, %.0f "
              "messages (medians of %d traced firings)",
              Num(pc.median).c_str(), Num(pc.min).c_str(), Num(pc.max).c_str(), Num(med(perMessage[k])).c_str(),
              med(calls[k]), med(made[k]), med(messages[k]), pc.n);
      report_.Line(Fmt("%-44s %-22s %s", Fmt("system calls, N=%d", n).c_str(), all[k].name.c_str(), line.c_str()));
      if (!top[k].empty()) {
        std::printf("%-44s %-22s last traced firing: %s\n", Fmt("system calls, N=%d", n).c_str(), all[k].name.c_str(),
                    top[k].c_str());
      }
      Report::Keep("syscalls." + all[k].key,
                   Fmt("%s per call made (%s-%s), %s per message", Num(pc.median).c_str(), Num(pc.min).c_str(),
                       Num(pc.max).c_str(), Num(med(perMessage[k])).c_str()));
    }
    for (const std::string& p : problems) report_.Problem("system calls", p);
  }

  Sample finish(Players& players, Ns due, Ns deadline, std::string& problem) {
    auto paused = players.WaitPaused(deadline);
    if (!paused) {
      problem = "timed out: " + players.Progress();
      return {};
    }
    return {static_cast<double>(paused->first - due) / kMs, static_cast<double>(paused->second - due) / kMs};
  }

  Sample daemonOnce(Players& players, Ns timeout, double& worstUncertainty, std::string& problem,
                    const std::function<void()>& armed = nullptr) {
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
    if (armed) armed();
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
  const TempDir& dir_;
  LineClient ctl_;
  std::vector<std::unique_ptr<Child>> floors_;  // GIO seq, GIO conc, sd-bus
  size_t createdLines_ = 0;                     // "Timer created from socket" lines seen in the log so far
};

}  // namespace

int main() {
  StartBenchmark(static_cast<unsigned>(EnvLong("BENCH_TIMEOUT", 2400)));
  RaiseFileLimit(8192);
  if (access("/usr/bin/playerctl", X_OK) != 0)
    Die("playerctl is not installed (scripts/install-deps.sh --extra playerctl)");
  Report report("firing");
  PrivateBus bus;
  GDBusConnection* watcher = bus.Connect();
  TempDir dir;
  Daemon daemon(bus, dir);
  if (!daemon.WaitSocket(30 * kSec)) Die("the daemon did not answer on its socket:\n%s", daemon.Log().c_str());
  {
    Firing firing(bus, daemon, report, dir);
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
