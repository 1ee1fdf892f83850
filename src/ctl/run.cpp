#include "ctl/run.h"

#include <poll.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/log.h"
#include "base/loop.h"
#include "ctl/at_time.h"
#include "ctl/dbus_client.h"
#include "ctl/describe.h"
#include "ctl/duration.h"
#include "ctl/event_reporter.h"
#include "ctl/output.h"
#include "ctl/socket_client.h"
#include "ctl/status_follower.h"
#include "ctl/stop_signal.h"
#include "helper/getenv.h"
#include "wire/json.h"
#include "wire/names.h"
#include "wire/socket_path.h"

namespace hushmere::ctl {
namespace {

constexpr const char* kStartHint =
    "start it with 'systemctl --user start hushmere' (or run 'hushmere' in a terminal)";

class AutoClient final : public Client {
 public:
  AutoClient(std::unique_ptr<Client> socket, std::unique_ptr<Client> dbus)
      : socket_(std::move(socket)), dbus_(std::move(dbus)) {}

  Failure CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish, int64_t maxWaitSeconds) override {
    return either([&](Client& c) { return c.CreateTimer(fireInSeconds, waitForTrackFinish, maxWaitSeconds); });
  }
  Failure CancelTimer() override {
    return either([](Client& c) { return c.CancelTimer(); });
  }
  base::Result<dto::DBusTimerConfig, Failure> GetTimer() override {
    dto::DBusTimerConfig config;
    Failure f = either([&](Client& c) {
      auto [value, err] = c.GetTimer();
      config = value;
      return err;
    });
    return {config, f};
  }
  base::Result<TimerStatus, Failure> GetStatus() override {
    TimerStatus status;
    Failure f = either([&](Client& c) {
      auto [value, err] = c.GetStatus();
      status = value;
      return err;
    });
    return {status, f};
  }
  Failure Arm(const ArmRequest& request) override {
    return either([&](Client& c) { return c.Arm(request); });
  }
  Failure Reload() override {
    return either([](Client& c) { return c.Reload(); });
  }
  Failure Watch(int stopFd, WatchSink& sink) override {
    return either([&](Client& c) { return c.Watch(stopFd, sink); });
  }
  void SetAutoStart(bool on) override {
    socket_->SetAutoStart(on);
    dbus_->SetAutoStart(on);
  }

 private:
  Failure either(const std::function<Failure(Client&)>& op) {
    Failure f = op(*socket_);
    if (f.kind != Failure::Kind::kUnreachable) return f;
    Failure viaBus = op(*dbus_);
    // Only the socket would have done: say why it did not.
    if (viaBus.kind == Failure::Kind::kUnsupported) return Failure::Unsupported(viaBus.message + " (" + f.message + ")");
    if (viaBus.kind != Failure::Kind::kUnreachable) return viaBus;
    return Failure::Unreachable(f.message + "; " + viaBus.message);
  }

  std::unique_ptr<Client> socket_;
  std::unique_ptr<Client> dbus_;
};

int64_t nowUnix() { return static_cast<int64_t>(::time(nullptr)); }

// Everything a command prints goes through this, so a failed write is seen.
Output& out() {
  static Output output(stdout);
  return output;
}

void say(const std::string& line) { (void)out().Line(line); }

int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "hushmerectl: %s\n", message.c_str());
  return kExitFailed;
}

int failRequest(const Failure& f) { return fail(ExplainFailure(f)); }

int usageError(const std::string& message, Command command) {
  std::string hint = command == Command::kNone ? "hushmerectl --help"
                                               : std::string("hushmerectl ") + CommandName(command) + " --help";
  std::fprintf(stderr, "hushmerectl: %s\nTry '%s'.\n", message.c_str(), hint.c_str());
  return kExitUsage;
}

std::unique_ptr<Client> makeClient(base::Loop& loop, const Invocation& inv) {
  switch (inv.transport) {
    case Transport::kSocket:
      return NewSocketClient(loop, inv.socketPath);
    case Transport::kDBus:
      return NewDBusClient(loop);
    case Transport::kAuto:
      break;
  }
  return NewAutoClient(NewSocketClient(loop, DaemonSocketPath()), NewDBusClient(loop));
}

StatusForm formOf(Format format) {
  switch (format) {
    case Format::kJson:
      return StatusForm::kJson;
    case Format::kShort:
      return StatusForm::kShort;
    case Format::kWaybar:
      return StatusForm::kWaybar;
    case Format::kText:
      break;
  }
  return StatusForm::kSentence;
}

dto::DBusTimerConfig planned(int64_t seconds, bool wait, int64_t maxWait, int64_t now) {
  return dto::DBusTimerConfig{true, now + seconds, now, wait, maxWait};
}

// One way to set a timer: create, which both transports know, or the
// socket's arm with its choices. request.seconds is unset only with viaArm.
struct Arming {
  bool viaArm = false;
  ArmRequest request;
};

Failure arm(Client& client, const Arming& a) {
  if (a.viaArm) return client.Arm(a.request);
  return client.CreateTimer(*a.request.seconds, a.request.trackEnd, a.request.maxWaitSeconds);
}

// A timer like old due in seconds: with every choice it has when the daemon
// told them (status), else with its track wait alone, as create sets it.
Arming armAgain(const TimerStatus& old, int64_t seconds) {
  if (old.detailed) return {true, ArmAgain(old, seconds)};
  Arming a;
  a.request.seconds = seconds;
  a.request.trackEnd = old.timer.WaitForTrackFinish;
  a.request.maxWaitSeconds = old.timer.MaxWaitSeconds;
  return a;
}

// Prints the timer just set. Its length is known unless the daemon chose it
// (set without DURATION): then the daemon is asked.
int describeSet(Client& client, const Arming& a, int64_t now) {
  if (a.request.seconds) {
    bool wait = a.request.trackEnd || a.request.tracks.has_value();
    say(DescribeTimer(planned(*a.request.seconds, wait, wait ? a.request.maxWaitSeconds : 0, now), now));
    return kExitOk;
  }
  auto [status, f] = client.GetStatus();
  if (f || !status.timer.Exists) {
    say("Sleep timer set for the daemon's default length.");
    return kExitOk;
  }
  say(DescribeTimer(status.timer, nowUnix()));
  return kExitOk;
}

// Cancels old and sets next in its place; when that fails, puts old back (as
// near as whole seconds allow). what names the step for the messages
// ("moving the timer"). Prints the new timer on success.
int replaceTimer(Client& client, const TimerStatus& old, const Arming& next, const std::string& what) {
  int64_t now = nowUnix();
  int64_t left = std::max<int64_t>(old.timer.FireAtUnix - now, 0);
  if (Failure c = client.CancelTimer()) {
    // Gone meanwhile (fired, or cancelled by someone else): nothing to replace.
    if (!(c.kind == Failure::Kind::kRefused && c.name == wire::kErrTimerNotFoundName)) return failRequest(c);
  }
  if (Failure c = arm(client, next)) {
    if (c.kind == Failure::Kind::kRefused && c.name == wire::kErrTimerAlreadyExistsName) {
      return fail("another client set a timer while " + what +
                  "; yours is gone, theirs stays: see hushmerectl status");
    }
    // Put the old timer back rather than leave none.
    Failure r = arm(client, armAgain(old, std::max<int64_t>(left, 1)));
    if (r) {
      return fail(what + " failed (" + ExplainFailure(c) + ") and restoring the previous timer failed too (" +
                  ExplainFailure(r) + "); no sleep timer is set now");
    }
    return fail(what + " failed (" + ExplainFailure(c) + "); the previous timer was restored");
  }
  return describeSet(client, next, now);
}

int runSet(Client& client, const Invocation& inv) {
  int64_t now = nowUnix();
  Arming a;
  a.viaArm = UsesArm(inv);
  if (!inv.defaultDuration) a.request.seconds = inv.seconds;
  if (!inv.at.empty()) {
    auto [untilAt, err] = SecondsUntilLocalTime(inv.at, now);
    if (err) return usageError(err.Message(), Command::kSet);
    a.request.seconds = untilAt;
  }
  a.request.trackEnd = inv.trackEnd;
  a.request.maxWaitSeconds = inv.maxWaitSeconds;
  a.request.tracks = inv.tracks;
  a.request.fade = inv.fade;
  a.request.warn = inv.warn;
  a.request.rearm = inv.rearm;
  a.request.rewind = inv.rewind;
  a.request.then = inv.then;
  if (!inv.replace) {
    if (Failure f = arm(client, a)) return failRequest(f);
    return describeSet(client, a, now);
  }
  // Ask first rather than try a plain create: the daemon logs a refused
  // create as a failure. A timer that someone sets between the question and
  // the create is replaced in a second round. With arm's choices the
  // question is status, so that a failed replacement puts back the old timer
  // with its own.
  Failure f;
  for (int round = 0; round < 2; ++round) {
    TimerStatus old;
    if (a.viaArm) {
      auto [status, g] = client.GetStatus();
      if (g) return failRequest(g);
      old = status;
    } else {
      auto [timer, g] = client.GetTimer();
      if (g) return failRequest(g);
      old = StatusOfRecord(timer);
    }
    if (old.timer.Exists) return replaceTimer(client, old, a, "replacing the timer");
    f = arm(client, a);
    if (!f) return describeSet(client, a, now);
    if (f.kind != Failure::Kind::kRefused || f.name != wire::kErrTimerAlreadyExistsName) break;
  }
  return failRequest(f);
}

int runFollow(Client& client, const Invocation& inv) {
  auto [stopFd, err] = StopSignalFd();
  if (err) return fail(err.Message());
  StatusFollower follower(
      formOf(inv.format), FetchStatus([&] { return client.GetStatus(); }),
      [](const std::string& line) { return out().Line(line); }, SystemNowMillis, StatusOptions{inv.idleText});
  follower.EndOnHangup(STDOUT_FILENO);

  // Retries while the daemon is away: soon at first (a restart takes a
  // moment), then less often.
  constexpr std::chrono::milliseconds kFirstRetry(250), kLastRetry(4000);
  std::chrono::milliseconds retry = kFirstRetry;
  int announcedAt = -1;  // ReadyCount() when the last outage was announced
  for (;;) {
    Failure f = client.Watch(stopFd, follower);
    if (!f || out().Failed()) return kExitOk;  // Ctrl-C, or a write error the caller reports
    bool waitable = f.kind == Failure::Kind::kUnreachable || f.kind == Failure::Kind::kBroken;
    if (!inv.wait || !waitable) return failRequest(f);
    follower.Offline();
    if (out().Failed()) return kExitOk;
    // Started once if need be; after that, wait for the daemon rather than
    // start one that was stopped on purpose.
    client.SetAutoStart(false);
    if (announcedAt != follower.ReadyCount()) {
      announcedAt = follower.ReadyCount();
      retry = kFirstRetry;
      std::fprintf(stderr, "hushmerectl: %s; waiting for it\n", ExplainFailure(f).c_str());
    }
    // Until Ctrl-C, or until whoever reads our output has gone.
    struct pollfd stop[2] = {{stopFd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    int r = ::poll(stop, 2, static_cast<int>(retry.count()));
    if (r > 0) return kExitOk;
    retry = std::min(retry * 2, kLastRetry);
  }
}

int runStatus(Client& client, const Invocation& inv) {
  if (inv.follow) return runFollow(client, inv);
  auto [status, f] = client.GetStatus();
  if (f) return failRequest(f);
  say(FormatStatusOf(formOf(inv.format), status, nowUnix(), StatusOptions{inv.idleText}));
  return kExitOk;
}

int runReload(Client& client) {
  if (Failure f = client.Reload()) return failRequest(f);
  say("Settings reloaded.");
  return kExitOk;
}

int runCancel(Client& client) {
  if (Failure f = client.CancelTimer()) return failRequest(f);
  say("Sleep timer cancelled.");
  return kExitOk;
}

int runExtend(Client& client, const Invocation& inv) {
  auto [status, f] = client.GetStatus();
  if (f) return failRequest(f);
  const dto::DBusTimerConfig& timer = status.timer;
  if (!timer.Exists) return failRequest(Failure::Refused(wire::kErrTimerNotFoundName, ""));
  int64_t now = nowUnix();
  if (inv.seconds < 0) {
    int64_t by = -inv.seconds;
    if (PhaseOf(timer, now) != Phase::kArmed) {
      return fail("the timer is already due; it can no longer be shortened (cancel it instead)");
    }
    int64_t left = timer.FireAtUnix - now;
    if (left <= by) {
      return fail("the timer has " + FormatSpan(left) + " left; shortening it by " + FormatSpan(by) +
                  " would put it in the past (cancel it instead, or give less)");
    }
  }
  std::optional<int64_t> moved = ExtendedFireInSeconds(timer, now, inv.seconds);
  if (!moved) return fail("the timer cannot be moved that far; give a shorter DURATION");
  return replaceTimer(client, status, armAgain(status, *moved), "moving the timer");
}

int runWatch(Client& client, const Invocation& inv) {
  auto [stopFd, err] = StopSignalFd();
  if (err) return fail(err.Message());
  EventReporter reporter(
      inv.format == Format::kJson, [&] { return client.GetTimer(); },
      [](const std::string& line) { return out().Line(line); },
      [] {
        // On stderr, so stdout carries only events; scripts can wait for it.
        std::fputs("hushmerectl: watching the sleep timer; press Ctrl-C to stop\n", stderr);
      });
  reporter.EndOnHangup(STDOUT_FILENO);
  Failure f = client.Watch(stopFd, reporter);
  reporter.Finish();
  if (f && !out().Failed()) return failRequest(f);
  return kExitOk;
}

}  // namespace

std::string ExplainFailure(const Failure& f) {
  using Kind = Failure::Kind;
  switch (f.kind) {
    case Kind::kNone:
      return "";
    case Kind::kUnreachable:
      return "the hushmere daemon is not running (" + f.message + "); " + kStartHint;
    case Kind::kUntrusted:
      return f.message + "; check who created it, or pick the transport with --socket PATH or --dbus";
    case Kind::kBroken:
    case Kind::kUnsupported:
      return f.message;
    case Kind::kRefused:
      break;
  }
  if (f.name == wire::kErrTimerAlreadyExistsName) {
    return "a sleep timer is already set; cancel it first (hushmerectl cancel) "
           "or move it with hushmerectl extend DURATION";
  }
  if (f.name == wire::kErrTimerNotFoundName) return "no sleep timer is set; set one with hushmerectl set DURATION";
  if (f.name == wire::kErrNegativeWaitTimeName) {
    return "that time is already past; give a DURATION greater than zero";
  }
  if (f.name == kErrInvalidSettingsName) {
    return "the daemon refused its settings file: " + (f.message.empty() ? std::string("no reason given") : f.message);
  }
  if (f.name == kErrUnknownCommandName) {
    return "the daemon does not know this request; it is older than this hushmerectl (" + f.message + ")";
  }
  if (f.name == wire::kErrInternalName) {
    return "the daemon failed: " + (f.message.empty() ? std::string("no reason given") : f.message) +
           "; see its log (journalctl --user -u hushmere)";
  }
  return "the daemon refused the request: " + f.name + (f.message.empty() ? "" : ": " + f.message);
}

std::unique_ptr<Client> NewAutoClient(std::unique_ptr<Client> socket, std::unique_ptr<Client> dbus) {
  return std::make_unique<AutoClient>(std::move(socket), std::move(dbus));
}

std::optional<int64_t> ExtendedFireInSeconds(const dto::DBusTimerConfig& timer, int64_t nowUnix, int64_t extra) {
  int64_t left;
  if (__builtin_sub_overflow(timer.FireAtUnix, nowUnix, &left)) left = timer.FireAtUnix < nowUnix ? 0 : INT64_MAX;
  left = std::max<int64_t>(left, 0);
  int64_t seconds;
  if (__builtin_add_overflow(left, extra, &seconds) || seconds > kMaxDurationSeconds || seconds <= 0) {
    return std::nullopt;
  }
  return seconds;
}

std::string DaemonSocketPath() {
  return helper::GetenvOrDefault("SOCKET_CONTROLLER_PATH", wire::defaultSocketPath());
}

namespace {

int runInvocation(const Invocation& inv) {
  if (inv.version) {
    say(std::string("hushmerectl ") + HUSHMERE_VERSION);
    return kExitOk;
  }
  if (inv.help) {
    (void)out().Write(HelpText(inv.command, DaemonSocketPath()));
    return kExitOk;
  }
  // The client's one loop: the bus and the socket are read and written on
  // it, on this thread alone. Made before the client and gone after it.
  auto [loop, err] = base::Loop::New(base::Logger::Stderr());
  if (err) return fail("starting the event loop: " + err.Message());
  return RunCommand(*makeClient(*loop, inv), inv);
}

}  // namespace

int RunCommand(Client& client, const Invocation& inv) {
  switch (inv.command) {
    case Command::kSet: return runSet(client, inv);
    case Command::kStatus: return runStatus(client, inv);
    case Command::kCancel: return runCancel(client);
    case Command::kExtend:
    case Command::kShorten: return runExtend(client, inv);
    case Command::kWatch: return runWatch(client, inv);
    case Command::kReload: return runReload(client);
    case Command::kNone:
    case Command::kHelp:
      break;
  }
  return kExitUsage;
}

int Run(const std::vector<std::string>& args) {
  auto [inv, err] = ParseArgs(args);
  if (err) return usageError(err.Message(), CommandNamedIn(args));
  int status = runInvocation(inv);
  if (out().Failed()) {
    std::fprintf(stderr, "hushmerectl: %s\n", out().Error().c_str());
    return kExitFailed;
  }
  return status;
}

}  // namespace hushmere::ctl
