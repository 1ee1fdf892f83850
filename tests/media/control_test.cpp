// The media control service against fake players on a private bus: which
// names are players, what a snapshot holds, which failures drop a player and
// which keep it with defaults, that every read is in flight at once, and
// pausing. The calls complete on the daemon's loop, which the test thread
// runs.
#include "media/control.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/quote.h"
#include "bus/gptr.h"
#include "support/fake_player.h"
#include "support/gio.h"
#include "support/loop.h"
#include "support/log_capture.h"
#include "support/private_bus.h"

namespace hushmere::media {
namespace {

using namespace std::chrono_literals;
using testing::FakePlayer;
using testing::LogCapture;
using testing::PrivateBus;
using testing::PumpUntil;

// Limits that no test waits out unless it means to.
const ControlOptions kTestLimits{std::chrono::seconds(10), std::chrono::seconds(10)};

// Builds a GVariant from its text form, such as "int32 -5" or "{'mpris:length': <int64 5>}". This
// lets a case state a property's exact wire type.
GVariant* parsed(const char* text) { return g_variant_new_parsed(text, nullptr); }

// Builds the exact text of one captured warning record: the level, the message, then the bus name
// and the error, each passed through base::LogText. Tests compare whole records built this way.
std::string warnLine(const std::string& message, const std::string& busName, const std::string& error) {
  return "WARN " + message + " busName=" + base::LogText(busName) + " error=" + base::LogText(error);
}

// Each test gets its own private bus, log capture, loop and service. Members initialise in
// declaration order, and each one needs those above it: the loop takes the log's logger, conn_
// needs the loop and the bus, and service_ needs conn_. other_ is a separate connection, so owning
// names and listing them never go through the service's connection.
class ControlServiceTest : public ::testing::Test {
 protected:
  // Owns a name on a connection of its own without exporting anything, so a
  // read of it would fail and show up in the log.
  void ownName(const std::string& name) {
    bus::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        other_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr));
    // A failed ASSERT here returns only from this helper, not from the test.
    ASSERT_TRUE(reply) << name;
  }

  // GetPlayers, with the loop run until it is done.
  base::Result<PlayerList> getPlayers(std::function<void(const std::string&)> onPlaying = nullptr) {
    // The completion stores the result and PumpUntil runs the loop until it arrives. If it never
    // arrives, a "no answer" error is returned, so callers fail instead of reading an empty
    // optional.
    std::optional<base::Result<PlayerList>> out;
    service_->GetPlayers(std::move(onPlaying), [&](base::Result<PlayerList> r) { out = std::move(r); });
    EXPECT_TRUE(PumpUntil([&] { return out.has_value(); }));
    return out ? std::move(*out) : base::Result<PlayerList>{{}, base::Error::New("no answer")};
  }

  PlayerList players() {
    auto [list, err] = getPlayers();
    EXPECT_FALSE(err) << err.Message();
    return list;
  }

  // Uses the given service when one is passed, otherwise the fixture's. This lets a test pause
  // through a service built with other limits.
  base::Error pause(const std::string& busName, const std::shared_ptr<ControlService>& service = nullptr) {
    std::optional<base::Error> out;
    (service ? service : service_)->Pause(busName, [&](base::Error err) { out = std::move(err); });
    EXPECT_TRUE(PumpUntil([&] { return out.has_value(); }));
    return out ? *out : base::Error::New("no answer");
  }

  // The MPRIS names in the order the bus lists them.
  std::vector<std::string> listedPlayers() {
    bus::GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        other_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    std::vector<std::string> names;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    // "&s" borrows each string from the reply, so a name is copied only when it is kept.
    // rfind(prefix, 0) == 0 is a starts-with test.
    g_variant_get(reply.get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (std::string(name).rfind("org.mpris.MediaPlayer2.", 0) == 0) names.emplace_back(name);
    }
    g_variant_iter_free(iter);
    return names;
  }

  // Expects exactly one player. If there is none, it returns a default state, so the caller's
  // field checks fail instead of crashing.
  std::shared_ptr<dto::PlayerState> onlyPlayer() {
    auto list = players();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? std::make_shared<dto::PlayerState>() : list.front();
  }

  std::vector<std::string> warnings() const { return log_.RecordsWith("WARN"); }

  PrivateBus bus_;
  LogCapture log_;
  testing::TestLoop loop_{log_.Logger()};
  bus::ConnectionPtr conn_ = loop_.Connect(bus_.Address());
  testing::GConnection other_ = bus_.Connect();
  // The first option bounds each property read and the second bounds each Pause, as
  // ReadGivesUpAtItsLimit and PauseGivesUpAtItsLimit show.
  std::shared_ptr<ControlService> service_ = NewControlService(conn_, log_.Logger(), kTestLimits);
};

TEST_F(ControlServiceTest, NoPlayersGivesEmptyListAndNoLog) {
  auto [list, err] = getPlayers();
  EXPECT_FALSE(err);
  EXPECT_TRUE(list.empty());
  // The log holds no lines at all, not merely no warnings.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ControlServiceTest, OnlyNamesWithTheMprisPrefixAndItsDotArePlayers) {
  // These names export nothing, so any read of them would fail with a warning. The empty log at
  // the end therefore proves that they were never read.
  ownName("org.mpris.MediaPlayer2");        // the prefix without its dot
  ownName("org.mpris.MediaPlayer2x.foo");   // the dot replaced
  ownName("org.mpris.mediaplayer2.lower");  // another letter case
  ownName("com.example.Other");
  FakePlayer vlc(bus_, "vlc");
  // A name with further dots after the prefix still counts as a player.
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
  // A signed int32 position is accepted and comes back as −5. A uint64 position is refused, as a
  // later test shows.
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
  // An object-path track id is reported as its path text.
  EXPECT_EQ(p->TrackID, "/t/9");
  EXPECT_EQ(p->Length, 90000000);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ControlServiceTest, NegativeRateBecomesOneOthersStay) {
  struct Case {
    const char* rate;
    double want;
  };
  // Negative rates become 1.0, while zero and positive rates are kept as they are. Below, NaN also
  // passes through unchanged, and none of these cases logs a warning.
  const Case cases[] = {{"-1.0", 1.0}, {"-0.25", 1.0}, {"0.0", 0.0}, {"2.0", 2.0}, {"0.5", 0.5}};
  FakePlayer player(bus_, "rate");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    player.Set("Rate", parsed(c.rate));
    // The same fake is changed between rows, and each onlyPlayer call runs a fresh GetPlayers.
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
  // Position 77 and rate 0.5 are set so that each row can check these earlier fields survive any
  // metadata failure.
  player.SetPosition(77);
  player.Set("Rate", parsed("0.5"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    // The log is cleared per row, so each row's records are compared on their own.
    log_.Clear();
    // Signed lengths of any width are accepted, and a plain string serves as a track id too. For a
    // uint64, double or nested-variant length, the length stays 0 with a warning. In the /t/2 row
    // the track id decoded before the bad length is still kept.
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
    // A row with an empty error expects no record at all.
    if (!c.error.empty()) want.push_back(warnLine("Incomplete player state", name, c.error));
    EXPECT_EQ(log_.Records(), want);
  }
}

// Properties are judged in the order PlaybackStatus, Position, CanPause, Rate, Metadata. A failure
// keeps what earlier steps read and leaves later fields at their defaults: position 0, CanPause
// false, rate 1.0, no track id and length 0. For example, when Rate fails, position 77 and
// CanPause true stay, and the rate is 1.0 although the fake holds 2.0.
TEST_F(ControlServiceTest, FailedLaterReadKeepsPlayerWithWhatWasReadBeforeIt) {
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
    // The fake is created inside the loop, so each row's read counts start at zero.
    FakePlayer player(bus_, "partial");
    player.SetPosition(77);
    player.Set("Rate", parsed("2.0"));
    // The length is set, yet every row expects Length 0 and Remaining 0. In each row the failure
    // comes at or before Metadata, so the length is never kept.
    player.SetLength(5000000);
    if (c.value) {
      player.Set(c.property, parsed(c.value));
    } else {
      // This is an error reply that carries a message, which ends up as the last part of the error
      // text.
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

    // Every property was read once, all at the same time; what was read
    // after the failing one in the fixed order is not kept.
    for (const std::string& prop : order) EXPECT_EQ(player.GetCount(prop), 1) << prop;
  }
}

// A status that is not one of the exact words, a status of the wrong type, or an error reply drops
// the player entirely. The warning is "Failed to get player for bus", while the good player is
// still listed.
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
    // The bad fake is recreated per row, so its name leaves and returns between rows.
    FakePlayer bad(bus_, "bad");
    if (c.status) {
      bad.Set("PlaybackStatus", parsed(c.status));
    } else {
      // With no message, the error text ends with the error name.
      bad.SetError("PlaybackStatus", "org.mpris.Error.Gone", std::nullopt);
    }
    auto p = onlyPlayer();
    EXPECT_EQ(p->Service, good.BusName());
    EXPECT_EQ(log_.Records(), std::vector<std::string>{warnLine("Failed to get player for bus", name, c.error)});
  }
}

TEST_F(ControlServiceTest, PlayerLeavingBetweenListingAndReadsIsLeftOut) {
  // The second player holds its answers; the first one's reads make it leave
  // the bus before it has answered any.
  FakePlayer stays(bus_, "stays");
  // The unique_ptr keeps the fake alive after Leave, so its BusName is still usable when the
  // expected line is built.
  auto leaving = std::make_unique<FakePlayer>(bus_, "leaving");
  leaving->HoldReplies();
  FakePlayer* gone = leaving.get();
  // The first read that stays answers makes the other fake leave. That fake is holding its
  // replies, so its reads end with a bus error, not an answer.
  stays.OnGet([gone](const std::string&) { gone->Leave(); });

  auto list = players();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front()->Service, stays.BusName());
  auto warns = warnings();
  ASSERT_EQ(warns.size(), 1u);
  const std::string start = "WARN Failed to get player for bus busName=" + gone->BusName() +
                            " error=\"failed to get playback status for " + gone->BusName() +
                            ": failed to get property org.mpris.MediaPlayer2.Player.PlaybackStatus: "
                            "failed to get property PlaybackStatus: ";
  // Only the start of the record is pinned, because the bus's own error text follows it.
  EXPECT_EQ(warns[0].rfind(start, 0), 0u) << warns[0];
}

// ---- Every read at once, judged in the fixed order ----

TEST_F(ControlServiceTest, AllReadsOfAllPlayersAreInFlightAtOnce) {
  std::vector<std::unique_ptr<FakePlayer>> fakes;
  for (const char* name : {"one", "two", "three"}) {
    fakes.push_back(std::make_unique<FakePlayer>(bus_, name));
    fakes.back()->HoldReplies();
  }
  auto held = [&] {
    int n = 0;
    for (const auto& f : fakes) n += f->HeldReplies();
    return n;
  };
  bool done = false;
  size_t count = 0;
  service_->GetPlayers(nullptr, [&](base::Result<PlayerList> r) {
    done = true;
    count = r.value.size();
  });
  // Nobody has answered anything, yet every read of every player arrived.
  ASSERT_TRUE(PumpUntil([&] { return held() == 15; })) << held();
  EXPECT_FALSE(done);
  for (const auto& f : fakes) f->ReleaseReplies();
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(count, 3u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ControlServiceTest, PlayingIsReportedBeforeOtherPlayersHaveAnswered) {
  FakePlayer playing(bus_, "playing");
  FakePlayer paused(bus_, "paused");
  paused.SetStatus("Paused");
  FakePlayer slow(bus_, "slow");
  slow.HoldReplies();
  std::vector<std::string> reported;
  bool done = false;
  service_->GetPlayers([&](const std::string& name) { reported.push_back(name); },
                       [&](base::Result<PlayerList>) { done = true; });
  // The onPlaying callback fires for the playing fake as soon as its status arrives, while slow
  // still holds its replies. The paused fake is never reported.
  ASSERT_TRUE(PumpUntil([&] { return !reported.empty(); }));
  EXPECT_EQ(reported, std::vector<std::string>{playing.BusName()});
  EXPECT_FALSE(done);
  // Only the status was asked: the other reads wait for every status, so
  // that they do not queue ahead of a Pause on the bus.
  ASSERT_TRUE(PumpUntil([&] { return slow.HeldReplies() == 1; }));
  slow.ReleaseReplies();
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  // Slow's default status is Playing, so it is reported once released. The order between the two
  // names is not fixed, so both lists are sorted.
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{playing.BusName(), slow.BusName()}));
}

// A read that fails decides the outcome only when no read before it in the
// fixed order failed, whichever answer arrived first.
TEST_F(ControlServiceTest, JudgementFollowsTheReadOrderNotTheArrival) {
  const std::string name = "org.mpris.MediaPlayer2.order";
  struct Case {
    const char* name;
    const char* earlyFailure;  // fails at once
    const char* lateFailure;   // fails after the others answered, but comes first in order
    std::string warn;
    bool kept;
  };
  const Case cases[] = {
      {"status late", "Position", "PlaybackStatus",
       warnLine("Failed to get player for bus", name,
                "failed to get playback status for " + name +
                    ": failed to get property org.mpris.MediaPlayer2.Player.PlaybackStatus: "
                    "failed to get property PlaybackStatus: late"),
       false},
      {"position late", "Metadata", "Position",
       warnLine("Incomplete player state", name,
                "failed to get position for " + name +
                    ": failed to get property org.mpris.MediaPlayer2.Player.Position: "
                    "failed to get property Position: late"),
       true},
      {"rate late", "Metadata", "Rate",
       warnLine("Incomplete player state", name,
                "failed to get rate for " + name +
                    ": failed to get property org.mpris.MediaPlayer2.Player.Rate: failed to get property Rate: late"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    FakePlayer player(bus_, "order");
    player.Set("Rate", parsed("2.0"));
    player.SetError(c.earlyFailure, "org.mpris.Error.Early", std::string("early"));
    player.SetError(c.lateFailure, "org.mpris.Error.Late", std::string("late"));
    // The later failure in the fixed order is delayed by 300 ms, so it arrives after the early one
    // yet still decides the outcome. The early failure adds no record of its own.
    player.SetDelay(c.lateFailure, 300ms);
    auto list = players();
    EXPECT_EQ(log_.Records(), std::vector<std::string>{c.warn});
    ASSERT_EQ(list.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      // What was read after the deciding read is not kept, though it came first.
      EXPECT_EQ(list[0]->CanPause, std::string(c.lateFailure) == "Rate");
      EXPECT_EQ(list[0]->Rate, 1.0);
      EXPECT_EQ(list[0]->TrackID, "");
    }
  }
}

TEST_F(ControlServiceTest, WarningsFollowTheListingOrderNotTheArrival) {
  std::vector<std::unique_ptr<FakePlayer>> fakes;
  for (const char* name : {"w1", "w2", "w3", "w4"}) {
    fakes.push_back(std::make_unique<FakePlayer>(bus_, name));
    fakes.back()->SetStatus("bogus");
  }
  // The names are taken from the bus's listing, the same order the service sees.
  std::vector<std::string> order = listedPlayers();
  ASSERT_EQ(order.size(), 4u);
  // The first listed answers last.
  for (const auto& f : fakes) {
    auto at = std::find(order.begin(), order.end(), f->BusName()) - order.begin();
    // The name at listing index i waits 100 × (4 − i) ms: 400 ms for the first and 100 ms for the
    // last. Answers therefore arrive in reverse listing order, yet the warnings must follow the
    // listing order.
    f->SetDelay("PlaybackStatus", std::chrono::milliseconds(100 * (4 - at)));
  }
  EXPECT_TRUE(players().empty());
  std::vector<std::string> want;
  for (const std::string& n : order) want.push_back(warnLine("Failed to get player for bus", n, "invalid playback status: bogus"));
  EXPECT_EQ(warnings(), want);
}

TEST_F(ControlServiceTest, GetPlayersFailsWhenNamesCannotBeListed) {
  // Closing the service's connection makes the listing fail. The error is wrapped twice, and
  // nothing is logged.
  conn_->Close();
  auto [list, err] = getPlayers();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(err.Message(), "failed listing bus names: failed to list bus names: the connection is closed");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ControlServiceTest, PauseAsksThePlayerAndReportsItsAnswer) {
  FakePlayer player(bus_, "pausable");
  // A successful pause gives an Error that converts to false.
  EXPECT_FALSE(pause(player.BusName()));
  EXPECT_EQ(player.PauseCount(), 1);

  player.SetPauseMode(FakePlayer::PauseMode::Fail);
  base::Error err = pause(player.BusName());
  EXPECT_EQ(err.Message(), "failed pausing player org.mpris.MediaPlayer2.pausable: pause refused");
  EXPECT_EQ(player.PauseCount(), 2);
  // Pausing does not look at the status or the capability.
  player.SetStatus("Stopped");
  player.Set("CanPause", parsed("false"));
  player.SetPauseMode(FakePlayer::PauseMode::Answer);
  EXPECT_FALSE(pause(player.BusName()));
  // No PlaybackStatus read happened across all three pauses.
  EXPECT_EQ(player.GetCount("PlaybackStatus"), 0);
}

TEST_F(ControlServiceTest, PauseOfVanishedNameFailsWithTheBusError) {
  std::string name;
  {
    FakePlayer player(bus_, "vanished");
    name = player.BusName();
  }
  // The fake left the bus when it went out of scope, and the bus's reply text is passed through
  // verbatim.
  base::Error err = pause(name);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed pausing player " + name + ": The name " + name + " was not provided by any .service files");
}

TEST_F(ControlServiceTest, PauseEndsWhenTheSilentPlayerLeaves) {
  FakePlayer player(bus_, "silent");
  player.SetPauseMode(FakePlayer::PauseMode::Never);
  std::optional<base::Error> out;
  service_->Pause(player.BusName(), [&](base::Error err) { out = std::move(err); });
  // In Never mode the call arrives but gets no reply, so out stays empty until the fake leaves.
  // The bus's disconnect error then ends the call well before the 10 s pause limit.
  ASSERT_TRUE(PumpUntil([&] { return player.PauseCount() == 1; }));
  EXPECT_FALSE(out.has_value());
  player.Leave();
  ASSERT_TRUE(PumpUntil([&] { return out.has_value(); }));
  EXPECT_EQ(out->Message(),
            "failed pausing player org.mpris.MediaPlayer2.silent: "
            "Message recipient disconnected from message bus without replying");
}

TEST_F(ControlServiceTest, PauseGivesUpAtItsLimit) {
  FakePlayer player(bus_, "silent");
  player.SetPauseMode(FakePlayer::PauseMode::Never);
  // Only the second option, the pause limit, is shortened, so the unanswered Pause times out after
  // 200 ms.
  auto shortPause = NewControlService(conn_, log_.Logger(), {std::chrono::seconds(10), 200ms});
  EXPECT_EQ(pause(player.BusName(), shortPause).Message(),
            "failed pausing player org.mpris.MediaPlayer2.silent: Method call timed out");
}

TEST_F(ControlServiceTest, ReadGivesUpAtItsLimit) {
  FakePlayer player(bus_, "slowrate");
  player.SetDelay("Rate", 3s);
  // A 200 ms read limit against a Rate delayed by 3 s. Rate is the only read that times out, so
  // the player is kept with rate 1.0 and exactly one warning.
  service_ = NewControlService(conn_, log_.Logger(), {200ms, std::chrono::seconds(10)});
  auto p = onlyPlayer();
  EXPECT_EQ(p->Rate, 1.0);
  const std::string name = player.BusName();
  EXPECT_EQ(log_.Records(),
            std::vector<std::string>{warnLine("Incomplete player state", name,
                                              "failed to get rate for " + name +
                                                  ": failed to get property org.mpris.MediaPlayer2.Player.Rate: "
                                                  "failed to get property Rate: Method call timed out")});
}

TEST_F(ControlServiceTest, ManyCallsAtOnceShareTheConnection) {
  FakePlayer a(bus_, "a");
  FakePlayer b(bus_, "b");
  int listed = 0;
  int paused = 0;
  // Twenty listings and twenty pauses are interleaved on one connection. A listing counts only if
  // it succeeds with both players.
  for (int i = 0; i < 20; i++) {
    service_->GetPlayers(nullptr, [&](base::Result<PlayerList> r) {
      if (!r.err && r.value.size() == 2) listed++;
    });
    service_->Pause(a.BusName(), [&](base::Error err) {
      if (!err) paused++;
    });
  }
  ASSERT_TRUE(PumpUntil([&] { return listed == 20 && paused == 20; })) << listed << " " << paused;
  EXPECT_EQ(a.PauseCount(), 20);
}

// The service's calls belong to it: once it is gone, none of their
// completions runs, whatever the bus answers.
TEST_F(ControlServiceTest, CallsDieWithTheService) {
  FakePlayer player(bus_, "outlived");
  bool listed = false;
  bool paused = false;
  service_->GetPlayers(nullptr, [&](base::Result<PlayerList>) { listed = true; });
  service_->Pause(player.BusName(), [&](base::Error) { paused = true; });
  // The service is destroyed before the loop runs again, so none of its completions may run
  // afterwards.
  service_.reset();
  ASSERT_TRUE(player.WaitForPauses(1));
  // A round trip after the pause's answer: it has reached us by then.
  auto fresh = NewControlService(conn_, log_.Logger(), kTestLimits);
  ASSERT_FALSE(pause(player.BusName(), fresh));
  // Both flags are still false, although pause() ran the loop until the fresh service's answer
  // came back.
  EXPECT_FALSE(listed);
  EXPECT_FALSE(paused);
}

}  // namespace
}  // namespace hushmere::media
