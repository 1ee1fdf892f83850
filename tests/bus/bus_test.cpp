// The bus layer on sd-bus, against GIO peers on a private bus: values keep
// their D-Bus kind both ways, replies and error replies come as they were
// sent, calls keep their own limits and die with their handles, served calls
// are answered exactly as asked (and never left unanswered), signals are
// heard from the current owner of a name only, and the loss of the bus is
// reported.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/loop.h"
#include "bus/call.h"
#include "bus/connection.h"
#include "bus/message.h"
#include "bus/object.h"
#include "bus/signal.h"
#include "support/gio.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace hushmere::testing {
namespace {

using namespace std::chrono_literals;
using bus::GUniquePtr;

// Every call the tests make and every signal a peer emits use this path, and the peer's filter
// answers only incoming method calls whose interface equals kIface.
constexpr const char* kPath = "/test/Echo";
constexpr const char* kIface = "test.Echo";

// A GIO peer on a thread of its own: owns a name, answers test.Echo.Echo
// with its arguments unchanged, Fail with an error reply, Never with
// nothing, and can emit signals.
class Peer {
 public:
  // The connection is opened while context_ is this thread's default context, so what it attaches
  // to the default context belongs to the context the peer's own thread iterates; the filter goes
  // on before that thread starts, and the name is asked for last.
  Peer(const PrivateBus& bus, const std::string& name) : name_(name) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    conn_ = bus.Connect();
    g_main_context_pop_thread_default(context_);
    // The filter gets this as its data, so the Peer must stay alive while the filter is installed;
    // the destructor removes it before anything else.
    filter_ = g_dbus_connection_add_filter(conn_.get(), &Peer::filter, this, nullptr);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // An empty name leaves the peer with only its unique name, which is how the impostor in the
    // signal test uses it.
    if (!name.empty()) Own(name);
  }
  // The loop is quit and its thread joined before the connection is closed and the loop and
  // context are released, so nothing is still iterating what gets freed.
  ~Peer() {
    g_dbus_connection_remove_filter(conn_.get(), filter_);
    // Through the context: a quit before the loop runs would be lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr);
    conn_.reset();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Asks the bus daemon for the name synchronously; the assertion checks only that a reply came
  // back, not which RequestName result it holds, and on failure it returns from Own, not from the
  // test.
  void Own(const std::string& name) {
    GUniquePtr<GVariant> r(g_dbus_connection_call_sync(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "RequestName",
                                                       g_variant_new("(su)", name.c_str(), 4u), nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    ASSERT_TRUE(r);
  }
  void Release(const std::string& name) {
    GUniquePtr<GVariant> r(g_dbus_connection_call_sync(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "ReleaseName",
                                                       g_variant_new("(s)", name.c_str()), nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  }
  // A null destination broadcasts the signal, and the flush ensures it has left the peer's
  // connection before Emit returns.
  void Emit(const char* member, GVariant* args) {
    g_dbus_connection_emit_signal(conn_.get(), nullptr, kPath, kIface, member, args, nullptr);
    g_dbus_connection_flush_sync(conn_.get(), nullptr, nullptr);
  }
  GDBusConnection* Conn() const { return conn_.get(); }
  std::string Unique() const { return g_dbus_connection_get_unique_name(conn_.get()); }
  // calls_ is atomic because filter increments it on GDBus's worker thread, while the test thread
  // may read it.
  int Calls() const { return calls_; }

 private:
  // Answers from GDBus's worker thread, before any dispatch.
  static GDBusMessage* filter(GDBusConnection* conn, GDBusMessage* m, gboolean incoming, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    // Anything that is not an incoming test.Echo method call passes through unchanged, so replies
    // to the peer's own RequestName and ReleaseName calls still reach GDBus.
    if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_interface(m), kIface) != 0) {
      return m;
    }
    ++self->calls_;
    const std::string member = g_dbus_message_get_member(m);
    GUniquePtr<GDBusMessage> reply;
    if (member == "Echo") {
      reply.reset(g_dbus_message_new_method_reply(m));
      // Echo copies the call's body as it is, so every type inside comes back as sent; a call with
      // no arguments gets a reply with no body.
      if (GVariant* body = g_dbus_message_get_body(m)) g_dbus_message_set_body(reply.get(), body);
    } else if (member == "Fail") {
      // The literal error form puts the text into the reply's body as its single string.
      reply.reset(g_dbus_message_new_method_error_literal(m, "test.Error.Refused", "refused on purpose"));
    } else if (member == "FailBare") {
      // FailBare is built as a plain reply and then turned into an error, which gives an error
      // name with no body and so no message string.
      reply.reset(g_dbus_message_new_method_reply(m));
      g_dbus_message_set_message_type(reply.get(), G_DBUS_MESSAGE_TYPE_ERROR);
      g_dbus_message_set_error_name(reply.get(), "test.Error.Bare");
    }
    if (reply) g_dbus_connection_send_message(conn, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    // A filter owns the message it is handed, so it unrefs it and returns null, which keeps GDBus
    // from dispatching the call any further.
    g_object_unref(m);
    return nullptr;  // "Never" and the rest: no answer at all
  }

  std::string name_;
  GMainContext* context_;
  GMainLoop* loop_;
  GConnection conn_;
  unsigned filter_ = 0;
  std::thread thread_;
  std::atomic<int> calls_{0};
};

// Members are destroyed in reverse order, so conn goes before loop, and both go before privateBus
// stops the bus they use.
struct BusFixture : ::testing::Test {
  PrivateBus privateBus;
  LogCapture log;
  std::unique_ptr<base::Loop> loop = base::Loop::New(log.Logger()).value;
  bus::ConnectionPtr conn = [this] {
    auto [c, err] = bus::Connection::Open(*loop, privateBus.Address());
    EXPECT_FALSE(err) << err.Message();
    return c;
  }();

  // Checks pred before each 10 ms turn of the loop and returns false once timeout has passed, so a
  // caller can ASSERT on the result.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kDefaultWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      loop->RunOnce(10ms);
    }
    return true;
  }

  // Sends one call and runs the loop until its callback has stored the reply; the PendingCall
  // stays alive until then, since a dropped call never answers. If nothing arrives within
  // kDefaultWait, the test fails and an empty Reply is returned.
  bus::Reply Call(const std::string& dest, const std::string& member, GVariant* args,
                  bus::Timeout timeout = 5s) {
    std::optional<bus::Reply> got;
    bus::PendingCall call = bus::RemoteObject{conn, dest, kPath}.Call(kIface, member, args, timeout,
                                                                       [&](bus::Reply r) { got = std::move(r); });
    EXPECT_TRUE(RunUntil([&] { return got.has_value(); }));
    return got ? std::move(*got) : bus::Reply{};
  }
};

// Prints with type annotations, so values that print alike but differ in kind, such as -7 as an
// int32 and as an int64, compare unequal.
std::string print(GVariant* v) {
  if (!v) return "<null>";
  GUniquePtr<gchar> text(g_variant_print(v, TRUE));
  return text.get();
}

// Each text is parsed, printed with its types as the expected value, sent through Echo, and the
// reply's body is printed the same way; the cases span the basic kinds, doubly nested variants,
// empty typed containers and the empty tuple.
TEST_F(BusFixture, ValuesKeepTheirKindThereAndBack) {
  Peer peer(privateBus, "test.echo");
  const char* values[] = {
      "(byte 0x07, true, int16 -3, uint16 3, -7, uint32 7, int64 -9, uint64 9, 2.5)",
      "('text', objectpath '/a/b', signature 'a{sv}', <int64 5>, <<'nested'>>)",
      "(@as [], ['x', 'y'], @a{sv} {}, {'k': <uint64 1>, 'l': <@ao []>}, [(1, 'a'), (2, 'b')])",
      "((int64 1, (true, [byte 0x01, 0x02])), @a{ss} {'a': 'b'})",
      "()",
  };
  for (const char* text : values) {
    GVariant* args = g_variant_parse(nullptr, text, nullptr, nullptr, nullptr);
    ASSERT_NE(args, nullptr) << text;
    std::string want = print(args);
    bus::Reply reply = Call("test.echo", "Echo", args);
    ASSERT_FALSE(reply.err) << reply.err.Message();
    EXPECT_EQ(print(reply.body.get()), want);
  }
}

TEST_F(BusFixture, ErrorRepliesGiveTheirNameAndFirstStringOrTheName) {
  Peer peer(privateBus, "test.echo");
  bus::Reply withText = Call("test.echo", "Fail", nullptr);
  EXPECT_EQ(withText.errorName, "test.Error.Refused");
  EXPECT_EQ(withText.err.Message(), "refused on purpose");
  EXPECT_EQ(withText.body, nullptr);
  bus::Reply bare = Call("test.echo", "FailBare", nullptr);
  EXPECT_EQ(bare.errorName, "test.Error.Bare");
  EXPECT_EQ(bare.err.Message(), "test.Error.Bare");
  // No peer owns test.nobody, so this answer comes from the bus daemon itself rather than from a
  // peer.
  bus::Reply nobody = Call("test.nobody", "Echo", nullptr);
  EXPECT_EQ(nobody.errorName, "org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST_F(BusFixture, ACallKeepsItsOwnLimitAndADroppedCallNeverAnswers) {
  Peer peer(privateBus, "test.echo");
  bool droppedRan = false;
  {
    bus::PendingCall dropped = bus::RemoteObject{conn, "test.echo", kPath}.Call(
        kIface, "Echo", g_variant_new("(s)", "x"), 5s, [&](bus::Reply) { droppedRan = true; });
    EXPECT_TRUE(dropped.InFlight());
  }
  auto start = std::chrono::steady_clock::now();
  // Never goes unanswered, so the reply here is the NoReply error produced when the 100 ms limit
  // passes.
  bus::Reply late = Call("test.echo", "Never", nullptr, 100ms);
  EXPECT_TRUE(late.err);
  EXPECT_EQ(late.errorName, "org.freedesktop.DBus.Error.NoReply") << late.err.Message();
  EXPECT_EQ(late.err.Message(), "Method call timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // its own limit, not the default 25 s
  // The echo to the dropped call has long come back by now.
  Call("test.echo", "Echo", nullptr);
  EXPECT_FALSE(droppedRan);
}

TEST_F(BusFixture, ACallSetForgetsEndedCallsAndCancelsTheRest) {
  Peer peer(privateBus, "test.echo");
  int answered = 0;
  {
    // Two calls share one set: the Echo is answered and forgotten, bringing InFlight from 2 to 1,
    // while Never stays pending until the set is destroyed at the end of the block.
    bus::CallSet calls;
    bus::RemoteObject echo{conn, "test.echo", kPath};
    calls.Call(echo, kIface, "Echo", nullptr, 5s, [&](bus::Reply) { ++answered; });
    calls.Call(echo, kIface, "Never", nullptr, 5s, [&](bus::Reply) { answered += 100; });
    EXPECT_EQ(calls.InFlight(), 2u);
    ASSERT_TRUE(RunUntil([&] { return answered == 1; }));
    EXPECT_EQ(calls.InFlight(), 1u);
  }
  // An extra turn after the set is gone shows that Never's callback, which would add 100, was
  // cancelled, leaving answered at 1.
  loop->RunOnce(20ms);
  EXPECT_EQ(answered, 1);
}

TEST_F(BusFixture, AServedCallIsAnsweredAsAskedAndNeverLeftWaiting) {
  std::vector<std::string> seen;
  std::optional<bus::MethodCall> kept;
  // Each served call is logged as member, signature and printed parameters, for example "Value xb
  // (int64 5, true)"; Value, Refuse and Explain are answered at once, Later is moved out to be
  // answered afterwards, and anything else, Drop included, is destroyed unanswered.
  auto [object, err] = bus::AddObject(conn, "/served", [&](bus::MethodCall call) {
    seen.push_back(std::string(call.Member()) + " " + std::string(call.Signature()) + " " +
                   print(call.Parameters()));
    if (call.Member() == "Value") call.Return(g_variant_new("(s)", "ok"));
    if (call.Member() == "Refuse") call.ReturnError("test.Error.Refused", {});
    if (call.Member() == "Explain") call.ReturnError("test.Error.Internal", {"because"});
    if (call.Member() == "Later") kept.emplace(std::move(call));
    // "Drop": dropped unanswered.
  });
  ASSERT_FALSE(err) << err.Message();

  // A plain GIO client on the test thread's default context, talking straight to conn's unique
  // name.
  GConnection client = privateBus.Connect();
  struct result {
    std::atomic<bool> done{false};
    GUniquePtr<GDBusMessage> reply;
  };
  auto send = [&](const char* member, GVariant* args) {
    // The callback gets a heap copy of the shared_ptr and deletes it, so the result lives as long
    // as either the test or a pending reply needs it.
    auto r = std::make_shared<result>();
    GDBusMessage* m = g_dbus_message_new_method_call(conn->UniqueName().c_str(), "/served", "test.Served", member);
    if (args) g_dbus_message_set_body(m, args);
    g_dbus_connection_send_message_with_reply(
        client.get(), m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 5000, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* out = static_cast<std::shared_ptr<result>*>(data);
          (*out)->reply.reset(
              g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), res, nullptr));
          (*out)->done = true;
          delete out;
        },
        new std::shared_ptr<result>(r));
    g_object_unref(m);
    return r;
  };
  // The client's replies come on this thread's default context.
  auto until = [&](const std::shared_ptr<result>& r) {
    // Alternates one non-blocking pass of the GLib context with turns of the bus layer's loop,
    // because the served side needs the loop and the client side needs the context.
    return RunUntil([&] {
      g_main_context_iteration(nullptr, FALSE);
      return r->done.load();
    });
  };
  auto describe = [](GDBusMessage* m) {
    if (!m) return std::string("<none>");
    std::string out = g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_ERROR
                          ? std::string("error ") + g_dbus_message_get_error_name(m)
                          : "return";
    const char* sig = g_dbus_message_get_signature(m);
    out.append(" sig=").append(sig ? sig : "");
    if (GVariant* body = g_dbus_message_get_body(m)) out.append(" ").append(print(body));
    return out;
  };

  auto value = send("Value", g_variant_new("(xb)", static_cast<gint64>(5), TRUE));
  ASSERT_TRUE(until(value));
  EXPECT_EQ(describe(value->reply.get()), "return sig=s ('ok',)");
  auto refuse = send("Refuse", nullptr);
  ASSERT_TRUE(until(refuse));
  EXPECT_EQ(describe(refuse->reply.get()), "error test.Error.Refused sig=");
  auto explain = send("Explain", nullptr);
  ASSERT_TRUE(until(explain));
  EXPECT_EQ(describe(explain->reply.get()), "error test.Error.Internal sig=s ('because',)");
  // Drop leaves the call unanswered in the handler, yet the client still gets a Failed error from
  // the bus layer instead of waiting out its own 5000 ms limit.
  auto drop = send("Drop", nullptr);
  ASSERT_TRUE(until(drop));
  EXPECT_EQ(describe(drop->reply.get()),
            "error org.freedesktop.DBus.Error.Failed sig=s ('method call dropped without a reply',)");
  auto later = send("Later", nullptr);
  // Later is parked in kept: the handler has run, but the client has no reply until Return is
  // called.
  ASSERT_TRUE(RunUntil([&] { return kept.has_value(); }));
  EXPECT_FALSE(later->done);
  kept->Return();
  ASSERT_TRUE(until(later));
  EXPECT_EQ(describe(later->reply.get()), "return sig=");
  EXPECT_EQ(seen, (std::vector<std::string>{"Value xb (int64 5, true)", "Refuse  ()", "Explain  ()", "Drop  ()",
                                            "Later  ()"}));
}

// The subscription names test.source as the sender, and the impostor starts with no well-known
// name, so any signal it sends directly must be dropped by the layer's check on the sender.
TEST_F(BusFixture, SignalsAreHeardFromTheNamesCurrentOwnerOnly) {
  Peer owner(privateBus, "test.source");
  Peer impostor(privateBus, "");
  std::vector<std::string> heard;
  bus::Subscription sub =
      bus::Subscribe(conn, {"test.source", kPath, kIface, "", ""}, [&](const bus::Signal& s) {
        heard.push_back(s.member + " " + print(s.body.get()));
      });
  ASSERT_TRUE(sub);
  // Waits until the layer knows the name's current owner, which is what incoming signals are
  // compared against.
  ASSERT_TRUE(RunUntil([&] { return conn->OwnerOf("test.source") == owner.Unique(); }));
  // The match may still be on its way to the bus: emit until one is heard.
  ASSERT_TRUE(RunUntil([&] {
    owner.Emit("Ready", nullptr);
    loop->RunOnce(5ms);
    return !heard.empty();
  }));
  heard.clear();

  // Sent straight to us: no bus rule is in the way, only our own check.
  GDBusMessage* spoof = g_dbus_message_new_signal(kPath, kIface, "Spoof");
  g_dbus_message_set_destination(spoof, conn->UniqueName().c_str());
  g_dbus_connection_send_message(impostor.Conn(), spoof, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(spoof);
  g_dbus_connection_flush_sync(impostor.Conn(), nullptr, nullptr);
  owner.Emit("Real", g_variant_new("(u)", 7u));
  ASSERT_TRUE(RunUntil([&] { return !heard.empty(); }));
  loop->RunOnce(20ms);
  EXPECT_EQ(heard, (std::vector<std::string>{"Real (uint32 7,)"}));

  // The name changes hands: the new owner is heard, the old one no more.
  heard.clear();
  // The owner gives up the name and the impostor takes it; once the layer sees the new owner, a
  // direct signal from the old owner must be ignored and a broadcast from the new one heard.
  owner.Release("test.source");
  impostor.Own("test.source");
  ASSERT_TRUE(RunUntil([&] { return conn->OwnerOf("test.source") == impostor.Unique(); }));
  GDBusMessage* old = g_dbus_message_new_signal(kPath, kIface, "Old");
  g_dbus_message_set_destination(old, conn->UniqueName().c_str());
  g_dbus_connection_send_message(owner.Conn(), old, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(old);
  g_dbus_connection_flush_sync(owner.Conn(), nullptr, nullptr);
  impostor.Emit("New", nullptr);
  ASSERT_TRUE(RunUntil([&] { return !heard.empty(); }));
  loop->RunOnce(20ms);
  EXPECT_EQ(heard, (std::vector<std::string>{"New ()"}));
}

TEST_F(BusFixture, AnEmittedSignalWithoutArgumentsHasNoBody) {
  GConnection listener = privateBus.Connect();
  struct got {
    std::mutex mu;
    std::vector<std::string> signals;
  } seen;
  // The callback runs on the test thread's default context, which the predicate below iterates;
  // the mutex guards signals between the callback and the predicate.
  guint id = g_dbus_connection_signal_subscribe(
      listener.get(), nullptr, "test.Emitted", nullptr, "/emitter", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* params,
         gpointer data) {
        auto* s = static_cast<got*>(data);
        std::lock_guard lock(s->mu);
        // GIO hands over a signal without a body as an empty tuple, so "()" here means EmitSignal
        // sent no arguments.
        s->signals.push_back(std::string(member) + " " + g_variant_get_type_string(params));
      },
      &seen, nullptr);
  // A round trip after subscribing: the match is in place.
  GUniquePtr<GVariant> sync(g_dbus_connection_call_sync(listener.get(), "org.freedesktop.DBus",
                                                        "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                                        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                        nullptr));
  EXPECT_FALSE(bus::EmitSignal(conn, "/emitter", "test.Emitted", "Happened"));
  ASSERT_TRUE(RunUntil([&] {
    g_main_context_iteration(nullptr, FALSE);
    std::lock_guard lock(seen.mu);
    return !seen.signals.empty();
  }));
  EXPECT_EQ(seen.signals, (std::vector<std::string>{"Happened ()"}));
  g_dbus_connection_signal_unsubscribe(listener.get(), id);
}

// The bus is held in a unique_ptr so it can be stopped mid-test while a call is still pending on
// the connection.
TEST(BusLoss, TheLossOfTheBusIsReportedOnceAndCallsFail) {
  auto privateBus = std::make_unique<PrivateBus>();
  LogCapture log;
  auto loop = base::Loop::New(log.Logger()).value;
  auto [conn, err] = bus::Connection::Open(*loop, privateBus->Address());
  ASSERT_FALSE(err) << err.Message();
  int lost = 0;
  conn->OnLost([&](const base::Error&) { ++lost; });
  std::optional<bus::Reply> pending;
  bus::PendingCall call = bus::RemoteObject{conn, "org.freedesktop.DBus", "/org/freedesktop/DBus"}.Call(
      "org.freedesktop.DBus", "NoSuchThingEver", nullptr, 10s, [&](bus::Reply r) { pending = std::move(r); });
  // The bus stops before the loop has run even once, so both the loss and the end of the pending
  // call surface in the loop that follows.
  privateBus.reset();
  auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
  while ((lost == 0 || !pending) && std::chrono::steady_clock::now() < deadline) loop->RunOnce(10ms);
  EXPECT_EQ(lost, 1);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->err);
  EXPECT_FALSE(conn->Connected());
  EXPECT_TRUE(bus::EmitSignal(conn, "/x", "test.X", "Y"));
}

// An address with no socket behind it: Open must return a null connection and an error rather than
// block.
TEST(BusOpen, NoBusIsAnErrorNotAHang) {
  LogCapture log;
  auto loop = base::Loop::New(log.Logger()).value;
  auto [conn, err] = bus::Connection::Open(*loop, "unix:path=/nonexistent/hushmere-test-bus");
  EXPECT_EQ(conn, nullptr);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace hushmere::testing
