// Error wording, and the default transport's fallback from socket to D-Bus.
#include "ctl/run.h"

#include <gtest/gtest.h>

#include "ctl/cli.h"
#include "ctl/duration.h"
#include "wire/names.h"

namespace hushmere::ctl {
namespace {

using Kind = Failure::Kind;
using Args = std::vector<std::string>;

// Each case pairs a Failure with the exact text a user sees. Refusals with a known error name get
// their own advice; an unknown name falls back to "the daemon refused the request: NAME: message".
// Unreachable wraps its message in parentheses and adds how to start the daemon. Untrusted appends
// which transport flags to use instead. Broken and Unsupported pass their message through
// unchanged.
TEST(ExplainFailure, SaysWhatToDo) {
  const struct {
    Failure failure;
    const char* text;
  } cases[] = {
      {Failure::Refused(wire::kErrTimerAlreadyExistsName, ""),
       "a sleep timer is already set; cancel it first (hushmerectl cancel) or move it with hushmerectl extend "
       "DURATION"},
      {Failure::Refused(wire::kErrTimerNotFoundName, ""), "no sleep timer is set; set one with hushmerectl set DURATION"},
      {Failure::Refused(wire::kErrNegativeWaitTimeName, ""),
       "that time is already past; give a DURATION greater than zero"},
      {Failure::Refused(wire::kErrInternalName, "engine broke"),
       "the daemon failed: engine broke; see its log (journalctl --user -u hushmere)"},
      {Failure::Refused("quorvel.Dozewick.Error.InvalidArguments", "usage: create"),
       "the daemon refused the request: quorvel.Dozewick.Error.InvalidArguments: usage: create"},
      {Failure::Unreachable("no socket at /s; quorvel.Dozewick is not on the session bus"),
       "the hushmere daemon is not running (no socket at /s; quorvel.Dozewick is not on the session bus); start it "
       "with 'systemctl --user start hushmere' (or run 'hushmere' in a terminal)"},
      {Failure::Untrusted("the socket /s is served by user ID 7, not by you; refusing to talk to it"),
       "the socket /s is served by user ID 7, not by you; refusing to talk to it; check who created it, or pick the "
       "transport with --socket PATH or --dbus"},
      {Failure::Broken("no answer from the daemon at /s within 10 s"), "no answer from the daemon at /s within 10 s"},
      {Failure::Refused(kErrInvalidSettingsName, "/h/settings.ini:3: key fade: bad"),
       "the daemon refused its settings file: /h/settings.ini:3: key fade: bad"},
      {Failure::Refused(kErrUnknownCommandName, "unknown command \"arm\""),
       "the daemon does not know this request; it is older than this hushmerectl (unknown command \"arm\")"},
      {Failure::Unsupported("this needs the daemon's control socket"), "this needs the daemon's control socket"},
  };
  for (const auto& c : cases) {
    // Joining name and message labels a failing case well enough, since no two cases share both.
    SCOPED_TRACE(c.failure.name + c.failure.message);
    EXPECT_EQ(ExplainFailure(c.failure), c.text);
  }
}

// The result is the number of seconds from now to the moved fire time. An armed timer moves from
// its own fire time: 600 + 900 = 1500. A fire time at or behind now (waiting for the track) counts
// from now: -30 becomes 0, plus 300 gives 300. A result must lie in 1..kMaxDurationSeconds and
// must not overflow; otherwise it is nullopt. For example, 600 - 600 = 0 is rejected, and so is
// kNow + 2 + kMaxDurationSeconds - 1.
TEST(ExtendedFireInSeconds, CountsFromTheFireTimeOrFromNow) {
  constexpr int64_t kNow = 1700000000;
  const struct {
    const char* name;
    int64_t fireAt;
    int64_t extra;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"armed", kNow + 600, 900, 1500},
      {"due now", kNow, 60, 60},
      // Waiting for the track to end: the fire time lies behind us.
      {"waiting for the track", kNow - 30, 300, 300},
      {"at the limit", kNow + 1, kMaxDurationSeconds - 1, kMaxDurationSeconds},
      {"past the limit", kNow + 2, kMaxDurationSeconds - 1, std::nullopt},
      {"overflow", INT64_MAX, 10, std::nullopt},
      // Earlier, never into the past.
      {"shortened", kNow + 600, -300, 300},
      {"shortened to a second", kNow + 600, -599, 1},
      {"shortened to now", kNow + 600, -600, std::nullopt},
      {"shortened past now", kNow + 600, -3600, std::nullopt},
      {"underflow", INT64_MIN + 5, INT64_MIN + 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field except fireAt is the same in all cases, so only fireAt and extra decide the
    // result.
    dto::DBusTimerConfig timer{true, c.fireAt, kNow - 10, true, 120};
    EXPECT_EQ(ExtendedFireInSeconds(timer, kNow, c.extra), c.seconds);
  }
}

// A client that answers every request with one fixed failure and counts calls.
class FixedClient : public Client {
 public:
  // calls points at a counter owned by the test, which must outlive this client. One counter per
  // transport shows which transports a request reached.
  explicit FixedClient(Failure answer, int* calls) : answer_(std::move(answer)), calls_(calls) {}
  Failure CreateTimer(int64_t, bool, int64_t) override { return answer(); }
  Failure CancelTimer() override { return answer(); }
  base::Result<dto::DBusTimerConfig, Failure> GetTimer() override {
    Failure f = answer();
    return {f ? dto::DBusTimerConfig{} : dto::DBusTimerConfig{true, 1, 0, false, 0}, f};
  }
  Failure Watch(int, WatchSink&) override { return answer(); }

 private:
  // Each request, whatever its kind, counts once before the fixed answer is returned.
  Failure answer() {
    ++*calls_;
    return answer_;
  }
  Failure answer_;
  int* calls_;
};

// Only Unreachable from the socket sends the request on to D-Bus. Refused, Untrusted and Broken
// come back as they are, with D-Bus never called. When both are unreachable, the two messages are
// joined with "; ".
TEST(AutoClient, FallsBackToDBusOnlyWhenTheSocketHasNoDaemon) {
  const struct {
    const char* name;
    Failure socket;
    Failure dbus;
    int dbusCalls;
    Kind kind;
    std::string message;
  } cases[] = {
      {"socket answers", Failure{}, Failure::Unreachable("x"), 0, Kind::kNone, ""},
      {"socket refuses: no second opinion", Failure::Refused(wire::kErrTimerNotFoundName, ""), Failure{}, 0,
       Kind::kRefused, ""},
      // A socket of another user is a warning sign, not a reason to go elsewhere.
      {"socket untrusted", Failure::Untrusted("planted"), Failure{}, 0, Kind::kUntrusted, "planted"},
      {"socket broken", Failure::Broken("timeout"), Failure{}, 0, Kind::kBroken, "timeout"},
      {"no daemon at the socket", Failure::Unreachable("no socket at /s"), Failure{}, 1, Kind::kNone, ""},
      {"bus refuses", Failure::Unreachable("no socket at /s"), Failure::Refused(wire::kErrTimerNotFoundName, ""), 1,
       Kind::kRefused, ""},
      {"neither: both places named", Failure::Unreachable("no socket at /s"),
       Failure::Unreachable("quorvel.Dozewick is not on the session bus"), 1, Kind::kUnreachable,
       "no socket at /s; quorvel.Dozewick is not on the session bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters start at zero for each case because each case builds two fresh clients.
    int socketCalls = 0, dbusCalls = 0;
    auto client = NewAutoClient(std::make_unique<FixedClient>(c.socket, &socketCalls),
                                std::make_unique<FixedClient>(c.dbus, &dbusCalls));
    Failure f = client->CancelTimer();
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.message, c.message);
    // The socket is always tried first, exactly once per request.
    EXPECT_EQ(socketCalls, 1);
    EXPECT_EQ(dbusCalls, c.dbusCalls);
    // GetTimer goes through the same fallback as CancelTimer, so it gives the same kind of
    // failure.
    auto [timer, getFailure] = client->GetTimer();
    EXPECT_EQ(getFailure.kind, c.kind);
    EXPECT_EQ(timer.Exists, c.kind == Kind::kNone);
  }
}

// arm and reload go over the socket alone: when the default transport falls
// back to D-Bus, the failure says so and names the socket tried.
TEST(AutoClient, ArmAndReloadNeedTheSocket) {
  // The socket's side knows arm and reload; the bus's (the default) not.
  class FixedSocketClient : public FixedClient {
   public:
    using FixedClient::FixedClient;
    // Routing through CancelTimer makes Arm and Reload count against the socket and return its
    // fixed Unreachable. The D-Bus FixedClient keeps Client's own Arm and Reload.
    Failure Arm(const ArmRequest&) override { return CancelTimer(); }
    Failure Reload() override { return CancelTimer(); }
  };
  int socketCalls = 0, dbusCalls = 0;
  auto client =
      NewAutoClient(std::make_unique<FixedSocketClient>(Failure::Unreachable("no socket at /s"), &socketCalls),
                    std::make_unique<FixedClient>(Failure{}, &dbusCalls));
  for (Failure f : {client->Arm(ArmRequest{}), client->Reload()}) {
    EXPECT_EQ(f.kind, Kind::kUnsupported);
    EXPECT_EQ(f.message, "this needs the daemon's control socket, and D-Bus has no such request (no socket at /s)");
  }
  EXPECT_EQ(socketCalls, 2);
  // status falls back as get does: the record alone.
  auto [status, f] = client->GetStatus();
  EXPECT_FALSE(f) << f.message;
  EXPECT_FALSE(status.detailed);
  EXPECT_EQ(status.timer, (dto::DBusTimerConfig{true, 1, 0, false, 0}));
}

// A daemon in memory that records each request. setBeforeCreates: creates
// that find a timer someone else set just before them.
class RecordingClient : public Client {
 public:
  // Each create is recorded with its seconds. While setBeforeCreates is above zero, another client
  // sets a timer just before this one, so the create is refused with TimerAlreadyExists.
  Failure CreateTimer(int64_t seconds, bool, int64_t) override {
    calls.emplace_back("create " + std::to_string(seconds));
    if (setBeforeCreates > 0) {
      --setBeforeCreates;
      exists = true;
    }
    if (exists) return Failure::Refused(wire::kErrTimerAlreadyExistsName, "");
    exists = true;
    return {};
  }
  Failure CancelTimer() override {
    calls.emplace_back("cancel");
    if (!exists) return Failure::Refused(wire::kErrTimerNotFoundName, "");
    exists = false;
    return {};
  }
  base::Result<dto::DBusTimerConfig, Failure> GetTimer() override {
    calls.emplace_back("get");
    // Only Exists matters to RunSet here. The record fires 300 s after the real clock's now.
    int64_t now = ::time(nullptr);
    return {exists ? dto::DBusTimerConfig{true, now + 300, now, false, 0} : dto::DBusTimerConfig{}, {}};
  }
  Failure Watch(int, WatchSink&) override { return Failure::Broken("not here"); }

  std::vector<std::string> calls;
  bool exists = false;
  int setBeforeCreates = 0;
};

// --replace asks first, so that no request is refused (the daemon logs a
// refusal as a failure) unless another client sets a timer meanwhile.
TEST(RunSet, ReplaceAsksBeforeItCreates) {
  using Calls = std::vector<std::string>;
  // The expected calls show the "10" reaching the daemon as create 600.
  const Args replace = {"set", "10", "--replace"};
  const struct {
    const char* name;
    Args args;
    bool exists;
    // This is how many of the upcoming creates another client beats.
    int setBeforeCreates;
    int status;
    Calls calls;
  } cases[] = {
      {"nothing to replace", replace, false, 0, kExitOk, {"get", "create 600"}},
      {"a timer to replace", replace, true, 0, kExitOk, {"get", "cancel", "create 600"}},
      {"set by someone after the question",
       replace,
       false,
       1,
       kExitOk,
       {"get", "create 600", "get", "cancel", "create 600"}},
      // And once more while replacing theirs: theirs stays.
      {"set by someone, and again while replacing",
       replace,
       false,
       2,
       kExitFailed,
       {"get", "create 600", "get", "cancel", "create 600"}},
      {"without --replace", {"set", "10"}, true, 0, kExitFailed, {"create 600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing must succeed. ASSERT ends the case so that RunCommand never sees an invalid
    // invocation.
    auto [inv, err] = ParseArgs(c.args);
    ASSERT_FALSE(err) << err.Message();
    RecordingClient client;
    client.exists = c.exists;
    client.setBeforeCreates = c.setBeforeCreates;
    // RunCommand returns the process exit status, kExitOk or kExitFailed. The recorded calls prove
    // the order of the requests.
    EXPECT_EQ(RunCommand(client, inv), c.status);
    EXPECT_EQ(client.calls, c.calls);
  }
}

}  // namespace
}  // namespace hushmere::ctl
