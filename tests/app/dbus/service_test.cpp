// The D-Bus front-end on a private bus, served on the test's loop and driven
// by a real GDBus client.
#include "app/dbus/service.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "app/operations.h"
#include "bus/call.h"
#include "bus/object.h"
#include "support/dbus_client.h"
#include "support/fake_timer.h"
#include "support/log_capture.h"
#include "support/loop.h"
#include "support/private_bus.h"
#include "timer/timer.h"

namespace hushmere::testing {
namespace {

// The int64 extremes, used below to push CreateTimer past the range that seconds can cover once
// they are turned into nanoseconds, both upward and into the negative.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Written out by hand, independently of the code that builds it.
constexpr const char* kExpectedDocument =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">"
    "<node name=\"/quorvel/Dozewick\">"
    "<interface name=\"org.freedesktop.DBus.Introspectable\">"
    "<method name=\"Introspect\"><arg name=\"out\" type=\"s\" direction=\"out\"></arg></method>"
    "</interface>"
    "<interface name=\"quorvel.Dozewick.Controller\">"
    "<method name=\"CancelTimer\"></method>"
    "<method name=\"CreateTimer\">"
    "<arg type=\"x\" direction=\"in\"></arg><arg type=\"b\" direction=\"in\"></arg>"
    "<arg type=\"x\" direction=\"in\"></arg>"
    "</method>"
    "<method name=\"GetTimer\"><arg type=\"(bxxbx)\" direction=\"out\"></arg></method>"
    "<method name=\"HasTimer\"><arg type=\"b\" direction=\"out\"></arg></method>"
    "<signal name=\"TimerFired\"></signal>"
    "<signal name=\"TimerRemoved\"></signal>"
    "<signal name=\"TimerConfigured\"></signal>"
    "</interface>"
    "<interface name=\"org.freedesktop.DBus.Peer\">"
    "<method name=\"Ping\"></method>"
    "<method name=\"GetMachineId\"><arg name=\"machine_uuid\" type=\"s\" direction=\"out\"></arg></method>"
    "</interface>"
    "</node>";

// Builds the "(xbx)" tuple that CreateTimer takes: fire-in seconds, the wait flag and the maximum
// wait. The casts matter because g_variant_new reads its varargs by the format string, so each
// value must be exactly a gint64 or a gboolean.
GVariant* createArgs(int64_t fireIn, bool wait, int64_t maxWait) {
  return g_variant_new("(xbx)", static_cast<gint64>(fireIn), static_cast<gboolean>(wait), static_cast<gint64>(maxWait));
}

// The five fields of GetTimer's "(bxxbx)" struct, in the order they appear on the wire.
struct TimerReply {
  bool exists;
  int64_t fireAt, createdAt;
  bool wait;
  int64_t maxWait;
};

// Records a failure when the reply is an error or has the wrong signature, and then returns the
// zeroed struct instead of letting g_variant_get read a body of another type. The body is a tuple
// that holds one struct, which is why the format has doubled parentheses.
TimerReply decodeGetTimer(const Reply& r) {
  EXPECT_TRUE(r.ok) << r.errorName << r.transportError;
  EXPECT_EQ(r.signature, "(bxxbx)");
  TimerReply t{};
  if (!r.body || r.signature != "(bxxbx)") return t;
  gboolean exists = FALSE, wait = FALSE;
  gint64 fireAt = 0, createdAt = 0, maxWait = 0;
  g_variant_get(r.body.get(), "((bxxbx))", &exists, &fireAt, &createdAt, &wait, &maxWait);
  return {exists != FALSE, fireAt, createdAt, wait != FALSE, maxWait};
}

// Wall-clock seconds since the epoch. The caller takes one reading on each side of a call, and the
// service's createdAt must fall between them.
int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The service is served on the test's loop, which the test's calls run while
// they wait (support/dbus_client).
class DBusControllerTest : public ::testing::Test {
 protected:
  // Register returns a base::Error that tests false when there is none, so ASSERT_FALSE here means
  // the name and objects were set up. Every test in this fixture starts registered.
  void SetUp() override {
    controller = app::NewDBusService(log.Logger(), operations);
    ASSERT_FALSE(controller->Register(service));
  }
  // Runs the loop work that is still queued, so callbacks the test started run before the members
  // they capture are destroyed.
  void TearDown() override { PumpPending(); }

  // Every signal the service sent so far has reached the client: a round
  // trip on the service's connection puts the bus past them, one on the
  // client's then past their delivery.
  void syncSignals(const SignalRecorder& signals) {
    // Set from the reply callback, which runs only while the test's loop is pumped, because the
    // service connection is served on that loop.
    bool answered = false;
    // GetId on the bus over the service's own connection. The bus handles a connection's messages
    // in order, so this reply can come only after every signal the service sent before it.
    bus::PendingCall call =
        bus::RemoteObject{service, "org.freedesktop.DBus", "/org/freedesktop/DBus"}.Call(
            "org.freedesktop.DBus", "GetId", nullptr, std::chrono::seconds(10), [&](bus::Reply) { answered = true; });
    // PumpUntil runs the test loop, which delivers the GetId reply; the assert stops the helper if
    // the bus never answers.
    ASSERT_TRUE(PumpUntil([&] { return answered; }));
    // The second round trip, on the client's side, makes sure the signals the bus passed on have
    // been delivered to the recorder.
    signals.Sync();
  }

  // Members are built in declaration order, and that order is needed. The bus comes before both
  // connections, the log before the loop that takes its logger, and the engine before the
  // operations that share it.
  PrivateBus bus;
  LogCapture log;
  TestLoop loop{log.Logger()};
  bus::ConnectionPtr service = loop.Connect(bus.Address());
  GConnection client = bus.Connect();
  std::shared_ptr<FakeTimer> engine = std::make_shared<FakeTimer>();
  // The operations and their outbox share the same fake engine, so the test can drive events
  // (Fire, FailWith, StartFiring) that the service then turns into replies and signals.
  std::shared_ptr<app::Operations> operations = std::make_shared<app::Operations>(
      log.Logger(), engine, std::make_shared<app::Outbox>(engine), base::SystemNow, app::kDBusWords);
  // Stays empty until SetUp. Tests reset it to drop the service while calls or objects are still
  // live.
  std::shared_ptr<app::DBusService> controller;
};

// Checks the document twice against the hand-written text: once as the service builds it, and once
// as a client receives it through Introspect.
TEST_F(DBusControllerTest, IntrospectionDocumentIsServedByteForByte) {
  EXPECT_EQ(app::DBusIntrospectionDocument(), kExpectedDocument);
  Reply r =
      CallMethod(client, "quorvel.Dozewick", "/quorvel/Dozewick", "org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(r.ok) << r.errorName << r.transportError;
  ASSERT_EQ(r.signature, "s");
  // "&s" borrows the string from the body, so doc stays valid only while r.body is alive, which
  // covers the comparison below.
  const gchar* doc = nullptr;
  g_variant_get(r.body.get(), "(&s)", &doc);
  EXPECT_EQ(std::string(doc), kExpectedDocument);
}

// With no timer, GetTimer still answers with the full struct, all false and zero, and does not
// return an error.
TEST_F(DBusControllerTest, GetTimerWithoutTimerIsAllZero) {
  TimerReply t = decodeGetTimer(CallController(client, "GetTimer"));
  EXPECT_FALSE(t.exists);
  EXPECT_EQ(t.fireAt, 0);
  EXPECT_EQ(t.createdAt, 0);
  EXPECT_FALSE(t.wait);
  EXPECT_EQ(t.maxWait, 0);

  Reply has = CallController(client, "HasTimer");
  ASSERT_TRUE(has.ok);
  // GVariant prints a one-element tuple as "(false,)", and the comparison uses that printed form.
  EXPECT_EQ(has.Text(), "(false,)");
}

// before and after bracket the moment the service stamps createdAt.
TEST_F(DBusControllerTest, CreateTimerArmsAndIsReported) {
  SignalRecorder signals(client, "/quorvel/Dozewick", "quorvel.Dozewick.Controller");
  int64_t before = wallSeconds();
  Reply created = CallController(client, "CreateTimer", createArgs(600, true, 0));
  int64_t after = wallSeconds();
  ASSERT_TRUE(created.ok) << created.errorName;
  // A successful CreateTimer replies with an empty body and no signature.
  EXPECT_EQ(created.signature, "");
  EXPECT_EQ(created.body, nullptr);

  // Waits for the signal before reading GetTimer. The same call also produces the log line checked
  // at the end.
  ASSERT_TRUE(signals.WaitFor("TimerConfigured"));
  EXPECT_EQ(signals.Signals().front().signature, "") << "signals carry no body";

  TimerReply t = decodeGetTimer(CallController(client, "GetTimer"));
  EXPECT_TRUE(t.exists);
  EXPECT_GE(t.createdAt, before);
  EXPECT_LE(t.createdAt, after);
  // Two clock readings may straddle a second boundary.
  EXPECT_TRUE(t.fireAt - t.createdAt == 600 || t.fireAt - t.createdAt == 601) << t.fireAt - t.createdAt;
  EXPECT_TRUE(t.wait);
  EXPECT_EQ(t.maxWait, 0);
  EXPECT_EQ(CallController(client, "HasTimer").Text(), "(true,)");

  // Exactly one INFO line per create. The two substrings check the prefix and the echoed arguments
  // without tying the test to the exact fire_at value.
  auto lines = log.RecordsWith("Timer created from D-Bus");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO Timer created from D-Bus fire_at="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" wait_for_track_finish=true max_wait_seconds=0"), std::string::npos) << lines[0];
}

// Seconds whose nanosecond count leaves 64 bits saturate instead of
// overflowing: the timer lies centuries away and reports the saturated value.
TEST_F(DBusControllerTest, ExtremeSecondsSaturate) {
  // Worked value: 9223372036854775807 nanoseconds divided by 1'000'000'000 truncates to 9223372036
  // seconds. That is what GetTimer reports for both fields once they are clamped.
  const int64_t saturatedSeconds = kMax / 1'000'000'000;  // 9223372036

  // A negative fire-in is turned away as NegativeWaitTime, and the warning echoes the raw
  // arguments exactly as the client sent them.
  Reply past = CallController(client, "CreateTimer", createArgs(kMin, true, kMin));
  EXPECT_EQ(past.errorName, "quorvel.Dozewick.Error.NegativeWaitTime");
  EXPECT_EQ(log.RecordsWith("WARN Failed to create timer from D-Bus fire_in_seconds=" + std::to_string(kMin) +
                            " wait_for_track_finish=true max_wait_seconds=" + std::to_string(kMin) +
                            " error=\"negative wait time\"")
                .size(),
            1u);

  // Positive extremes succeed: fire-in and max wait saturate instead of wrapping into the past.
  Reply far = CallController(client, "CreateTimer", createArgs(kMax, false, kMax));
  ASSERT_TRUE(far.ok) << far.errorName;
  TimerReply t = decodeGetTimer(CallController(client, "GetTimer"));
  EXPECT_EQ(t.fireAt, saturatedSeconds);
  EXPECT_EQ(t.maxWait, saturatedSeconds);
  // The engine holds the maximum wait as a count clamped to the int64 maximum, and GetTimer
  // divides that back into whole seconds.
  EXPECT_EQ(engine->GetTimer()->MaxWaitTime->count(), kMax);
  // Cancels the timer so the next create is not refused as TimerAlreadyExists.
  ASSERT_TRUE(CallController(client, "CancelTimer").ok);

  // A negative maximum means no bound, however large.
  ASSERT_TRUE(CallController(client, "CreateTimer", createArgs(60, true, kMin)).ok);
  // A negative maximum arrives at the engine as no bound at all, and GetTimer reports that as 0.
  EXPECT_FALSE(engine->GetTimer()->MaxWaitTime.has_value());
  EXPECT_EQ(decodeGetTimer(CallController(client, "GetTimer")).maxWait, 0);
}

TEST_F(DBusControllerTest, MaxWaitIsKeptInWholeSeconds) {
  ASSERT_TRUE(CallController(client, "CreateTimer", createArgs(600, true, 90)).ok);
  // Ninety seconds reach the engine unchanged, compared as a chrono duration whatever unit the
  // engine counts in.
  EXPECT_EQ(engine->GetTimer()->MaxWaitTime, std::chrono::seconds(90));
  EXPECT_EQ(decodeGetTimer(CallController(client, "GetTimer")).maxWait, 90);
}

// Each failure reaches the client by name; only Internal carries a body.
TEST_F(DBusControllerTest, EngineErrorsBecomeErrorReplies) {
  // An error that carries none of the timer's known errors, so the service can only report it as
  // Internal.
  const base::Error otherFailure = base::Error::New("engine lost its clock");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* method;
    std::function<GVariant*()> args;
    const char* name;
    const char* signature;
    std::string body;
    const char* logLine;
  };
  // Each case names its setup, the method, a function that builds fresh arguments for each call,
  // the expected error name, the reply signature and printed body, and the one warning it must
  // log.
  const Case cases[] = {
      {"create while armed", [&] { ASSERT_TRUE(CallController(client, "CreateTimer", createArgs(600, false, 0)).ok); },
       "CreateTimer", [] { return createArgs(300, true, 5); }, "quorvel.Dozewick.Error.TimerAlreadyExists", "", "",
       "WARN Failed to create timer from D-Bus fire_in_seconds=300 wait_for_track_finish=true max_wait_seconds=5 "
       "error=\"timer already exists\""},
      {"cancel without timer", [] {}, "CancelTimer", [] { return nullptr; }, "quorvel.Dozewick.Error.TimerNotFound", "",
       "", "WARN Failed to cancel timer from D-Bus error=\"timer not found\""},
      {"fire instant in the past", [] {}, "CreateTimer", [] { return createArgs(-10, false, -5); },
       "quorvel.Dozewick.Error.NegativeWaitTime", "", "",
       "WARN Failed to create timer from D-Bus fire_in_seconds=-10 wait_for_track_finish=false max_wait_seconds=-5 "
       "error=\"negative wait time\""},
      {"wrapped known error keeps its name",
       [&] { engine->FailWith(base::Error::Wrap("while cancelling", timer::ErrTimerNotFound)); }, "CancelTimer",
       [] { return nullptr; }, "quorvel.Dozewick.Error.TimerNotFound", "", "",
       "WARN Failed to cancel timer from D-Bus error=\"while cancelling: timer not found\""},
      {"other error is internal with its message", [&] { engine->FailWith(otherFailure); }, "CreateTimer",
       [] { return createArgs(600, false, 0); }, "quorvel.Dozewick.Error.Internal", "s", "('engine lost its clock',)",
       "WARN Failed to create timer from D-Bus fire_in_seconds=600 wait_for_track_finish=false max_wait_seconds=0 "
       "error=\"engine lost its clock\""},
      {"wrapped other error is internal with the full message",
       [&] { engine->FailWith(base::Error::Wrap("cancel", otherFailure)); }, "CancelTimer", [] { return nullptr; },
       "quorvel.Dozewick.Error.Internal", "s", "('cancel: engine lost its clock',)",
       "WARN Failed to cancel timer from D-Bus error=\"cancel: engine lost its clock\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears any failure that an earlier case injected and removes any timer it left, so every
    // case starts from an idle engine.
    engine->FailWith({});
    (void)engine->CancelTimer();
    c.prepare();
    // Clears the log after prepare, because the "create while armed" setup writes its own INFO
    // line and only the failing call's warning should be compared.
    log.Clear();
    Reply r = CallController(client, c.method, c.args());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorName, c.name);
    EXPECT_EQ(r.signature, c.signature);
    // Only Internal replies carry a body, the "s" message, so every other case expects an empty
    // printed body.
    EXPECT_EQ(r.Text(), c.body);
    EXPECT_EQ(log.Records(), std::vector<std::string>{c.logLine});
  }
}

// Calls the service turns away before the engine: the operations are never
// reached.
TEST_F(DBusControllerTest, LibraryAnswersMalformedAndUnknownCalls) {
  // args is a plain function pointer, which works because none of these lambdas capture anything.
  struct Case {
    const char* what;
    const char* interface;
    const char* method;
    GVariant* (*args)();
    const char* name;
  };
  const Case cases[] = {
      {"third argument missing", "quorvel.Dozewick.Controller", "CreateTimer",
       [] { return g_variant_new("(xb)", static_cast<gint64>(600), TRUE); }, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"wrong argument type", "quorvel.Dozewick.Controller", "CreateTimer",
       [] { return g_variant_new("(ibx)", 600, TRUE, static_cast<gint64>(0)); },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"arguments to a method without any", "quorvel.Dozewick.Controller", "HasTimer",
       [] { return g_variant_new("(b)", TRUE); }, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Close is not a bus method", "quorvel.Dozewick.Controller", "Close", []() -> GVariant* { return nullptr; },
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {"Register is not a bus method", "quorvel.Dozewick.Controller", "Register", []() -> GVariant* { return nullptr; },
       "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These calls go to the service's name and path directly, and the bus library refuses them by
    // signature or method before the operations see them.
    Reply r = CallMethod(client, "quorvel.Dozewick", "/quorvel/Dozewick", c.interface, c.method, c.args());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorName, c.name);
  }
  // After all five refusals the engine still holds no timer and nothing was logged, which shows
  // that no refusal reached the operations.
  EXPECT_FALSE(engine->HasTimer());
  EXPECT_TRUE(log.Records().empty());

  // Peer is listed in the introspection document, and its Ping is answered even though the
  // controller interface turned the calls above away.
  Reply ping = CallMethod(client, "quorvel.Dozewick", "/quorvel/Dozewick", "org.freedesktop.DBus.Peer", "Ping");
  EXPECT_TRUE(ping.ok) << ping.errorName;
}

// Walks the engine through create, cancel, create and fire, and checks which signal follows each
// step.
TEST_F(DBusControllerTest, SignalsFollowTheEngineEvents) {
  SignalRecorder signals(client, "/quorvel/Dozewick", "quorvel.Dozewick.Controller");

  ASSERT_TRUE(CallController(client, "CreateTimer", createArgs(600, false, 0)).ok);
  ASSERT_TRUE(signals.WaitFor("TimerConfigured"));
  ASSERT_TRUE(CallController(client, "CancelTimer").ok);
  ASSERT_TRUE(signals.WaitFor("TimerRemoved"));
  EXPECT_EQ(log.RecordsWith("INFO Timer cancelled from D-Bus").size(), 1u);

  ASSERT_TRUE(CallController(client, "CreateTimer", createArgs(600, false, 0)).ok);
  // The count of 2 waits for the second TimerConfigured, since the first was already recorded.
  ASSERT_TRUE(signals.WaitFor("TimerConfigured", 2));
  // A firing sends TimerFired followed by TimerRemoved, so the timer is gone afterwards and the
  // cancel below fails.
  engine->Fire();
  ASSERT_TRUE(signals.WaitFor("TimerFired"));
  ASSERT_TRUE(signals.WaitFor("TimerRemoved", 2));

  // A failed cancel emits nothing.
  EXPECT_EQ(CallController(client, "CancelTimer").errorName, "quorvel.Dozewick.Error.TimerNotFound");
  // Syncs before reading the list, so any signal the failed cancel sent would have arrived by now
  // and would show up in the comparison.
  syncSignals(signals);
  EXPECT_EQ(signals.Members(), (std::vector<std::string>{"TimerConfigured", "TimerRemoved", "TimerConfigured",
                                                         "TimerFired", "TimerRemoved"}));
  for (const auto& s : signals.Signals()) EXPECT_EQ(s.signature, "") << s.member;
}

// Close succeeds both times and logs each time. After that, methods still work but engine events
// no longer become signals.
TEST_F(DBusControllerTest, CloseTwiceLogsTwiceAndStopsSignals) {
  SignalRecorder signals(client, "/quorvel/Dozewick", "quorvel.Dozewick.Controller");

  EXPECT_FALSE(controller->Close());
  EXPECT_FALSE(controller->Close());
  EXPECT_EQ(log.Records(), (std::vector<std::string>{"INFO D-Bus controller closed", "INFO D-Bus controller closed"}));

  // Methods are still answered; no event starts a signal any more.
  ASSERT_TRUE(CallController(client, "CreateTimer", createArgs(600, false, 0)).ok);
  engine->Fire();
  // Syncs first, so the empty list really means that no signal was sent, not just that none had
  // arrived yet.
  syncSignals(signals);
  EXPECT_TRUE(signals.Signals().empty());
}

// Emission fails at once on a closed connection: one line per event, in the
// engine's order.
TEST_F(DBusControllerTest, LostConnectionMakesEmissionsFailWithWarnings) {
  ASSERT_TRUE(CallController(client, "CreateTimer", createArgs(600, false, 0)).ok);
  // Closes the service's connection. Clearing the log drops the create's INFO line, so only the
  // emission warnings are left to compare.
  service->Close();
  log.Clear();

  // The firing sends two events, and each fails at once with its own warning, in the engine's
  // order.
  engine->Fire();
  EXPECT_EQ(log.Records(), (std::vector<std::string>{
                               "WARN Failed to emit event event=TimerFired err=\"the connection is closed\"",
                               "WARN Failed to emit event event=TimerRemoved err=\"the connection is closed\"",
                           }));
}

// The caller sees its reply before the signal its call caused; events that
// no call of ours caused (a firing) go out at once.
TEST_F(DBusControllerTest, ReplyComesBeforeTheSignalsOfItsCall) {
  // MessageLog keeps replies, errors and signals in arrival order. Signals are stored with serial
  // 0, and replies with the serial of their call.
  MessageLog traffic(client, "/quorvel/Dozewick", "quorvel.Dozewick.Controller");
  using E = MessageLog::Entry;
  uint32_t create = traffic.Send("quorvel.Dozewick", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CreateTimer",
                                 createArgs(600, false, 0));
  // Waits for the reply and its TimerConfigured before firing, so those two entries come from the
  // call and not from the firing.
  ASSERT_TRUE(traffic.WaitForEntries(2)) << Describe(traffic.Entries());
  engine->Fire();
  ASSERT_TRUE(traffic.WaitForEntries(4)) << Describe(traffic.Entries());
  EXPECT_EQ(traffic.Entries(), (std::vector<E>{{E::kReply, create, ""},
                                               {E::kSignal, 0, "TimerConfigured"},
                                               {E::kSignal, 0, "TimerFired"},
                                               {E::kSignal, 0, "TimerRemoved"}}))
      << Describe(traffic.Entries());
}

// Many calls in flight at once (an extend is a cancel and a create): every
// reply and every signal in exactly the order the engine saw them, each
// reply ahead of the signal its call caused.
TEST_F(DBusControllerTest, PipelinedCallsKeepRepliesAndSignalsInOrder) {
  // All calls are sent without waiting for replies, so 802 entries (two for the first create, then
  // four per pair) must come back in the order they were sent.
  constexpr int kPairs = 200;
  MessageLog traffic(client, "/quorvel/Dozewick", "quorvel.Dozewick.Controller");
  using E = MessageLog::Entry;
  std::vector<E> want;
  auto send = [&](const char* method, GVariant* args) {
    return traffic.Send("quorvel.Dozewick", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", method, args);
  };
  // want is built as the calls go out, pairing each returned serial with its expected reply and
  // the signal that follows it.
  want.push_back({E::kReply, send("CreateTimer", createArgs(600, false, 0)), ""});
  want.push_back({E::kSignal, 0, "TimerConfigured"});
  for (int i = 0; i < kPairs; ++i) {
    want.push_back({E::kReply, send("CancelTimer", nullptr), ""});
    want.push_back({E::kSignal, 0, "TimerRemoved"});
    // Each create asks for a slightly different fire time, so no two creates carry the same
    // arguments.
    want.push_back({E::kReply, send("CreateTimer", createArgs(600 + i, false, 0)), ""});
    want.push_back({E::kSignal, 0, "TimerConfigured"});
  }
  ASSERT_TRUE(traffic.WaitForEntries(want.size())) << traffic.Entries().size() << " of " << want.size();
  std::vector<E> got = traffic.Entries();
  EXPECT_EQ(got, want) << Describe(got);
  // Each pair's cancel logs one INFO line, so the count must equal the number of pairs.
  EXPECT_EQ(log.RecordsWith("INFO Timer cancelled from D-Bus").size(), static_cast<size_t>(kPairs));
}

// A call that comes during a firing waits for it, in arrival order with the
// others, and its signals follow its own reply.
TEST_F(DBusControllerTest, CallsDuringAFiringAreAnsweredWhenItEnds) {
  MessageLog traffic(client, "/quorvel/Dozewick", "quorvel.Dozewick.Controller");
  using E = MessageLog::Entry;
  auto send = [&](const char* method, GVariant* args = nullptr) {
    return traffic.Send("quorvel.Dozewick", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", method, args);
  };
  // Holds the engine in the middle of a firing. The four calls below are parked instead of
  // answered until EndFiring.
  engine->StartFiring();
  uint32_t has = send("HasTimer");
  uint32_t create = send("CreateTimer", createArgs(600, false, 0));
  uint32_t again = send("CreateTimer", createArgs(600, false, 0));
  uint32_t cancel = send("CancelTimer");
  // Waits until all four calls are parked, then runs any queued work to show that nothing was
  // answered early.
  ASSERT_TRUE(PumpUntil([&] { return engine->Parked() == 4; }));
  PumpPending();
  EXPECT_TRUE(traffic.Entries().empty()) << Describe(traffic.Entries());
  // The parked create has not reached the engine yet.
  EXPECT_FALSE(engine->HasTimer());

  engine->EndFiring();
  // Six entries: has and create are answered first, then TimerConfigured. The second create is
  // refused because the first one ran ahead of it, and the cancel then removes the timer.
  ASSERT_TRUE(traffic.WaitForEntries(6)) << Describe(traffic.Entries());
  EXPECT_EQ(traffic.Entries(), (std::vector<E>{{E::kReply, has, ""},
                                               {E::kReply, create, ""},
                                               {E::kSignal, 0, "TimerConfigured"},
                                               {E::kError, again, "quorvel.Dozewick.Error.TimerAlreadyExists"},
                                               {E::kReply, cancel, ""},
                                               {E::kSignal, 0, "TimerRemoved"}}))
      << Describe(traffic.Entries());
}

// A call parked behind a firing outlives its controller: it is answered with
// an error, never served by a controller that is gone.
TEST_F(DBusControllerTest, ParkedCallOfADroppedControllerGetsAnError) {
  // A single create is parked behind a firing, and the controller is dropped while the call waits.
  MessageLog traffic(client, "/quorvel/Dozewick", "quorvel.Dozewick.Controller");
  engine->StartFiring();
  uint32_t serial = traffic.Send("quorvel.Dozewick", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CreateTimer",
                                 createArgs(600, false, 0));
  ASSERT_TRUE(PumpUntil([&] { return engine->Parked() == 1; }));
  // Dropping the controller withdraws its objects, so when EndFiring releases the parked call it
  // gets UnknownObject instead of being served.
  controller.reset();
  engine->EndFiring();
  ASSERT_TRUE(traffic.WaitForReplies(1));
  ASSERT_EQ(traffic.Entries().size(), 1u) << Describe(traffic.Entries());
  EXPECT_EQ(traffic.Entries()[0],
            (MessageLog::Entry{MessageLog::Entry::kError, serial, "org.freedesktop.DBus.Error.UnknownObject"}));
  // The parked create never reached the engine.
  EXPECT_FALSE(engine->HasTimer());
}

// Once the service is gone, nothing of it answers: the bus library does.
TEST_F(DBusControllerTest, DroppedControllerWithdrawsItsObjects) {
  // Without the service, the bus library answers the call itself with UnknownObject, and the
  // engine stays untouched.
  controller.reset();
  Reply r = CallController(client, "HasTimer");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.UnknownObject");
  EXPECT_FALSE(engine->HasTimer());
}

// Register on its own, without the fixture's registration.
class DBusRegisterTest : public ::testing::Test {
 protected:
  // This fixture does not register the controller in SetUp; each test calls Register itself where
  // it needs it.
  void TearDown() override { PumpPending(); }

  // Whether anything answers for the controller at the service's unique name.
  bool exported() {
    // Calls the service's unique name instead of the well-known one, so the check shows whether
    // the objects are exported even when the well-known name could not be had.
    Reply r = CallMethod(client, service->UniqueName(), "/quorvel/Dozewick", "quorvel.Dozewick.Controller",
                         "HasTimer");
    return r.ok;
  }

  PrivateBus bus;
  LogCapture log;
  TestLoop loop{log.Logger()};
  bus::ConnectionPtr service = loop.Connect(bus.Address());
  GConnection client = bus.Connect();
  std::shared_ptr<FakeTimer> engine = std::make_shared<FakeTimer>();
  std::shared_ptr<app::Outbox> outbox = std::make_shared<app::Outbox>(engine);
  std::shared_ptr<app::DBusService> controller = app::NewDBusService(
      log.Logger(), std::make_shared<app::Operations>(log.Logger(), engine, outbox, base::SystemNow, app::kDBusWords));
};

TEST_F(DBusRegisterTest, OwnsTheNameOnItsConnection) {
  // A successful Register both exports the objects and makes the service's connection the owner of
  // the well-known name.
  ASSERT_FALSE(controller->Register(service));
  EXPECT_TRUE(exported());
  Reply owner = CallMethod(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", "quorvel.Dozewick"));
  ASSERT_TRUE(owner.ok);
  EXPECT_EQ(owner.Text(), "('" + service->UniqueName() + "',)");
}

// The name belongs to another connection, or to this one already (a second
// service on it): the start fails, no event becomes a signal, and the objects
// stay exported.
TEST_F(DBusRegisterTest, NameOwnedAlreadyFailsAndLetsNoEventOut) {
  GConnection other = bus.Connect();
  // Another connection takes the name first, and the test goes on only if the bus gives the reply
  // the assert requires.
  Reply taken = CallMethod(other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", g_variant_new("(su)", "quorvel.Dozewick", 4u));
  ASSERT_EQ(taken.Text(), "(uint32 1,)");

  // Register fails with this message, but the objects it exported stay reachable at the unique
  // name.
  base::Error regErr = controller->Register(service);
  EXPECT_EQ(regErr.Message(), "name already taken, another instance is running: quorvel.Dozewick");
  EXPECT_TRUE(exported()) << "the objects stay exported";

  SignalRecorder signals(client, "/quorvel/Dozewick", "quorvel.Dozewick.Controller");
  // Creates a timer on the engine directly, without D-Bus. Its event must not become a signal
  // while the registration has failed.
  dto::TimerConfig config;
  config.CreatedAt = base::SystemNow();
  config.FireAt = config.CreatedAt + std::chrono::hours(1);
  ASSERT_FALSE(engine->CreateTimer(config));
  ASSERT_TRUE(exported());  // a round trip to the service: a signal would have come before its reply
  signals.Sync();
  EXPECT_TRUE(signals.Signals().empty());

  // Closing the other connection frees the name, so the existing controller's second Register
  // succeeds. A second service on the same connection is then refused, because this connection
  // already holds the name.
  g_dbus_connection_close_sync(other.get(), nullptr, nullptr);
  auto second = app::NewDBusService(
      log.Logger(), std::make_shared<app::Operations>(log.Logger(), engine, outbox, base::SystemNow, app::kDBusWords));
  ASSERT_FALSE(controller->Register(service)) << "the name is free now";
  EXPECT_EQ(second->Register(service).Message(),
            "name already taken, another instance is running: quorvel.Dozewick");
}

TEST_F(DBusRegisterTest, ClosedConnectionFailsTheNameRequest) {
  service->Close();
  base::Error err = controller->Register(service);
  // rfind with position 0 works as a starts-with check, because the full message goes on to
  // include the bus library's own error text.
  EXPECT_EQ(err.Message().rfind("failed to request dbus name: ", 0), 0u) << err.Message();
}

// Before Register there is nothing to close, and unlike a close after registration, nothing is
// logged.
TEST_F(DBusRegisterTest, CloseBeforeRegisterLogsNothing) {
  EXPECT_FALSE(controller->Close());
  EXPECT_TRUE(log.Records().empty());
}

}  // namespace
}  // namespace hushmere::testing
