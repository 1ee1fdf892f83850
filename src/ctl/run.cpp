#include "ctl/run.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/errors.h"
#include "app/json.h"
#include "ctl/dbus_client.h"
#include "ctl/describe.h"
#include "ctl/duration.h"
#include "ctl/socket_client.h"
#include "ctl/stop_signal.h"
#include "daemon/socket_file.h"
#include "helper/getenv.h"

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
  Failure Watch(int stopFd, const std::function<void()>& onReady,
                const std::function<void(const Event&)>& onEvent) override {
    return either([&](Client& c) { return c.Watch(stopFd, onReady, onEvent); });
  }

 private:
  Failure either(const std::function<Failure(Client&)>& op) {
    Failure f = op(*socket_);
    if (f.kind != Failure::Kind::kUnreachable) return f;
    Failure viaBus = op(*dbus_);
    if (viaBus.kind != Failure::Kind::kUnreachable) return viaBus;
    return Failure::Unreachable(f.message + "; " + viaBus.message);
  }

  std::unique_ptr<Client> socket_;
  std::unique_ptr<Client> dbus_;
};

int64_t nowUnix() { return static_cast<int64_t>(::time(nullptr)); }

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "hushmerectl: %s\n", message.c_str());
  return kExitFailed;
}

int failRequest(const Failure& f) { return fail(ExplainFailure(f)); }

std::unique_ptr<Client> makeClient(const Invocation& inv) {
  switch (inv.transport) {
    case Transport::kSocket:
      return NewSocketClient(inv.socketPath);
    case Transport::kDBus:
      return NewDBusClient();
    case Transport::kAuto:
      break;
  }
  return NewAutoClient(NewSocketClient(DaemonSocketPath()), NewDBusClient());
}

dto::DBusTimerConfig planned(int64_t seconds, bool wait, int64_t maxWait, int64_t now) {
  return dto::DBusTimerConfig{true, now + seconds, now, wait, maxWait};
}

int runSet(Client& client, const Invocation& inv) {
  int64_t now = nowUnix();
  if (Failure f = client.CreateTimer(inv.seconds, inv.trackEnd, inv.maxWaitSeconds)) return failRequest(f);
  say(DescribeTimer(planned(inv.seconds, inv.trackEnd, inv.maxWaitSeconds, now), now));
  return kExitOk;
}

int runStatus(Client& client, const Invocation& inv) {
  auto [timer, f] = client.GetTimer();
  if (f) return failRequest(f);
  int64_t now = nowUnix();
  switch (inv.format) {
    case Format::kJson: {
      std::string line = app::EncodeJsonLine(app::ToJson(timer));
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
      break;
    }
    case Format::kShort:
      say(ShortStatus(timer, now));
      break;
    case Format::kText:
      say(DescribeTimer(timer, now));
      break;
  }
  return kExitOk;
}

int runCancel(Client& client) {
  if (Failure f = client.CancelTimer()) return failRequest(f);
  say("Sleep timer cancelled.");
  return kExitOk;
}

int runExtend(Client& client, const Invocation& inv) {
  auto [timer, f] = client.GetTimer();
  if (f) return failRequest(f);
  if (!timer.Exists) return failRequest(Failure::Refused(app::kErrTimerNotFoundName, ""));
  int64_t now = nowUnix();
  std::optional<int64_t> moved = ExtendedFireInSeconds(timer, now, inv.seconds);
  if (!moved) return fail("the timer cannot be moved that far; give a shorter DURATION");
  int64_t seconds = *moved;
  int64_t left = std::max<int64_t>(timer.FireAtUnix - now, 0);
  if (Failure c = client.CancelTimer()) return failRequest(c);
  if (Failure c = client.CreateTimer(seconds, timer.WaitForTrackFinish, timer.MaxWaitSeconds)) {
    if (c.kind == Failure::Kind::kRefused && c.name == app::kErrTimerAlreadyExistsName) {
      return fail("another client set a timer while this one was being moved; yours is gone, theirs stays: "
                  "see hushmerectl status");
    }
    // Put the old timer back rather than leave none.
    Failure r = client.CreateTimer(std::max<int64_t>(left, 1), timer.WaitForTrackFinish, timer.MaxWaitSeconds);
    if (r) {
      return fail("moving the timer failed (" + ExplainFailure(c) + ") and restoring it failed too (" +
                  ExplainFailure(r) + "); no sleep timer is set now");
    }
    return fail("moving the timer failed (" + ExplainFailure(c) + "); the previous timer was restored");
  }
  say(DescribeTimer(planned(seconds, timer.WaitForTrackFinish, timer.MaxWaitSeconds, now), now));
  return kExitOk;
}

int runWatch(Client& client, const Invocation& inv) {
  auto [stopFd, err] = StopSignalFd();
  if (err) return fail(err.Message());
  auto ready = [] {
    // On stderr, so stdout carries only events; scripts can wait for it.
    std::fputs("hushmerectl: watching the sleep timer; press Ctrl-C to stop\n", stderr);
  };
  Failure f = client.Watch(stopFd, ready, [&](const Event& e) {
    if (inv.format == Format::kJson) {
      say(e.line);
      return;
    }
    std::optional<dto::DBusTimerConfig> timer;
    if (e.name == "TimerConfigured") {
      // Details are a courtesy: the event line stands without them.
      if (auto [t, getFailure] = client.GetTimer(); !getFailure) timer = t;
    }
    say(DescribeEvent(e.name, nowUnix(), timer));
  });
  if (f) return failRequest(f);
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
      return f.message;
    case Kind::kRefused:
      break;
  }
  if (f.name == app::kErrTimerAlreadyExistsName) {
    return "a sleep timer is already set; cancel it first (hushmerectl cancel) "
           "or move it with hushmerectl extend DURATION";
  }
  if (f.name == app::kErrTimerNotFoundName) return "no sleep timer is set; set one with hushmerectl set DURATION";
  if (f.name == app::kErrNegativeWaitTimeName) {
    return "that time is already past; give a DURATION greater than zero";
  }
  if (f.name == app::kErrInternalName) {
    return "the daemon failed: " + (f.message.empty() ? std::string("no reason given") : f.message) +
           "; see its log (journalctl --user -u hushmere)";
  }
  return "the daemon refused the request: " + f.name + (f.message.empty() ? "" : ": " + f.message);
}

std::unique_ptr<Client> NewAutoClient(std::unique_ptr<Client> socket, std::unique_ptr<Client> dbus) {
  return std::make_unique<AutoClient>(std::move(socket), std::move(dbus));
}

std::optional<int64_t> ExtendedFireInSeconds(const dto::DBusTimerConfig& timer, int64_t nowUnix, int64_t extra) {
  int64_t left = std::max<int64_t>(timer.FireAtUnix - nowUnix, 0);
  int64_t seconds;
  if (__builtin_add_overflow(left, extra, &seconds) || seconds > kMaxDurationSeconds) return std::nullopt;
  return seconds;
}

std::string DaemonSocketPath() {
  return helper::GetenvOrDefault("SOCKET_CONTROLLER_PATH", daemon::defaultSocketPath());
}

int Run(const std::vector<std::string>& args) {
  auto [inv, err] = ParseArgs(args);
  if (err) {
    Command named = CommandNamedIn(args);
    std::string hint = named == Command::kNone ? "hushmerectl --help"
                                               : std::string("hushmerectl ") + CommandName(named) + " --help";
    std::fprintf(stderr, "hushmerectl: %s\nTry '%s'.\n", err.Message().c_str(), hint.c_str());
    return kExitUsage;
  }
  if (inv.version) {
    say(std::string("hushmerectl ") + HUSHMERE_VERSION);
    return kExitOk;
  }
  if (inv.help) {
    std::fputs(HelpText(inv.command, DaemonSocketPath()).c_str(), stdout);
    std::fflush(stdout);
    return kExitOk;
  }
  std::unique_ptr<Client> client = makeClient(inv);
  switch (inv.command) {
    case Command::kSet:
      return runSet(*client, inv);
    case Command::kStatus:
      return runStatus(*client, inv);
    case Command::kCancel:
      return runCancel(*client);
    case Command::kExtend:
      return runExtend(*client, inv);
    case Command::kWatch:
      return runWatch(*client, inv);
    case Command::kNone:
    case Command::kHelp:
      break;
  }
  return kExitUsage;
}

}  // namespace hushmere::ctl
