// The wind-down features over the real engine and media service on a private
// bus, with fake players (Volume, PropertiesChanged) and a fake notification
// server. The loop is the test thread's default context, pumped until a
// condition holds.
#include "winddown/winddown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "media/control.h"
#include "support/fake_notifications.h"
#include "support/fake_player.h"
#include "support/log_capture.h"
#include "support/loop.h"
#include "support/private_bus.h"
#include "timer/timer.h"
#include "winddown/config.h"

namespace hushmere::winddown {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifications;
using testing::FakePlayer;
using testing::LogCapture;
using testing::PrivateBus;
using testing::PumpUntil;
using testing::WaitFor;

// --- configuration ---

TEST(WindDownConfigTest, AcceptsWholeSecondsFromZeroToOneDay) {
  struct Case {
    std::string value;
    bool ok;
    int64_t seconds;
  };
  const Case cases[] = {
      {"0", true, 0},       {"5", true, 5},       {"86400", true, 86400}, {"0030", true, 30},
      {"86401", false, 0},  {"-1", false, 0},     {"1.5", false, 0},      {"", false, 0},
      {" 5", false, 0},     {"5s", false, 0},     {"abc", false, 0},      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    auto [seconds, err] = ParseSeconds(kFadeVariable, c.value);
    EXPECT_EQ(!err, c.ok) << "value " << c.value;
    if (c.ok) {
      EXPECT_EQ(seconds, base::Seconds(c.seconds)) << "value " << c.value;
    } else {
      // The start-up ERROR line must name the variable and the value.
      EXPECT_NE(err.Message().find(kFadeVariable), std::string::npos) << err.Message();
      EXPECT_NE(err.Message().find("\"" + c.value + "\""), std::string::npos) << err.Message();
    }
  }
}

// --- the features over a real engine ---

class WindDownTest : public ::testing::Test {
 protected:
  struct Events {
    std::vector<std::string> seen;  // "configured", "fired", "removed", in engine order
  };

  void start(Config config) {
    connection_ = bus_.Connect();
    media::ControlOptions limits;
    limits.readTimeout = 1000ms;
    limits.pauseTimeout = 1000ms;
    engine_ = timer::New(media::NewControlService(connection_, log_.Logger(), limits), log_.Logger());
    auto record = std::make_shared<timer::Callbacks>();
    auto events = events_;
    record->OnConfigured = [events] { events->seen.emplace_back("configured"); };
    record->OnFired = [events] { events->seen.emplace_back("fired"); };
    record->OnTimerRemoved = [events] { events->seen.emplace_back("removed"); };
    engine_->AddCallbacks(record);
    Options options;
    options.callTimeout = 300ms;
    options.fadeStep = 40ms;
    options.closeWait = 300ms;
    windDown_ = New(connection_, engine_, log_.Logger(), config, options);
  }

  void TearDown() override {
    if (windDown_) closeWindDown();
    if (engine_) (void)engine_->Close();
    testing::PumpPending();
  }

  // Closes the wind-down as the daemon's shutdown does, and waits for done.
  void closeWindDown() {
    bool done = false;
    windDown_->Close([&done] { done = true; });
    EXPECT_FALSE(done) << "done runs on the loop, never from within Close";
    EXPECT_TRUE(PumpUntil([&] { return done; }));
  }

  dto::TimerConfig arm(base::Duration delay, bool trackEnd = false) {
    base::TimePoint now = base::SystemNow();
    dto::TimerConfig config{now, now + delay, trackEnd, std::nullopt};
    EXPECT_FALSE(engine_->CreateTimer(config));
    return config;
  }

  static bool fadedThenRestored(const std::vector<double>& writes, double original) {
    if (writes.size() < 3 || writes.back() != original) return false;
    for (size_t i = 1; i + 1 < writes.size(); i++) {
      if (writes[i] > writes[i - 1] + 1e-9) return false;  // only ever lower during the fade
    }
    return writes[writes.size() - 2] < original * 0.5;
  }

  PrivateBus bus_;
  LogCapture log_;
  bus::Connection connection_;
  std::shared_ptr<timer::Timer> engine_;
  std::shared_ptr<WindDown> windDown_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(WindDownTest, FadeLowersEachPlayersVolumeToZeroThenRestoresItAfterThePause) {
  struct Case {
    std::string name;
    std::vector<std::optional<double>> volumes;  // nullopt: a player without Volume
  };
  const Case cases[] = {
      {"one player", {0.8}},
      {"three players", {0.5, 1.0, 0.3}},
      {"a player without volume beside one with", {std::nullopt, 0.6}},
  };
  start(Config{700ms, {}, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakePlayer>> players;
    for (size_t i = 0; i < c.volumes.size(); i++) {
      players.push_back(std::make_unique<FakePlayer>(bus_, "fade" + std::to_string(i)));
      if (c.volumes[i]) players.back()->SetVolume(*c.volumes[i]);
    }
    log_.Clear();
    arm(1000ms);
    ASSERT_TRUE(PumpUntil([&] {
      for (size_t i = 0; i < players.size(); i++) {
        if (players[i]->PauseCount() < 1) return false;
        if (c.volumes[i] && (players[i]->VolumeWrites().empty() ||
                             players[i]->VolumeWrites().back() != *c.volumes[i])) {
          return false;
        }
      }
      return true;
    }));
    for (size_t i = 0; i < players.size(); i++) {
      if (c.volumes[i]) {
        EXPECT_TRUE(fadedThenRestored(players[i]->VolumeWrites(), *c.volumes[i]))
            << ::testing::PrintToString(players[i]->VolumeWrites());
      } else {
        EXPECT_TRUE(players[i]->VolumeWrites().empty());
      }
    }
    size_t withVolume = 0;
    for (const auto& v : c.volumes) withVolume += v.has_value();
    EXPECT_EQ(log_.RecordsWith("Fading out playback").size(), 1u);
    EXPECT_EQ(log_.RecordsWith("players=" + std::to_string(withVolume)).size(), 1u);
  }
}

TEST_F(WindDownTest, VolumeIsRestoredAtOnceWhenTheFadeIsInterrupted) {
  enum class Interrupt { Cancel, Extend, Shutdown, PlayerStops };
  struct Case {
    std::string name;
    Interrupt how;
  };
  const Case cases[] = {{"cancel", Interrupt::Cancel},
                        {"extend", Interrupt::Extend},
                        {"shutdown", Interrupt::Shutdown},
                        {"player stops playing", Interrupt::PlayerStops}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A long fade, so that a restore that came only with the firing shows.
    start(Config{10s, {}, {}});
    FakePlayer player(bus_, "interrupted");
    player.SetVolume(0.9);
    dto::TimerConfig armed = arm(10500ms);
    // Well into the fade: a few steps have lowered the volume.
    ASSERT_TRUE(PumpUntil([&] { return player.VolumeWrites().size() >= 3; }));
    switch (c.how) {
      case Interrupt::Cancel:
        ASSERT_FALSE(engine_->CancelTimer());
        break;
      case Interrupt::Extend: {
        ASSERT_FALSE(engine_->CancelTimer());
        dto::TimerConfig later = armed;
        later.FireAt = armed.FireAt + 60s;
        ASSERT_FALSE(engine_->CreateTimer(later));
        break;
      }
      case Interrupt::Shutdown: closeWindDown(); break;
      case Interrupt::PlayerStops:
        player.Change("PlaybackStatus", g_variant_new_string("Paused"));
        break;
    }
    ASSERT_TRUE(PumpUntil([&] { return player.VolumeWrites().back() == 0.9; }));
    if (c.how == Interrupt::PlayerStops) {
      EXPECT_TRUE(engine_->HasTimer()) << "put back only by the firing, not when the player stopped";
    }
    const size_t writes = player.VolumeWrites().size();
    // Nothing lowers it again: give the fade steps a chance to misbehave.
    PumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(player.VolumeWrites().size(), writes) << ::testing::PrintToString(player.VolumeWrites());
    EXPECT_EQ(player.PauseCount(), 0);
    TearDown();
    windDown_.reset();
    engine_.reset();
  }
}

// At shutdown the restore goes out at once, also to a player that has not
// answered the write before it; Close is done within its bound whether or not
// the player answers, and a late answer of the earlier write sends nothing.
TEST_F(WindDownTest, CloseRestoresAtOnceBehindAnUnansweredWrite) {
  struct Case {
    std::string name;
    std::chrono::milliseconds answerAfter;
  };
  const Case cases[] = {{"answers a second late", 1s}, {"answers after the test", 10min}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(Config{10s, {}, {}});
    FakePlayer player(bus_, "slowvolume");
    player.SetVolume(0.6);
    player.DelayVolumeWrites(c.answerAfter);
    arm(10500ms);
    // One lowered write, unanswered; a few more steps of the fade (40 ms
    // each) leave their value waiting behind it.
    ASSERT_TRUE(PumpUntil([&] { return !player.VolumeWrites().empty(); }));
    PumpUntil([] { return false; }, 200ms);
    ASSERT_EQ(player.VolumeWrites().size(), 1u);
    const double lowered = player.VolumeWrites()[0];
    ASSERT_LT(lowered, 0.6);

    closeWindDown();
    ASSERT_TRUE(PumpUntil([&] { return player.VolumeWrites().size() == 2; }));
    if (c.answerAfter < 10min) {
      ASSERT_TRUE(PumpUntil([&] { return player.VolumeWritesAnswered() >= 2; }));
      // Long enough for the answers to reach us and act, if they did.
      PumpUntil([] { return false; }, 300ms);
    }
    EXPECT_EQ(player.VolumeWrites(), (std::vector<double>{lowered, 0.6}));
    TearDown();
    windDown_.reset();
    engine_.reset();
  }
}

TEST_F(WindDownTest, AVolumeChangeDuringTheFadeIsTheUsersOnlyWhenWeDidNotWriteIt) {
  struct Case {
    std::string name;
    bool echoOfOurOwnWrite;  // else the user turns it up
  };
  for (const Case& c : {Case{"the user turns it up", false}, Case{"a late echo of an earlier write", true}}) {
    SCOPED_TRACE(c.name);
    start(Config{2s, {}, {}});
    FakePlayer player(bus_, "user");
    player.SetVolume(0.5);
    arm(2500ms);
    ASSERT_TRUE(PumpUntil([&] { return player.VolumeWrites().size() >= 3; }));
    // A player may deliver the change signal of an earlier write after a
    // later write was answered (mpv does): that is still our own value.
    const double changed = c.echoOfOurOwnWrite ? player.VolumeWrites()[0] : 1.0;
    player.Change("Volume", g_variant_new_double(changed));
    if (c.echoOfOurOwnWrite) {
      // Still faded to the pause, and put back after it.
      ASSERT_TRUE(PumpUntil([&] { return player.PauseCount() == 1 && player.VolumeWrites().back() == 0.5; }));
      EXPECT_TRUE(fadedThenRestored(player.VolumeWrites(), 0.5)) << ::testing::PrintToString(player.VolumeWrites());
    } else {
      PumpUntil([] { return false; }, 400ms);
      const size_t writes = player.VolumeWrites().size();
      ASSERT_FALSE(engine_->CancelTimer());  // would restore a player still being faded
      PumpUntil([] { return false; }, 300ms);
      EXPECT_EQ(player.VolumeWrites().size(), writes) << ::testing::PrintToString(player.VolumeWrites());
    }
    TearDown();
    windDown_.reset();
    engine_.reset();
  }
}

TEST_F(WindDownTest, TrackEndFadeRunsBeforeTheSecondExpiryOnly) {
  start(Config{600ms, {}, {}});
  FakePlayer player(bus_, "trackend");
  player.SetVolume(0.7);
  player.SetLength(2'000'000);
  player.SetPosition(800'000);  // 1.2 s left at the first expiry
  arm(300ms, true);
  ASSERT_TRUE(PumpUntil([&] { return player.PauseCount() >= 1 && !player.VolumeWrites().empty() &&
                                     player.VolumeWrites().back() == 0.7; }));
  EXPECT_TRUE(fadedThenRestored(player.VolumeWrites(), 0.7)) << ::testing::PrintToString(player.VolumeWrites());
  EXPECT_EQ(log_.RecordsWith("rescheduling pause").size(), 1u);
}

TEST_F(WindDownTest, WarningActionsExtendOrCancelTheTimer) {
  struct Case {
    std::string action;
    bool timerAfter;
    std::string logged;
  };
  const Case cases[] = {{"extend", true, "Timer created from notification"},
                        {"cancel", false, "Timer cancelled from notification"}};
  FakeNotifications notifications(bus_);
  start(Config{{}, 1s, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    events_->seen.clear();
    size_t before = notifications.Shown().size();
    dto::TimerConfig armed = arm(1300ms);
    ASSERT_TRUE(PumpUntil([&] { return notifications.Shown().size() > before; }));
    FakeNotifications::Notification shown = notifications.Shown().back();
    EXPECT_EQ(shown.appName, "hushmere");
    EXPECT_EQ(shown.summary, "Pausing playback in 1 second");
    EXPECT_EQ(shown.actions, (std::vector<std::string>{"extend", "+15 min", "cancel", "Cancel"}));
    EXPECT_EQ(shown.expireTimeout, 1000);
    notifications.Invoke(shown.id, c.action);
    ASSERT_TRUE(PumpUntil([&] { return !log_.RecordsWith(c.logged).empty(); }));
    log_.Clear();
    EXPECT_EQ(engine_->HasTimer(), c.timerAfter);
    if (c.timerAfter) {
      EXPECT_EQ(engine_->GetTimer()->FireAt.UnixSeconds(), (armed.FireAt + 15min).UnixSeconds());
      EXPECT_EQ(events_->seen, (std::vector<std::string>{"configured", "removed", "configured"}));
      ASSERT_FALSE(engine_->CancelTimer());
    }
    // The notification goes away with the timer it warned of.
    ASSERT_TRUE(PumpUntil([&] {
      for (uint32_t id : notifications.Closed()) {
        if (id == shown.id) return true;
      }
      return false;
    }));
  }
}

TEST_F(WindDownTest, WarningFailuresDelayNothing) {
  struct Case {
    std::string name;
    bool server;
  };
  for (const Case& c : {Case{"no server", false}, Case{"a server that never answers", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeNotifications> notifications;
    if (c.server) {
      notifications = std::make_unique<FakeNotifications>(bus_);
      notifications->NeverAnswer();
    }
    start(Config{{}, 1s, {}});
    FakePlayer player(bus_, "warned");
    log_.Clear();
    arm(1100ms);
    ASSERT_TRUE(PumpUntil([&] { return player.PauseCount() == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return !log_.RecordsWith("Failed to show warning notification").empty(); }));
    EXPECT_EQ(log_.RecordsWith("Failed to show warning notification").size(), 1u);
    TearDown();
    windDown_.reset();
    engine_.reset();
  }
}

// A Notify answer that gives no usable id is a failed warning like any
// other: one WARN that says what was wrong, and nothing more.
TEST_F(WindDownTest, ANotifyAnswerWithoutAUsableIDIsAFailure) {
  struct Case {
    std::string name;
    std::string body;  // GVariant text of the reply body
    std::string error;
  };
  const Case cases[] = {
      {"a string", "('7',)", "reply has signature (s), expected (u)"},
      {"no arguments", "()", "reply has signature (), expected (u)"},
      {"two numbers", "(uint32 7, uint32 8)", "reply has signature (uu), expected (u)"},
      {"id 0", "(uint32 0,)", "id 0"},
  };
  FakeNotifications notifications(bus_);
  start(Config{{}, 1s, {}});
  FakePlayer player(bus_, "badreply");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifications.AnswerWith(g_variant_new_parsed(c.body.c_str()));
    log_.Clear();
    const int pauses = player.PauseCount();
    arm(1100ms);
    ASSERT_TRUE(PumpUntil([&] { return player.PauseCount() > pauses && !engine_->HasTimer(); }));
    ASSERT_TRUE(PumpUntil([&] { return !log_.RecordsWith("Failed to show warning notification").empty(); }));
    std::vector<std::string> warned = log_.RecordsWith("WARN ");
    ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(log_.Records());
    EXPECT_EQ(warned[0].rfind("WARN Failed to show warning notification error=", 0), 0u) << warned[0];
    EXPECT_NE(warned[0].find(c.error), std::string::npos) << warned[0];
    EXPECT_TRUE(log_.RecordsWith("ERROR ").empty()) << ::testing::PrintToString(log_.Records());
    EXPECT_TRUE(notifications.Closed().empty()) << "no id of ours to close";
  }
}

// Only the server that showed our notification speaks for it: an
// ActionInvoked from another connection, from a new owner of the server's
// name, or naming an id that is not ours, changes nothing.
TEST_F(WindDownTest, NotificationActionsCountOnlyFromTheServerThatShowedIt) {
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
    start(Config{{}, 30s, {}});
    arm(30s + 200ms);
    ASSERT_TRUE(PumpUntil([&] { return !server->Shown().empty(); }));
    const uint32_t id = server->Shown().back().id;
    switch (c.from) {
      case From::AnotherConnection: {
        // Addressed to us, so no match rule of the bus keeps it away.
        bus::Connection other = bus_.Connect();
        GError* raw = nullptr;
        g_dbus_connection_emit_signal(other.get(), g_dbus_connection_get_unique_name(connection_.get()),
                                      "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", g_variant_new("(us)", id, "cancel"), &raw);
        bus::GUniquePtr<GError> error(raw);
        ASSERT_FALSE(error) << error->message;
        g_dbus_connection_flush_sync(other.get(), nullptr, nullptr);
        break;
      }
      case From::ANewServerUnderTheName: {
        server.reset();
        // Once the bus has let go of the old server's name, a new one takes
        // it and hands out its own ids, from 1 again: ours among them.
        ASSERT_TRUE(WaitFor([&] {
          bus::GUniquePtr<GVariant> has(g_dbus_connection_call_sync(
              connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(b)"),
              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
          gboolean owned = TRUE;
          if (has) g_variant_get(has.get(), "(b)", &owned);
          return !owned;
        }));
        server = std::make_unique<FakeNotifications>(bus_);
        server->Invoke(id, "cancel");
        break;
      }
      case From::TheServerWithAnotherID: server->Invoke(id + 1, "cancel"); break;
    }
    // Nothing is to happen: a bounded look, long enough for the signal to act.
    PumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(engine_->HasTimer());
    EXPECT_TRUE(log_.RecordsWith("Timer cancelled from notification").empty());
    if (c.from == From::ANewServerUnderTheName) {
      // Nor does the new server get a close for an id it never gave us.
      ASSERT_FALSE(engine_->CancelTimer());
      PumpUntil([] { return false; }, 300ms);
      EXPECT_TRUE(server->Closed().empty()) << ::testing::PrintToString(server->Closed());
    } else {
      // The server that showed it is still heard.
      server->Invoke(id, "cancel");
      ASSERT_TRUE(PumpUntil([&] { return !log_.RecordsWith("Timer cancelled from notification").empty(); }));
    }
    TearDown();
    windDown_.reset();
    engine_.reset();
    log_.Clear();
  }
}

TEST_F(WindDownTest, NoWarningForATimerArmedCloserThanTheWarning) {
  FakeNotifications notifications(bus_);
  start(Config{{}, 2s, {}});
  FakePlayer player(bus_, "short");
  arm(500ms);
  ASSERT_TRUE(PumpUntil([&] { return player.PauseCount() == 1; }));
  PumpUntil([] { return false; }, 200ms);
  EXPECT_TRUE(notifications.Shown().empty());
}

TEST_F(WindDownTest, PlayingAgainWithinTheWindowRearmsOnce) {
  struct Case {
    std::string name;
    bool clientTimerFirst;  // a client arms (and cancels) a timer before the play
    bool rearmed;
  };
  const Case cases[] = {{"play within the window", false, true},
                        {"a client's timer ends the watch", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(Config{{}, {}, 5s});
    FakePlayer player(bus_, "rearm");
    // Paused once asked to pause, as a real player is, and counting the
    // status reads after that: the watch's own.
    std::atomic<int> readsAfterPause{0};
    player.OnGet([&player, &readsAfterPause](const std::string& property) {
      if (property != "PlaybackStatus" || player.PauseCount() == 0) return;
      player.SetStatus("Paused");
      readsAfterPause++;
    });
    dto::TimerConfig fired = arm(300ms);
    ASSERT_TRUE(PumpUntil([&] { return player.PauseCount() == 1 && !engine_->HasTimer(); }));
    ASSERT_TRUE(PumpUntil([&] { return readsAfterPause > 0; })) << "the watch never read the players";
    if (c.clientTimerFirst) {
      arm(60s);
      ASSERT_FALSE(engine_->CancelTimer());
    }
    log_.Clear();
    if (c.rearmed) {
      // The watch subscribes once its read is answered; that cannot be seen
      // from here, so the player plays again until it is noticed.
      ASSERT_TRUE(PumpUntil([&] {
        player.Change("PlaybackStatus", g_variant_new_string("Playing"));
        if (PumpUntil([&] { return engine_->HasTimer(); }, 100ms)) return true;
        player.Change("PlaybackStatus", g_variant_new_string("Paused"));
        return false;
      }));
      auto config = engine_->GetTimer();
      EXPECT_EQ(config->FireAt - config->CreatedAt, fired.FireAt - fired.CreatedAt);
      EXPECT_EQ(log_.RecordsWith("Timer re-armed because playback resumed").size(), 1u);
      ASSERT_FALSE(engine_->CancelTimer());
      // Once per firing: a second play does nothing.
      player.Change("PlaybackStatus", g_variant_new_string("Paused"));
    }
    player.Change("PlaybackStatus", g_variant_new_string("Playing"));
    // Nothing is to happen: a bounded look, long enough for a re-arm to show.
    PumpUntil([] { return false; }, 300ms);
    EXPECT_FALSE(engine_->HasTimer());
    TearDown();
    windDown_.reset();
    engine_.reset();
  }
}

TEST_F(WindDownTest, AllOffMakesNoBusCallOfItsOwn) {
  FakeNotifications notifications(bus_);
  start(Config{});
  FakePlayer player(bus_, "plain");
  player.SetVolume(0.4);
  arm(200ms);
  ASSERT_TRUE(PumpUntil([&] { return player.PauseCount() == 1 && !engine_->HasTimer(); }));
  PumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(player.GetCount("Volume"), 0);
  EXPECT_TRUE(player.VolumeWrites().empty());
  EXPECT_TRUE(notifications.Shown().empty());
}

}  // namespace
}  // namespace hushmere::winddown
