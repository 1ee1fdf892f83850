// The D-Bus client against a stand-in for the daemon's service on a private
// bus: calls and their answers, refusals, the time limit, the auto-start
// flag, and watches (signals in order, the daemon leaving, the bus going
// away, Ctrl-C, the sink's own requests and wake-ups). The client runs on a
// loop of the test's own; the stand-in answers from a thread of its own.
#include "ctl/dbus_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gio.h"
#include "support/loop.h"
#include "support/private_bus.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "wire/names.h"

namespace hushmere::ctl {
namespace {

using namespace std::chrono_literals;
using bus::GUniquePtr;
using Kind = Failure::Kind;
using testing::PrivateBus;

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="quorvel.Dozewick.Controller">
    <method name="CreateTimer">
      <arg type="x" direction="in"/><arg type="b" direction="in"/><arg type="x" direction="in"/>
    </method>
    <method name="CancelTimer"/>
    <method name="GetTimer"><arg type="(bxxbx)" direction="out"/></method>
    <method name="HasTimer"><arg type="b" direction="out"/></method>
  </interface>
</node>)xml";

// quorvel.Dozewick on a connection of its own. Each method answers as set
// (by default: HasTimer false, GetTimer no timer, the others an empty
// reply), and each call is recorded with its arguments and whether it let
// the bus start a service.
class FakeDaemon {
 public:
  struct Call {
    std::string method;
    std::string args;  // GVariant text of the arguments
    bool autoStart = true;
  };
  struct Answer {
    GUniquePtr<GVariant> body;         // a reply with this body, or
    std::string errorName, errorText;  // an error reply, or
    bool hold = false;                 // none, ever
  };

  explicit FakeDaemon(const PrivateBus& bus) : context_(g_main_context_new()) {
    loop_.reset(g_main_loop_new(context_.get(), FALSE));
    conn_ = bus.Connect();
    GError* raw = nullptr;
    GUniquePtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(kIntrospection, &raw));
    if (!node) throw std::runtime_error(raw->message);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
           GDBusMethodInvocation* invocation,
           gpointer self) { static_cast<FakeDaemon*>(self)->onCall(method, args, invocation); },
        nullptr,
        nullptr,
        {}};
    // Calls are dispatched on the context that is thread-default while the
    // object is registered: ours, which the thread below runs.
    g_main_context_push_thread_default(context_.get());
    registration_ = g_dbus_connection_register_object(conn_.get(), wire::kObjectPath, node->interfaces[0], &vtable,
                                                      this, nullptr, &raw);
    g_main_context_pop_thread_default(context_.get());
    if (!registration_) throw std::runtime_error(raw->message);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_.get());
      g_main_loop_run(loop_.get());
      g_main_context_pop_thread_default(context_.get());
    });
    busCall("RequestName", g_variant_new("(su)", wire::kBusName, 4u /* DO_NOT_QUEUE */));
  }

  ~FakeDaemon() {
    g_dbus_connection_unregister_object(conn_.get(), registration_);
    GUniquePtr<GSource> quit(g_idle_source_new());
    g_source_set_callback(
        quit.get(),
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_.get(), nullptr);
    g_source_attach(quit.get(), context_.get());
    thread_.join();
    std::lock_guard lock(mu_);
    held_.clear();
  }

  void Set(const std::string& method, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(answer);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Emits one of the daemon's signals, from conn (another connection when
  // given: an impostor on the same path and interface).
  void Emit(const std::string& member, const testing::GConnection& from = nullptr) {
    GDBusConnection* c = from ? from.get() : conn_.get();
    g_dbus_connection_emit_signal(c, nullptr, wire::kObjectPath, wire::kInterface, member.c_str(), nullptr, nullptr);
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }
  // Gives the name up; the connection stays.
  void Leave() { busCall("ReleaseName", g_variant_new("(s)", wire::kBusName)); }

 private:
  void busCall(const char* method, GVariant* args) {
    GError* raw = nullptr;
    GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", method, args, nullptr,
                                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    GUniquePtr<GError> error(raw);
    if (!reply) throw std::runtime_error(std::string(method) + ": " + error->message);
  }

  void onCall(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation) {
    GDBusMessage* message = g_dbus_method_invocation_get_message(invocation);
    GUniquePtr<gchar> text(g_variant_print(args, FALSE));
    std::lock_guard lock(mu_);
    calls_.push_back(
        {method, text.get(), (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_AUTO_START) == 0});
    auto it = answers_.find(method);
    if (it == answers_.end()) {
      if (method == "HasTimer") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      if (method == "GetTimer") {
        return g_dbus_method_invocation_return_value(
            invocation, g_variant_new("((bxxbx))", FALSE, gint64{0}, gint64{0}, FALSE, gint64{0}));
      }
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    const Answer& a = it->second;
    if (a.hold) {
      held_.emplace_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    if (!a.errorName.empty()) {
      return g_dbus_method_invocation_return_dbus_error(invocation, a.errorName.c_str(), a.errorText.c_str());
    }
    g_dbus_method_invocation_return_value(invocation, a.body.get());
  }

  GUniquePtr<GMainContext> context_;
  GUniquePtr<GMainLoop> loop_;
  testing::GConnection conn_;
  guint registration_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;                // guarded by mu_
  std::vector<Call> calls_;                              // guarded by mu_
  std::vector<GUniquePtr<GDBusMethodInvocation>> held_;  // guarded by mu_
};

FakeDaemon::Answer replyWith(GVariant* body) { return {GUniquePtr<GVariant>(g_variant_ref_sink(body)), "", "", false}; }
FakeDaemon::Answer refuse(const std::string& name, const std::string& text) { return {nullptr, name, text, false}; }
FakeDaemon::Answer hold() { return {nullptr, "", "", true}; }

// Records what a watch hands over; each hook, when set, runs after the
// record is taken.
struct RecordingSink : WatchSink {
  std::vector<Event> events;
  int readyAfter = -1;  // events seen before OnReady
  std::function<void()> onReady;
  std::function<void()> onEvent;
  int hangupFd = -1;

  void OnReady() override {
    readyAfter = static_cast<int>(events.size());
    if (onReady) onReady();
  }
  void OnEvent(const Event& e) override {
    events.push_back(e);
    if (onEvent) onEvent();
  }
  int HangupFd() override { return hangupFd; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.name);
    return out;
  }
};

class DBusClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> client(std::chrono::milliseconds timeout = 25s) { return NewDBusClient(*loop_, timeout); }

  testing::TestLoop loop_;
  std::unique_ptr<PrivateBus> bus_ = std::make_unique<PrivateBus>();
  testing::ScopedEnv env_{"DBUS_SESSION_BUS_ADDRESS", bus_->Address()};
};

TEST_F(DBusClientTest, RequestsAndTheirAnswers) {
  FakeDaemon fake(*bus_);
  const struct {
    const char* name;
    std::function<Failure(Client&)> op;
    const char* method;
    FakeDaemon::Answer (*answer)();  // null: the default answer
    std::string args;
    Kind kind;
    std::string errorName;
    std::string message;
  } cases[] = {
      {"create", [](Client& c) { return c.CreateTimer(600, true, 120); }, "CreateTimer", nullptr, "(600, true, 120)",
       Kind::kNone, "", ""},
      {"cancel", [](Client& c) { return c.CancelTimer(); }, "CancelTimer", nullptr, "()", Kind::kNone, "", ""},
      {"refused with words", [](Client& c) { return c.CancelTimer(); }, "CancelTimer",
       [] { return refuse(wire::kErrTimerNotFoundName, "no timer to cancel"); }, "()", Kind::kRefused,
       wire::kErrTimerNotFoundName, "no timer to cancel"},
      {"refused without words", [](Client& c) { return c.CreateTimer(5, false, 0); }, "CreateTimer",
       [] { return refuse(wire::kErrTimerAlreadyExistsName, ""); }, "(5, false, 0)", Kind::kRefused,
       wire::kErrTimerAlreadyExistsName, ""},
      {"an error of someone else's", [](Client& c) { return c.CancelTimer(); }, "CancelTimer",
       [] { return refuse("org.example.Error.Odd", "odd"); }, "()", Kind::kBroken, "",
       "quorvel.Dozewick failed CancelTimer: odd"},
      // An answer that never comes, against a short limit.
      {"the time limit", [](Client& c) { return c.CancelTimer(); }, "CancelTimer", hold, "()", Kind::kBroken, "",
       "quorvel.Dozewick did not answer CancelTimer in time"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) fake.Set(c.method, c.answer());
    Failure f = c.op(*client(c.answer == hold ? 300ms : 25s));
    EXPECT_EQ(f.kind, c.kind) << f.message;
    EXPECT_EQ(f.name, c.errorName);
    EXPECT_EQ(f.message, c.message);
    std::vector<FakeDaemon::Call> calls = fake.Calls();
    ASSERT_EQ(calls.size(), seen + 1);
    EXPECT_EQ(calls.back().method, c.method);
    EXPECT_EQ(calls.back().args, c.args);
    seen = calls.size();
  }
}

TEST_F(DBusClientTest, GetReadsTheRecord) {
  FakeDaemon fake(*bus_);
  fake.Set("GetTimer",
           replyWith(g_variant_new("((bxxbx))", TRUE, gint64{1700000600}, gint64{1700000000}, TRUE, gint64{120})));
  auto [timer, f] = client()->GetTimer();
  ASSERT_FALSE(f) << f.message;
  EXPECT_EQ(timer, (dto::DBusTimerConfig{true, 1700000600, 1700000000, true, 120}));
}

TEST_F(DBusClientTest, NobodyThere) {
  // Nothing owns the name, and the bus has nothing to start.
  auto [timer, f] = client()->GetTimer();
  EXPECT_EQ(f.kind, Kind::kUnreachable);
  EXPECT_EQ(f.message, "quorvel.Dozewick is not on the session bus");
  RecordingSink sink;
  f = client()->Watch(-1, sink);
  EXPECT_EQ(f.kind, Kind::kUnreachable);
  EXPECT_EQ(sink.readyAfter, -1);

  testing::TempDir dir;
  testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.File("no-bus"));
  f = client()->CancelTimer();
  EXPECT_EQ(f.kind, Kind::kUnreachable);
  EXPECT_EQ(f.message.rfind("cannot reach quorvel.Dozewick, no session bus: ", 0), 0u) << f.message;
}

// A follower waiting for a daemon that went away must not start one: its
// calls carry the bus's no-auto-start flag, a user's requests do not.
TEST_F(DBusClientTest, AutoStartCanBeTurnedOff) {
  FakeDaemon fake(*bus_);
  auto c = client();
  ASSERT_FALSE(c->GetTimer().err);
  c->SetAutoStart(false);
  ASSERT_FALSE(c->GetTimer().err);
  c->SetAutoStart(true);
  ASSERT_FALSE(c->CancelTimer());
  std::vector<FakeDaemon::Call> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].autoStart);
  EXPECT_FALSE(calls[1].autoStart);
  EXPECT_TRUE(calls[2].autoStart);
}

// Signals of the daemon reach the sink in order, as the socket's event
// lines, after the watch is ready; a signal on the same path from another
// connection is not the daemon's. The daemon leaving ends the watch.
TEST_F(DBusClientTest, WatchFollowsTheDaemonUntilItLeaves) {
  FakeDaemon fake(*bus_);
  testing::GConnection impostor = bus_->Connect();
  RecordingSink sink;
  sink.onReady = [&] {
    fake.Emit("TimerFired", impostor);
    for (const char* member : {"TimerConfigured", "TimerFired", "TimerRemoved"}) fake.Emit(member);
  };
  sink.onEvent = [&] {
    if (sink.events.size() == 3) fake.Leave();
  };
  Failure f = client()->Watch(-1, sink);
  EXPECT_EQ(f.kind, Kind::kBroken);
  EXPECT_EQ(f.message, "quorvel.Dozewick left the session bus");
  EXPECT_EQ(sink.readyAfter, 0);
  EXPECT_EQ(sink.Names(), (std::vector<std::string>{"TimerConfigured", "TimerFired", "TimerRemoved"}));
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events[0].line, R"({"event":"TimerConfigured"})");
  ASSERT_FALSE(fake.Calls().empty());
  EXPECT_EQ(fake.Calls()[0].method, "HasTimer");
}

TEST_F(DBusClientTest, WatchEndsWhenTheBusGoesAway) {
  FakeDaemon fake(*bus_);
  RecordingSink sink;
  sink.onReady = [&] { bus_.reset(); };
  Failure f = client()->Watch(-1, sink);
  EXPECT_EQ(f.kind, Kind::kBroken);
  EXPECT_EQ(f.message, "the session bus went away");
}

// Ctrl-C (the stop descriptor) and the reader of the output going away end
// a watch as a success, also while nothing happens.
TEST_F(DBusClientTest, WatchEndsOnStopOrHangupWhileIdle) {
  FakeDaemon fake(*bus_);
  for (bool hangup : {false, true}) {
    SCOPED_TRACE(hangup ? "hang-up" : "stop");
    int stop[2], out[2];
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::pipe(out), 0);
    RecordingSink sink;
    sink.hangupFd = out[1];
    sink.onReady = [&] {
      if (hangup) {
        ::close(out[0]);
        out[0] = -1;
      } else {
        ASSERT_EQ(::write(stop[1], "x", 1), 1);
      }
    };
    Failure f = client()->Watch(stop[0], sink);
    EXPECT_FALSE(f) << f.message;
    EXPECT_EQ(sink.readyAfter, 0);
    for (int fd : {stop[0], stop[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

// The sink may make requests of its own while it is called from the watch
// (a follower reads the timer on every event), and is woken when it asks.
TEST_F(DBusClientTest, WatchLetsTheSinkMakeRequestsAndWakesIt) {
  FakeDaemon fake(*bus_);
  auto c = client();
  struct Sink : RecordingSink {
    Client* client = nullptr;
    std::vector<bool> fetched;
    int wakes = 0;
    void OnEvent(const Event& e) override {
      RecordingSink::OnEvent(e);
      auto [timer, f] = client->GetTimer();
      fetched.push_back(!f && timer.Exists);
    }
    std::optional<std::chrono::milliseconds> NextWake() override {
      return fetched.size() == 2 && wakes < 3 ? std::optional(5ms) : std::nullopt;
    }
    void OnWake() override { ++wakes; }
    bool Done() override { return wakes == 3; }
  } sink;
  sink.client = c.get();
  fake.Set("GetTimer", replyWith(g_variant_new("((bxxbx))", TRUE, gint64{10}, gint64{5}, FALSE, gint64{0})));
  sink.onReady = [&] {
    fake.Emit("TimerConfigured");
    fake.Emit("TimerRemoved");
  };
  Failure f = c->Watch(-1, sink);
  EXPECT_FALSE(f) << f.message;
  EXPECT_EQ(sink.fetched, (std::vector<bool>{true, true}));
  EXPECT_EQ(sink.wakes, 3);
}

}  // namespace
}  // namespace hushmere::ctl
