// What the track count and the rewind need of a player: its track's identity
// in the Metadata it reports, a read of its current track, CanSeek and Seek.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/control.h"
#include "support/fake_player.h"
#include "support/log_capture.h"
#include "support/loop.h"
#include "support/private_bus.h"

namespace hushmere::media {
namespace {

using namespace std::chrono_literals;
using testing::FakePlayer;
using testing::PumpUntil;

const ControlOptions kTestLimits{std::chrono::seconds(10), std::chrono::seconds(10)};

// Builds a value from GVariant text.
GVariant* parsed(const char* text) { return g_variant_new_parsed(text, nullptr); }

class TrackSeekTest : public ::testing::Test {
 protected:
  // Runs one ReadTrack through the loop; if the pump gives up, the result is an error instead of
  // an empty optional.
  base::Result<TrackReading> readTrack(const std::string& busName) {
    std::optional<base::Result<TrackReading>> out;
    service_->ReadTrack(busName, [&](base::Result<TrackReading> r) { out = std::move(r); });
    EXPECT_TRUE(PumpUntil([&] { return out.has_value(); }));
    return out ? *out : base::Result<TrackReading>{{}, base::Error::New("no answer")};
  }

  // The members depend on those above them: the connection is opened to the bus's address, and the
  // service is built on that connection and the captured log.
  testing::PrivateBus bus_;
  testing::LogCapture log_;
  testing::TestLoop loop_{log_.Logger()};
  bus::ConnectionPtr conn_ = loop_.Connect(bus_.Address());
  std::shared_ptr<Players> service_ = NewControlService(conn_, log_.Logger(), kTestLimits);
};

// A Metadata change reports the track's identity. That identity is mpris:trackid if present,
// whether an object path or a string, otherwise xesam:url, otherwise the empty string.
TEST_F(TrackSeekTest, MetadataChangesReportTheTrackIdentity) {
  FakePlayer player(bus_, "p");
  std::vector<PlayerChange> changes;
  bus::Subscription watch =
      service_->WatchPlayer(player.BusName(), [&](const PlayerChange& c) { changes.push_back(c); });
  struct Case {
    const char* name;
    const char* metadata;
    std::string want;
  };
  const Case cases[] = {
      {"track id", "{'mpris:trackid': <objectpath '/t/2'>, 'xesam:url': <'file:///b'>}", "/t/2"},
      {"track id as a string", "{'mpris:trackid': <'/t/3'>}", "/t/3"},
      {"url when no track id", "{'xesam:url': <'file:///c'>, 'mpris:length': <int64 5>}", "file:///c"},
      {"neither", "{'xesam:title': <'x'>}", ""},
  };
  // Subscribing is asynchronous: the first change may come before it is in place.
  ASSERT_TRUE(PumpUntil([&] {
    // Status changes are resent on every pump until one arrives, since changes sent before the
    // subscription is in place are lost.
    player.Change("PlaybackStatus", g_variant_new_string("Playing"));
    return !changes.empty();
  }));
  // A status-only change carries no track.
  EXPECT_FALSE(changes.back().track);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    changes.clear();
    player.Change("Metadata", parsed(c.metadata));
    // Status reports sent while subscribing may still come in first.
    ASSERT_TRUE(PumpUntil([&] { return !changes.empty() && changes.back().track; }));
    EXPECT_EQ(*changes.back().track, c.want);
    // A Metadata change carries a track but no status.
    EXPECT_FALSE(changes.back().status);
  }
  changes.clear();
  // ChangeTrack also reaches the watcher with the new identity.
  player.ChangeTrack("/t/9", 1'000'000);
  ASSERT_TRUE(PumpUntil([&] { return !changes.empty() && changes.back().track; }));
  EXPECT_EQ(changes.back().track, std::optional<std::string>("/t/9"));
}

// Remaining time is (length − position) / rate: (70 s − 10 s) / 2.0 = 30 s.
TEST_F(TrackSeekTest, ReadTrackGivesStatusIdentityAndWhatIsLeft) {
  FakePlayer player(bus_, "p");
  player.SetPosition(10'000'000);
  player.Set("Rate", g_variant_new_double(2.0));
  player.Set("Metadata", parsed("{'mpris:trackid': <objectpath '/t/1'>, 'mpris:length': <int64 70000000>}"));
  auto [reading, err] = readTrack(player.BusName());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(reading.status, "Playing");
  EXPECT_EQ(reading.track, "/t/1");
  EXPECT_EQ(reading.remaining, 30s);

  // A position that cannot be read leaves the length unknown; the track still counts.
  player.SetError("Position", "org.freedesktop.DBus.Error.Failed", "no");
  player.Set("Metadata", parsed("{'xesam:url': <'file:///a'>, 'mpris:length': <int64 70000000>}"));
  auto [partial, partialErr] = readTrack(player.BusName());
  ASSERT_FALSE(partialErr);
  EXPECT_EQ(partial.track, "file:///a");
  EXPECT_EQ(partial.remaining, base::Duration::zero());

  // A PlaybackStatus that cannot be read fails the whole reading.
  player.SetError("PlaybackStatus", "org.freedesktop.DBus.Error.Failed", "no");
  EXPECT_TRUE(readTrack(player.BusName()).err);
}

TEST_F(TrackSeekTest, SeekSendsTheOffsetInMicroseconds) {
  FakePlayer player(bus_, "p");
  std::optional<base::Error> done;
  // A duration of −30 s reaches the player as −30,000,000 microseconds.
  service_->Seek(player.BusName(), -30s, [&](base::Error err) { done = err; });
  ASSERT_TRUE(PumpUntil([&] { return done.has_value(); }));
  EXPECT_FALSE(*done);
  EXPECT_EQ(player.Seeks(), (std::vector<int64_t>{-30'000'000}));

  done.reset();
  // Seeking a name that is not on the bus reports an error through the callback.
  service_->Seek("org.mpris.MediaPlayer2.gone", -1s, [&](base::Error err) { done = err; });
  ASSERT_TRUE(PumpUntil([&] { return done.has_value(); }));
  EXPECT_TRUE(*done);
}

// Only a real boolean is accepted; a string or an error reply gives false together with an error.
TEST_F(TrackSeekTest, CanSeekIsReadAsABoolean) {
  FakePlayer player(bus_, "p");
  struct Case {
    const char* name;
    GVariant* value;  // null: no such property
    bool want;
    bool wantErr;
  };
  const Case cases[] = {
      {"true", g_variant_new_boolean(TRUE), true, false},
      {"false", g_variant_new_boolean(FALSE), false, false},
      {"wrong kind", g_variant_new_string("yes"), false, true},
      {"missing", nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      player.Set("CanSeek", c.value);
    } else {
      // An error reply stands in for a player that lacks the property.
      player.SetError("CanSeek", "org.freedesktop.DBus.Error.InvalidArgs", "No such property");
    }
    std::optional<base::Result<bool>> out;
    service_->ReadCanSeek(player.BusName(), [&](base::Result<bool> r) { out = r; });
    ASSERT_TRUE(PumpUntil([&] { return out.has_value(); }));
    EXPECT_EQ(out->value, c.want);
    EXPECT_EQ(static_cast<bool>(out->err), c.wantErr);
  }
}

}  // namespace
}  // namespace hushmere::media
