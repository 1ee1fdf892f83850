// Players left alone: the globs against the bus name (with and without the
// MPRIS prefix) and against the player's Identity keep a player out of every
// listing, so nothing pauses, fades or counts it; with no glob the Identity
// is never read.
#include <gtest/gtest.h>

#include <algorithm>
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

using testing::FakePlayer;
using testing::PumpUntil;

const ControlOptions kTestLimits{std::chrono::seconds(10), std::chrono::seconds(10)};

class LeaveAloneTest : public ::testing::Test {
 protected:
  std::vector<std::string> listed() {
    std::optional<base::Result<PlayerList>> out;
    service_->GetPlayers(nullptr, [&](base::Result<PlayerList> r) { out = std::move(r); });
    EXPECT_TRUE(PumpUntil([&] { return out.has_value(); }));
    std::vector<std::string> names;
    if (out) {
      EXPECT_FALSE(out->err) << out->err.Message();
      for (const auto& p : out->value) names.push_back(p->Service);
    }
    return names;
  }

  // GetPlayers as a firing calls it: the names reported playing early, and
  // the listing.
  std::pair<std::vector<std::string>, std::vector<std::string>> fired() {
    std::vector<std::string> early;
    std::optional<base::Result<PlayerList>> out;
    service_->GetPlayers([&](const std::string& name) { early.push_back(name); },
                         [&](base::Result<PlayerList> r) { out = std::move(r); });
    EXPECT_TRUE(PumpUntil([&] { return out.has_value(); }));
    std::vector<std::string> names;
    if (out) {
      for (const auto& p : out->value) names.push_back(p->Service);
    }
    return {early, names};
  }

  std::vector<std::string> statuses() {
    std::optional<std::vector<PlayerReading>> out;
    service_->ReadStatuses(false, [&](std::vector<PlayerReading> r) { out = std::move(r); });
    EXPECT_TRUE(PumpUntil([&] { return out.has_value(); }));
    std::vector<std::string> names;
    if (out) {
      for (const auto& p : *out) names.push_back(p.busName);
    }
    return names;
  }

  testing::PrivateBus bus_;
  testing::LogCapture log_;
  testing::TestLoop loop_{log_.Logger()};
  bus::ConnectionPtr conn_ = loop_.Connect(bus_.Address());
  std::shared_ptr<Players> service_ = NewControlService(conn_, log_.Logger(), kTestLimits);
};

TEST_F(LeaveAloneTest, GlobsMatchTheNameOrTheIdentity) {
  struct Case {
    const char* name;
    std::vector<std::string> globs;
    bool leftAlone;
    bool identityRead;  // the name alone did not decide
  };
  // The player is org.mpris.MediaPlayer2.kodi.instance7 with Identity "Kodi Media Center".
  const Case cases[] = {
      {"short name", {"kodi.instance7"}, true, false},
      {"short name glob", {"kodi.*"}, true, false},
      {"full name glob", {"org.mpris.MediaPlayer2.kodi*"}, true, false},
      {"one of several", {"vlc", "k?di.*"}, true, false},
      {"identity", {"Kodi Media Center"}, true, true},
      {"identity glob", {"* Center"}, true, true},
      {"identity is case-sensitive", {"kodi media center"}, false, true},
      {"prefix alone is no match", {"kodi"}, false, true},
      {"neither", {"vlc", "mpv*"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlayer kodi(bus_, "kodi.instance7");
    FakePlayer other(bus_, "other");
    kodi.Set("Identity", g_variant_new_string("Kodi Media Center"));
    service_->SetLeaveAlone(c.globs);

    std::vector<std::string> want{other.BusName()};
    if (!c.leftAlone) want = {kodi.BusName(), other.BusName()};
    std::sort(want.begin(), want.end());
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    auto [early, list] = fired();
    EXPECT_EQ(sorted(early), want);
    EXPECT_EQ(sorted(list), want);
    EXPECT_EQ(sorted(statuses()), want);
    // Read at most once per listing.
    EXPECT_EQ(kodi.GetCount("Identity"), c.identityRead ? 2 : 0);
  }
}

TEST_F(LeaveAloneTest, WithoutGlobsNoIdentityIsRead) {
  FakePlayer playing(bus_, "playing");
  FakePlayer paused(bus_, "paused");
  paused.SetStatus("Paused");
  playing.Set("Identity", g_variant_new_string("Player"));
  for (const std::vector<std::string>& globs :
       {std::vector<std::string>{}, std::vector<std::string>{"x"}, std::vector<std::string>{}}) {
    service_->SetLeaveAlone(globs);
    playing.Set("Identity", g_variant_new_string("Player"));
    const int before = playing.GetCount("Identity");
    EXPECT_EQ(fired().second.size(), 2u);
    EXPECT_EQ(statuses().size(), 2u);
    EXPECT_EQ(playing.GetCount("Identity") - before, globs.empty() ? 0 : 2);
  }
  // Nor anything else of the root interface.
  service_->SetLeaveAlone({});
  FakePlayer fresh(bus_, "fresh");
  (void)fired();
  (void)statuses();
  for (const auto& [iface, property] : fresh.GetCalls()) EXPECT_EQ(iface, "org.mpris.MediaPlayer2.Player") << property;
}

// A player whose Identity cannot be read, or is no string, is not left
// alone: pausing is what a sleep timer does unless told otherwise.
TEST_F(LeaveAloneTest, UnreadableIdentityIsNotLeftAlone) {
  FakePlayer none(bus_, "none");  // no Identity at all
  FakePlayer wrong(bus_, "wrong");
  wrong.Set("Identity", g_variant_new_int32(7));
  FakePlayer kept(bus_, "kept");
  kept.Set("Identity", g_variant_new_string("Keep Me"));
  service_->SetLeaveAlone({"Keep*", "7"});
  std::vector<std::string> list = listed();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{none.BusName(), wrong.BusName()}));
}

}  // namespace
}  // namespace hushmere::media
