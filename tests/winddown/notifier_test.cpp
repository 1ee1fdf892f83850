// The notifier on the bus, against the fake notification server on a private
// bus, with the daemon's kind of connection on a loop the test runs.
#include "winddown/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_notifications.h"
#include "support/loop.h"
#include "support/private_bus.h"

namespace hushmere::winddown {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifications;
using testing::PrivateBus;
using testing::PumpUntil;
using testing::WaitFor;

constexpr const char* kName = "org.freedesktop.Notifications";

class NotifierTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::optional<base::Result<NotificationID>> shown;
    std::vector<std::string> actions;
  };

  // Shows a notification of the warning's kind and waits for the answer.
  std::shared_ptr<Outcome> show() {
    auto out = std::make_shared<Outcome>();
    Notification n{"hushmere",
                   "Pausing playback in 1 minute",
                   "The sleep timer pauses every playing player in 1 minute.",
                   {{"extend", "+15 min"}, {"cancel", "Cancel"}},
                   60s};
    notifier_->Show(
        n, [out](const std::string& key) { out->actions.push_back(key); },
        [out](const base::Result<NotificationID>& r) { out->shown = r; });
    EXPECT_FALSE(out->shown) << "answered on the loop, never from within Show";
    EXPECT_TRUE(PumpUntil([&] { return out->shown.has_value(); }));
    return out;
  }

  // A bounded look, long enough for a signal to arrive and act.
  static void settle() {
    PumpUntil([] { return false; }, 300ms);
  }

  bool nameOwned() {
    bus::GUniquePtr<GVariant> has(g_dbus_connection_call_sync(
        other_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    gboolean owned = TRUE;
    if (has) g_variant_get(has.get(), "(b)", &owned);
    return owned;
  }

  PrivateBus bus_;
  testing::TestLoop loop_;
  bus::ConnectionPtr conn_ = loop_.Connect(bus_.Address());
  testing::GConnection other_ = bus_.Connect();
  std::shared_ptr<Notifier> notifier_ = NewBusNotifier(conn_, 300ms);
};

TEST_F(NotifierTest, ShowsActsOnItsActionsAndClosesIt) {
  FakeNotifications server(bus_);
  auto out = show();
  ASSERT_FALSE(out->shown->err) << out->shown->err.Message();
  const NotificationID id = out->shown->value;
  // The server records it just after its answer.
  ASSERT_TRUE(PumpUntil([&] { return !server.Shown().empty(); }));
  const FakeNotifications::Notification n = server.Shown()[0];
  EXPECT_EQ(n.id, id);
  EXPECT_EQ(n.appName, "hushmere");
  EXPECT_EQ(n.summary, "Pausing playback in 1 minute");
  EXPECT_EQ(n.body, "The sleep timer pauses every playing player in 1 minute.");
  EXPECT_EQ(n.actions, (std::vector<std::string>{"extend", "+15 min", "cancel", "Cancel"}));
  EXPECT_EQ(n.expireTimeout, 60000);

  server.Invoke(id, "extend");
  ASSERT_TRUE(PumpUntil([&] { return !out->actions.empty(); }));
  EXPECT_EQ(out->actions, (std::vector<std::string>{"extend"}));

  notifier_->Close(id);
  ASSERT_TRUE(PumpUntil([&] { return !server.Closed().empty(); }));
  EXPECT_EQ(server.Closed(), (std::vector<uint32_t>{id}));
  // Off the screen: its actions count no more, and a second close sends nothing.
  server.Invoke(id, "cancel");
  notifier_->Close(id);
  settle();
  EXPECT_EQ(out->actions, (std::vector<std::string>{"extend"}));
  EXPECT_EQ(server.Closed().size(), 1u);
}

// An answer that gives no usable id is a failure like no answer at all, and
// leaves nothing to close.
TEST_F(NotifierTest, AnAnswerWithoutAUsableIDIsAFailure) {
  struct Case {
    std::string name;
    std::string body;  // GVariant text of the reply body
    std::string error;
  };
  const Case cases[] = {
      {"a string", "('7',)", "failed to decode notification id: reply has signature (s), expected (u)"},
      {"no arguments", "()", "failed to decode notification id: reply has signature (), expected (u)"},
      {"two numbers", "(uint32 7, uint32 8)",
       "failed to decode notification id: reply has signature (uu), expected (u)"},
      {"id 0", "(uint32 0,)", "the notification server answered with id 0"},
  };
  FakeNotifications server(bus_);
  size_t shown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.AnswerWith(g_variant_new_parsed(c.body.c_str()));
    auto out = show();
    ASSERT_TRUE(out->shown->err);
    EXPECT_EQ(out->shown->err.Message(), c.error);
    ASSERT_TRUE(PumpUntil([&] { return server.Shown().size() > shown; }));
    shown = server.Shown().size();
    notifier_->Close(server.Shown().back().id);
  }
  settle();
  EXPECT_TRUE(server.Closed().empty()) << ::testing::PrintToString(server.Closed());
}

TEST_F(NotifierTest, NoServerOrNoAnswerIsAFailure) {
  {
    auto out = show();
    ASSERT_TRUE(out->shown->err);
    EXPECT_NE(out->shown->err.Message().find(kName), std::string::npos) << out->shown->err.Message();
  }
  FakeNotifications server(bus_);
  server.NeverAnswer();
  auto out = show();  // within the notifier's 300 ms
  ASSERT_TRUE(out->shown->err);
  EXPECT_EQ(server.Shown().size(), 1u);
}

// Only the server that showed our notification speaks for it: an
// ActionInvoked from another connection, from a new owner of the server's
// name, or naming an id that is not ours, changes nothing.
TEST_F(NotifierTest, ActionsCountOnlyFromTheServerThatShowedIt) {
  enum class From { AnotherConnection, ANewServerUnderTheName, TheServerWithAnotherID };
  struct Case {
    std::string name;
    From from;
  };
  const Case cases[] = {{"another connection, sent to us alone", From::AnotherConnection},
                        {"a new server under the name", From::ANewServerUnderTheName},
                        {"the server, naming another id", From::TheServerWithAnotherID}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<FakeNotifications>(bus_);
    auto out = show();
    ASSERT_FALSE(out->shown->err) << out->shown->err.Message();
    const NotificationID id = out->shown->value;
    switch (c.from) {
      case From::AnotherConnection: {
        // Addressed to us, so no match rule of the bus keeps it away.
        GError* raw = nullptr;
        g_dbus_connection_emit_signal(other_.get(), conn_->UniqueName().c_str(), "/org/freedesktop/Notifications",
                                      kName, "ActionInvoked", g_variant_new("(us)", id, "cancel"), &raw);
        bus::GUniquePtr<GError> error(raw);
        ASSERT_FALSE(error) << error->message;
        g_dbus_connection_flush_sync(other_.get(), nullptr, nullptr);
        break;
      }
      case From::ANewServerUnderTheName:
        server.reset();
        // Once the bus has let go of the old server's name, a new one takes
        // it and hands out its own ids, from 1 again: ours among them.
        ASSERT_TRUE(WaitFor([&] { return !nameOwned(); }));
        server = std::make_unique<FakeNotifications>(bus_);
        server->Invoke(id, "cancel");
        break;
      case From::TheServerWithAnotherID: server->Invoke(id + 1, "cancel"); break;
    }
    settle();
    EXPECT_TRUE(out->actions.empty()) << ::testing::PrintToString(out->actions);
    if (c.from == From::ANewServerUnderTheName) {
      // Nor does the new server get a close for an id it never gave us.
      notifier_->Close(id);
      settle();
      EXPECT_TRUE(server->Closed().empty()) << ::testing::PrintToString(server->Closed());
    } else {
      // The server that showed it is still heard.
      server->Invoke(id, "cancel");
      ASSERT_TRUE(PumpUntil([&] { return !out->actions.empty(); }));
      EXPECT_EQ(out->actions, (std::vector<std::string>{"cancel"}));
      notifier_->Close(id);
    }
  }
}

}  // namespace
}  // namespace hushmere::winddown
