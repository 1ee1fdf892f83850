// The night window against players on a private bus: the real engine on the
// test's loop, the settings held by the test, the time of day injected.
#include "app/night.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/operations.h"
#include "bus/call.h"
#include "settings/settings.h"
#include "support/fake_player.h"
#include "support/fake_timer.h"
#include "support/gio.h"
#include "support/log_capture.h"
#include "support/loop.h"
#include "support/private_bus.h"
#include "timer/timer.h"

namespace hushmere::app {
namespace {

using namespace std::chrono_literals;
using testing::FakePlayer;
using testing::GConnection;
using testing::LogCapture;
using testing::PrivateBus;
using testing::PumpUntil;
using testing::TestLoop;

constexpr int kHour = 60;

settings::Settings night(base::Duration duration = 45min) {
  settings::Settings s;
  s.autoArm = {22 * kHour + 30, 6 * kHour};  // 22:30-06:00
  s.autoArmDuration = duration;
  return s;
}

// Waits until the bus has handled everything conn sent so far (the match
// rules among it): the answer to a call comes after them.
void roundTrip(const bus::ConnectionPtr& conn) {
  bool answered = false;
  bus::PendingCall call = bus::RemoteObject{conn, "org.freedesktop.DBus", "/org/freedesktop/DBus"}.Call(
      "org.freedesktop.DBus", "GetId", nullptr, 5000ms, [&](bus::Reply) { answered = true; });
  ASSERT_TRUE(PumpUntil([&] { return answered; }));
}

class NightTest : public ::testing::Test {
 protected:
  NightTest() {
    outbox_->Subscribe([this](Event e) {
      if (e == Event::kConfigured) configured_++;
    });
  }
  ~NightTest() override {
    if (night_) night_->Close();
  }

  void start() {
    NightOptions options;
    options.minuteOfDay = [this] { return minute_; };
    night_ = Night::New(conn_, log_.Logger(), engine_, outbox_, base::SystemNow, store_, options);
    roundTrip(conn_);
  }

  // The player reports status; waits until the night window has judged it
  // (playing counts the players it knows to be playing then).
  void report(FakePlayer& player, const char* status, size_t playing) {
    player.Change("PlaybackStatus", g_variant_new_string(status));
    ASSERT_TRUE(PumpUntil([&] { return night_->Playing() == playing; })) << status;
  }
  // The length of the armed timer, to the second; zero when none is armed.
  base::Duration armed() {
    auto config = engine_->GetTimer();
    if (!config) return {};
    return std::chrono::duration_cast<std::chrono::seconds>(config->FireAt - config->CreatedAt);
  }
  void cancel() { ASSERT_FALSE(engine_->CancelTimer()); }

  TestLoop loop_;
  LogCapture log_;
  PrivateBus bus_;
  bus::ConnectionPtr conn_ = loop_.Connect(bus_.Address());
  std::shared_ptr<timer::Timer> engine_ = timer::New(nullptr, log_.Logger(), *loop_);
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>(engine_);
  settings::Store store_{"", night()};
  int minute_ = 23 * kHour;
  int configured_ = 0;
  std::shared_ptr<Night> night_;
};

TEST_F(NightTest, AStartInsideTheWindowArmsOneTimerAcrossMidnight) {
  const struct {
    const char* name;
    int minute;
    bool arms;
  } cases[] = {
      {"23:00", 23 * kHour, true},
      {"05:59", 5 * kHour + 59, true},
      {"06:00: the end is outside", 6 * kHour, false},
      {"12:00", 12 * kHour, false},
      {"22:30: the start is inside", 22 * kHour + 30, true},
  };
  FakePlayer player(bus_, "one");
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    minute_ = c.minute;
    const int before = configured_;
    report(player, "Playing", 1);
    if (c.arms) {
      EXPECT_EQ(armed(), base::Duration(45min));
      EXPECT_EQ(configured_, before + 1) << "clients hear TimerConfigured";
      EXPECT_EQ(log_.RecordsWith("INFO Timer armed for the night").size(), 1u);
      log_.Clear();
      cancel();
    } else {
      EXPECT_FALSE(engine_->HasTimer());
      EXPECT_EQ(configured_, before);
    }
    report(player, "Stopped", 0);
  }
}

TEST_F(NightTest, OncePerStartOfPlayback) {
  FakePlayer one(bus_, "one");
  FakePlayer two(bus_, "two");
  start();
  report(one, "Playing", 1);
  EXPECT_EQ(armed(), base::Duration(45min));
  cancel();  // the user does not want it: it stays off while music plays
  report(two, "Playing", 2);
  report(one, "Paused", 1);
  report(one, "Playing", 2);
  report(two, "Stopped", 1);
  EXPECT_FALSE(engine_->HasTimer());
  // Playback stopped altogether; the next start counts again, with the
  // settings of that moment.
  store_ = settings::Store("", night(1min));
  report(one, "Paused", 0);
  report(one, "Playing", 1);
  EXPECT_EQ(armed(), base::Duration(1min));
  EXPECT_EQ(configured_, 2);
}

// A player that quits while it plays sends no last status: the next start
// by another player still counts as a start of playback.
TEST_F(NightTest, APlayerThatQuitWhilePlayingDoesNotHoldOffTheNextStart) {
  auto one = std::make_unique<FakePlayer>(bus_, "one");
  FakePlayer two(bus_, "two");
  start();
  report(*one, "Playing", 1);
  EXPECT_EQ(armed(), base::Duration(45min));
  cancel();
  one->Leave();
  one.reset();
  two.Change("PlaybackStatus", g_variant_new_string("Playing"));
  ASSERT_TRUE(PumpUntil([&] { return engine_->HasTimer(); }));
  EXPECT_EQ(night_->Playing(), 1u);
  EXPECT_EQ(armed(), base::Duration(45min));
  EXPECT_EQ(configured_, 2);
}

TEST_F(NightTest, AnArmedTimerIsLeftAlone) {
  FakePlayer player(bus_, "one");
  start();
  ASSERT_FALSE(engine_->CreateTimer({base::SystemNow(), base::SystemNow() + 2h, false, std::nullopt}));
  report(player, "Playing", 1);
  EXPECT_EQ(armed(), base::Duration(2h));
  EXPECT_EQ(configured_, 1);
  EXPECT_TRUE(log_.RecordsWith("night").empty());
}

TEST_F(NightTest, TheTimeOfDayIsReadAtEachStart) {
  FakePlayer player(bus_, "one");
  start();
  minute_ = 12 * kHour;
  report(player, "Playing", 1);
  EXPECT_FALSE(engine_->HasTimer());
  report(player, "Paused", 0);
  minute_ = 23 * kHour;  // the clock (or the zone) was changed meanwhile
  report(player, "Playing", 1);
  EXPECT_EQ(armed(), base::Duration(45min));
}

TEST_F(NightTest, OnlyPlayersAreHeard) {
  FakePlayer player(bus_, "one");
  start();
  // Somebody without a player's name says it plays.
  GConnection impostor = bus_.Connect();
  g_dbus_connection_emit_signal(
      impostor.get(), nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "PropertiesChanged",
      g_variant_new_parsed("('org.mpris.MediaPlayer2.Player', {'PlaybackStatus': <'Playing'>}, @as [])"), nullptr);
  g_dbus_connection_flush_sync(impostor.get(), nullptr, nullptr);
  // Had it been heard, it would count as playing on, and playback would
  // never stop.
  report(player, "Playing", 1);
  EXPECT_EQ(armed(), base::Duration(45min));
  cancel();
  report(player, "Paused", 0);
  report(player, "Playing", 1);
  EXPECT_EQ(armed(), base::Duration(45min));
  EXPECT_EQ(configured_, 2);
}

// Records every AddMatch on the bus, as a monitor.
class MatchMonitor {
 public:
  explicit MatchMonitor(const PrivateBus& bus) : conn_(bus.Connect()) {
    filter_ = g_dbus_connection_add_filter(
        conn_.get(),
        [](GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer data) -> GDBusMessage* {
          auto* self = static_cast<MatchMonitor*>(data);
          if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
              g_strcmp0(g_dbus_message_get_member(m), "AddMatch") == 0) {
            const gchar* rule = nullptr;
            g_variant_get(g_dbus_message_get_body(m), "(&s)", &rule);
            std::lock_guard lock(self->mu_);
            self->rules_.push_back(std::string(g_dbus_message_get_sender(m)) + " " + rule);
          }
          return m;
        },
        this, nullptr);
    GError* err = nullptr;
    bus::GUniquePtr<GVariant> ok(g_dbus_connection_call_sync(
        conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new_parsed("([\"type='method_call',member='AddMatch'\"], @u 0)"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err));
    if (!ok) ADD_FAILURE() << "BecomeMonitor: " << testing::GErrorText(err);
    if (err) g_error_free(err);
  }
  ~MatchMonitor() { g_dbus_connection_remove_filter(conn_.get(), filter_); }

  // The rules that mention text, as "<sender> <rule>".
  std::vector<std::string> With(const std::string& text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : rules_) {
      if (r.find(text) != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  GConnection conn_;
  guint filter_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> rules_;
};

TEST_F(NightTest, AWindowThatIsOffSubscribesToNothing) {
  MatchMonitor monitor(bus_);
  store_ = settings::Store("", settings::Settings{});  // the default: off
  start();
  // The control: the same on another connection, with the window on.
  bus::ConnectionPtr other = loop_.Connect(bus_.Address());
  settings::Store on("", night());
  auto enabled = Night::New(other, log_.Logger(), engine_, outbox_, base::SystemNow, on);
  roundTrip(other);
  ASSERT_TRUE(testing::WaitFor([&] { return !monitor.With("PropertiesChanged").empty(); }));
  EXPECT_EQ(monitor.With("PropertiesChanged"),
            (std::vector<std::string>{other->UniqueName() +
                                      " type='signal',path='/org/mpris/MediaPlayer2',interface='org.freedesktop.DBus."
                                      "Properties',member='PropertiesChanged',arg0='org.mpris.MediaPlayer2.Player'"}));
  enabled->Close();
}

TEST(OperationsTimerRequest, CreateAndCancelReachTheHookReadsDoNot) {
  auto engine = std::make_shared<testing::FakeTimer>();
  auto outbox = std::make_shared<Outbox>(engine);
  LogCapture log;
  Operations logged(log.Logger(), engine, outbox, base::SystemNow, kSocketWords);
  int requests = 0;
  outbox->OnTimerRequest([&] { requests++; });
  (void)logged.GetTimer();
  (void)logged.HasTimer();
  EXPECT_EQ(requests, 0);
  (void)logged.CancelTimer();  // no timer: fails, and counts all the same
  EXPECT_EQ(requests, 1);
  (void)logged.CreateTimer(60, false, 0);
  EXPECT_EQ(requests, 2);
}

}  // namespace
}  // namespace hushmere::app
