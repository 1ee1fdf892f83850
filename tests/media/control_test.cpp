// The media control service against fake players on a private bus: which
// names are players, what a snapshot holds, which failures drop a player and
// which keep it with defaults, and pausing.
#include "media/control.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/quote.h"
#include "bus/gptr.h"
#include "support/fake_player.h"
#include "support/log_capture.h"
#include "support/private_bus.h"

namespace hushmere::media {
namespace {

using namespace std::chrono_literals;
using testing::FakePlayer;
using testing::LogCapture;
using testing::PrivateBus;

GVariant* parsed(const char* text) { return g_variant_new_parsed(text, nullptr); }

std::string warnLine(const std::string& message, const std::string& busName, const std::string& error) {
  return "WARN " + message + " busName=" + base::LogText(busName) + " error=" + base::LogText(error);
}

class ControlServiceTest : public ::testing::Test {
 protected:
  // Owns a name on a connection of its own without exporting anything, so a
  // read of it would fail and show up in the log.
  void ownName(const std::string& name) {
    bus::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        other_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr));
    ASSERT_TRUE(reply) << name;
  }

  std::vector<std::shared_ptr<dto::PlayerState>> players() {
    auto [list, err] = service_->GetPlayers();
    EXPECT_FALSE(err) << err.Message();
    return list;
  }

  std::shared_ptr<dto::PlayerState> onlyPlayer() {
    auto list = players();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? std::make_shared<dto::PlayerState>() : list.front();
  }

  std::vector<std::string> warnings() const { return log_.RecordsWith("WARN"); }

  PrivateBus bus_;
  bus::Connection conn_ = bus_.Connect();
  bus::Connection other_ = bus_.Connect();
  LogCapture log_;
  std::shared_ptr<ControlService> service_ = NewControlService(conn_, log_.Logger());
};

TEST_F(ControlServiceTest, NoPlayersGivesEmptyListAndNoLog) {
  auto [list, err] = service_->GetPlayers();
  EXPECT_FALSE(err);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ControlServiceTest, OnlyNamesWithTheMprisPrefixAndItsDotArePlayers) {
  ownName("org.mpris.MediaPlayer2");        // the prefix without its dot
  ownName("org.mpris.MediaPlayer2x.foo");   // the dot replaced
  ownName("org.mpris.mediaplayer2.lower");  // another letter case
  ownName("com.example.Other");
  FakePlayer vlc(bus_, "vlc");
  FakePlayer instance(bus_, "vlc.instance4242");

  std::vector<std::string> names;
  for (const auto& p : players()) names.push_back(p->Service);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"org.mpris.MediaPlayer2.vlc", "org.mpris.MediaPlayer2.vlc.instance4242"}));
  // A non-player that had been read would have failed and been logged.
  EXPECT_TRUE(log_.Lines().empty()) << log_.Lines().front();
}

TEST_F(ControlServiceTest, SnapshotHoldsEveryPropertyAsReported) {
  FakePlayer player(bus_, "full");
  player.SetStatus("Paused");
  player.Set("Position", parsed("int32 -5"));
  player.Set("CanPause", parsed("false"));
  player.Set("Rate", parsed("2.0"));
  player.Set("Metadata", parsed("{'mpris:trackid': <objectpath '/t/9'>, 'mpris:length': <int64 90000000>, "
                                "'xesam:title': <'song'>}"));
  auto p = onlyPlayer();
  EXPECT_EQ(p->Service, "org.mpris.MediaPlayer2.full");
  EXPECT_EQ(p->Status.value, "Paused");
  EXPECT_EQ(p->Position, -5);
  EXPECT_FALSE(p->CanPause);
  EXPECT_EQ(p->Rate, 2.0);
  EXPECT_EQ(p->TrackID, "/t/9");
  EXPECT_EQ(p->Length, 90000000);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ControlServiceTest, NegativeRateBecomesOneOthersStay) {
  struct Case {
    const char* rate;
    double want;
  };
  const Case cases[] = {{"-1.0", 1.0}, {"-0.25", 1.0}, {"0.0", 0.0}, {"2.0", 2.0}, {"0.5", 0.5}};
  FakePlayer player(bus_, "rate");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    player.Set("Rate", parsed(c.rate));
    EXPECT_EQ(onlyPlayer()->Rate, c.want);
  }
  player.Set("Rate", g_variant_new_double(NAN));
  EXPECT_TRUE(std::isnan(onlyPlayer()->Rate));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ControlServiceTest, MetadataCases) {
  struct Case {
    const char* metadata;  // GVariant text
    std::string trackID;
    int64_t length;
    std::string error;  // of the "Incomplete player state" line; empty for none
  };
  const std::string name = "org.mpris.MediaPlayer2.meta";
  const std::string prefix = "failed to populate metadata for " + name + ": ";
  const Case cases[] = {
      {"@a{sv} {}", "", 0, ""},
      {"{'mpris:trackid': <'plain string id'>}", "plain string id", 0, ""},
      {"{'mpris:trackid': <objectpath '/t/1'>, 'mpris:length': <int32 1000>}", "/t/1", 1000, ""},
      {"{'mpris:length': <int16 -3>}", "", -3, ""},
      {"{'mpris:length': <uint64 1000>}", "", 0,
       prefix + "failed converting value @t 1000 to int64: value 1000 is not an integer, the type is uint64"},
      {"{'mpris:trackid': <objectpath '/t/2'>, 'mpris:length': <uint64 1000>}", "/t/2", 0,
       prefix + "failed converting value @t 1000 to int64: value 1000 is not an integer, the type is uint64"},
      {"{'mpris:length': <1.5>}", "", 0,
       prefix + "failed converting value 1.5 to int64: value 1.5 is not an integer, the type is float64"},
      {"{'mpris:length': <<int64 5>>}", "", 0,
       prefix + "failed converting value <@x 5> to int64: value <@x 5> is not an integer, the type is Variant"},
      // An invalid track id ends the step before the length is looked at.
      {"{'mpris:trackid': <int32 7>, 'mpris:length': <int64 5>}", "", 0,
       prefix + "metadata track id has an invalid type int32"},
      {"{'mpris:trackid': <['/t/1']>}", "", 0, prefix + "metadata track id has an invalid type []string"},
      {"'not a map'", "", 0, prefix + "metadata has an invalid type string"},
      {"@a{ss} {}", "", 0, prefix + "metadata has an invalid type map[string]string"},
  };
  FakePlayer player(bus_, "meta");
  player.SetPosition(77);
  player.Set("Rate", parsed("0.5"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    log_.Clear();
    player.Set("Metadata", parsed(c.metadata));
    auto p = onlyPlayer();
    EXPECT_EQ(p->TrackID, c.trackID);
    EXPECT_EQ(p->Length, c.length);
    // What was read before the metadata stays.
    EXPECT_EQ(p->Status.value, "Playing");
    EXPECT_EQ(p->Position, 77);
    EXPECT_TRUE(p->CanPause);
    EXPECT_EQ(p->Rate, 0.5);
    std::vector<std::string> want;
    if (!c.error.empty()) want.push_back(warnLine("Incomplete player state", name, c.error));
    EXPECT_EQ(log_.Records(), want);
  }
}

TEST_F(ControlServiceTest, FailedLaterReadKeepsPlayerWithDefaultsAndSkipsLaterReads) {
  struct Case {
    const char* property;
    const char* value;  // GVariant text, or null for an error reply
    std::string error;
    int64_t position;
    bool canPause;
    double rate;
  };
  const std::string name = "org.mpris.MediaPlayer2.partial";
  const Case cases[] = {
      {"Position", nullptr,
       "failed to get position for " + name +
           ": failed to get property org.mpris.MediaPlayer2.Player.Position: failed to get property Position: "
           "not supported",
       0, false, 1.0},
      {"Position", "uint64 77",
       "failed to get position for " + name +
           ": property org.mpris.MediaPlayer2.Player.Position has type uint64, expected int64",
       0, false, 1.0},
      {"CanPause", "'yes'",
       "failed to get canPause for " + name +
           ": property org.mpris.MediaPlayer2.Player.CanPause has type string, expected bool",
       77, false, 1.0},
      {"Rate", "int32 2",
       "failed to get rate for " + name + ": property org.mpris.MediaPlayer2.Player.Rate has type int32, expected float64",
       77, true, 1.0},
      {"Metadata", nullptr,
       "failed to populate metadata for " + name +
           ": failed to get property org.mpris.MediaPlayer2.Player.Metadata: failed to get property Metadata: "
           "not supported",
       77, true, 2.0},
  };
  const std::vector<std::string> order = {"PlaybackStatus", "Position", "CanPause", "Rate", "Metadata"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " = " + (c.value ? c.value : "error"));
    log_.Clear();
    FakePlayer player(bus_, "partial");
    player.SetPosition(77);
    player.Set("Rate", parsed("2.0"));
    player.SetLength(5000000);
    if (c.value) {
      player.Set(c.property, parsed(c.value));
    } else {
      player.SetError(c.property, "org.mpris.Error.NotSupported", std::string("not supported"));
    }

    auto p = onlyPlayer();
    EXPECT_EQ(p->Service, name);
    EXPECT_EQ(p->Status.value, "Playing");
    EXPECT_EQ(p->Position, c.position);
    EXPECT_EQ(p->CanPause, c.canPause);
    EXPECT_EQ(p->Rate, c.rate);
    EXPECT_EQ(p->TrackID, "");
    EXPECT_EQ(p->Length, 0);
    EXPECT_EQ(p->Remaining(), base::Duration(0));
    EXPECT_EQ(log_.Records(), std::vector<std::string>{warnLine("Incomplete player state", name, c.error)});

    // Each property up to the failing one was read once, none after it.
    int want = 1;
    for (const std::string& prop : order) {
      EXPECT_EQ(player.GetCount(prop), want) << prop;
      if (prop == c.property) want = 0;
    }
  }
}

TEST_F(ControlServiceTest, BadPlaybackStatusDropsThePlayer) {
  struct Case {
    const char* status;  // GVariant text, or null for an error reply
    std::string error;
  };
  const std::string name = "org.mpris.MediaPlayer2.bad";
  const Case cases[] = {
      {"'playing'", "invalid playback status: playing"},
      {"'PLAYING'", "invalid playback status: PLAYING"},
      {"''", "invalid playback status: "},
      {"'Playing '", "invalid playback status: Playing "},
      {"objectpath '/Playing'",
       "failed to get playback status for " + name +
           ": property org.mpris.MediaPlayer2.Player.PlaybackStatus has type ObjectPath, expected string"},
      {"<'Playing'>", "failed to get playback status for " + name +
                          ": property org.mpris.MediaPlayer2.Player.PlaybackStatus has type Variant, expected string"},
      {nullptr, "failed to get playback status for " + name +
                    ": failed to get property org.mpris.MediaPlayer2.Player.PlaybackStatus: "
                    "failed to get property PlaybackStatus: org.mpris.Error.Gone"},
  };
  FakePlayer good(bus_, "good");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status ? c.status : "error");
    log_.Clear();
    FakePlayer bad(bus_, "bad");
    if (c.status) {
      bad.Set("PlaybackStatus", parsed(c.status));
    } else {
      bad.SetError("PlaybackStatus", "org.mpris.Error.Gone", std::nullopt);
    }
    auto p = onlyPlayer();
    EXPECT_EQ(p->Service, good.BusName());
    EXPECT_EQ(log_.Records(), std::vector<std::string>{warnLine("Failed to get player for bus", name, c.error)});
    EXPECT_EQ(bad.GetCount("Position"), 0);
  }
}

TEST_F(ControlServiceTest, PlayerLeavingBetweenListingAndReadsIsLeftOut) {
  // Whichever player is read first makes the other one leave before it
  // answers, so the other is listed but gone when its turn comes.
  auto first = std::make_unique<FakePlayer>(bus_, "first");
  auto second = std::make_unique<FakePlayer>(bus_, "second");
  FakePlayer* a = first.get();
  FakePlayer* b = second.get();
  a->OnGet([b](const std::string&) { b->Leave(); });
  b->OnGet([a](const std::string&) { a->Leave(); });

  auto list = players();
  ASSERT_EQ(list.size(), 1u);
  const std::string stayed = list.front()->Service;
  const std::string gone = stayed == a->BusName() ? b->BusName() : a->BusName();
  auto warns = warnings();
  ASSERT_EQ(warns.size(), 1u);
  const std::string start = "WARN Failed to get player for bus busName=" + gone +
                            " error=\"failed to get playback status for " + gone +
                            ": failed to get property org.mpris.MediaPlayer2.Player.PlaybackStatus: "
                            "failed to get property PlaybackStatus: ";
  EXPECT_EQ(warns[0].rfind(start, 0), 0u) << warns[0];
}

TEST_F(ControlServiceTest, GetPlayersFailsWhenNamesCannotBeListed) {
  bus::CloseConnection(conn_);
  auto [list, err] = service_->GetPlayers();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(err.Message(), "failed listing bus names: failed to list bus names: The connection is closed");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ControlServiceTest, PauseAsksThePlayerAndReportsItsAnswer) {
  FakePlayer player(bus_, "pausable");
  EXPECT_FALSE(service_->Pause(player.BusName()));
  EXPECT_EQ(player.PauseCount(), 1);

  player.SetPauseMode(FakePlayer::PauseMode::Fail);
  base::Error err = service_->Pause(player.BusName());
  EXPECT_EQ(err.Message(), "failed pausing player org.mpris.MediaPlayer2.pausable: pause refused");
  EXPECT_EQ(player.PauseCount(), 2);
  // Pausing does not look at the status or the capability.
  player.SetStatus("Stopped");
  player.Set("CanPause", parsed("false"));
  player.SetPauseMode(FakePlayer::PauseMode::Answer);
  EXPECT_FALSE(service_->Pause(player.BusName()));
  EXPECT_EQ(player.GetCount("PlaybackStatus"), 0);
}

TEST_F(ControlServiceTest, PauseOfVanishedNameFailsWithTheBusError) {
  std::string name;
  {
    FakePlayer player(bus_, "vanished");
    name = player.BusName();
  }
  base::Error err = service_->Pause(name);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed pausing player " + name + ": The name " + name + " was not provided by any .service files");
}

TEST_F(ControlServiceTest, PauseEndsWhenTheSilentPlayerLeaves) {
  auto player = std::make_shared<FakePlayer>(bus_, "silent");
  player->SetPauseMode(FakePlayer::PauseMode::Never);
  std::thread leaver([player] {
    player->WaitForPauses(1);
    player->Leave();
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = service_->Pause(player->BusName());
  auto elapsed = std::chrono::steady_clock::now() - start;
  leaver.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed pausing player org.mpris.MediaPlayer2.silent: ", 0), 0u) << err.Message();
  EXPECT_LT(elapsed, 20s);  // well before the library's 25 s timeout
}

TEST_F(ControlServiceTest, ConcurrentCallsShareTheConnection) {
  FakePlayer a(bus_, "a");
  FakePlayer b(bus_, "b");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; j++) {
        auto [list, err] = service_->GetPlayers();
        if (!err && list.size() == 2 && !service_->Pause(a.BusName())) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
  EXPECT_EQ(a.PauseCount(), 20);
}

}  // namespace
}  // namespace hushmere::media
