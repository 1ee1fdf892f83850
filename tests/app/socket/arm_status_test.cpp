// arm, status and reload: the settings' defaults under a client's choices,
// through the real operations over an in-memory engine with a fixed clock.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/operations.h"
#include "app/socket/commands.h"
#include "settings/settings.h"
#include "support/fake_timer.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "wire/json.h"

namespace hushmere::testing {
namespace {

using namespace std::chrono_literals;

// An engine that can be told it waits for the end of a track.
class WaitingTimer : public FakeTimer {
 public:
  using FakeTimer::FakeTimer;
  // Status reads this to tell "armed" from "waiting" and to report trackEndUnix; it stays empty
  // until a test sets trackEnd.
  std::optional<base::TimePoint> TrackEnd() const override { return trackEnd; }
  std::optional<base::TimePoint> trackEnd;
};

// The message is pasted in unescaped, so callers pass text whose quotes are already escaped for
// JSON.
std::string invalid(const std::string& message) {
  return R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.InvalidArguments","message":")" + message + R"("}})";
}

class ArmStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These settings become the file choices {1min, 2min, 5min, 10s, 1, kLock} used below, and a
    // bare "arm" lasts 20 minutes, 1200 s.
    writeSettings("[hushmere]\ndefault_duration=20m\nfade=1m\nwarn=2m\nrearm=5m\nrewind=10s\nthen=lock\n");
    // The store keeps the path, so "reload" reads this same file again after writeSettings.
    store = std::make_shared<settings::Store>(path, settings::Load(path).value);
    Reset();
  }

  void writeSettings(const std::string& text) { std::ofstream(path) << text; }

  // Each call gives a new engine with no timer, so earlier commands cannot block the next arm. The
  // store is kept, so settings loaded by "reload" outlive a Reset.
  void Reset() {
    ops.reset();
    engine = std::make_shared<WaitingTimer>(FixedNow);
    ops = std::make_unique<app::Operations>(logs.Logger(), engine, std::make_shared<app::Outbox>(engine), FixedNow,
                                            app::kSocketWords, store);
  }

  // EncodeJsonLine ends the line with one character; pop_back drops it so answers compare as bare
  // JSON.
  std::string Answer(const std::string& line) {
    std::string json = wire::EncodeJsonLine(wire::ToJson(app::handleCommand(*ops, *logs.Logger(), line)));
    json.pop_back();
    return json;
  }

  // Unset while each test runs, so the expected fade, warn and rearm come from the file and the
  // command alone.
  ScopedEnv env_{{{"HUSHMERE_FADE_SECONDS", std::nullopt},
                  {"HUSHMERE_WARN_SECONDS", std::nullopt},
                  {"HUSHMERE_REARM_SECONDS", std::nullopt}}};
  TempDir dir;
  // dir is declared before path, so the directory exists when File is called.
  std::string path = dir.File("hushmere.conf");
  std::shared_ptr<settings::Store> store;
  LogCapture logs;
  std::shared_ptr<WaitingTimer> engine;
  std::unique_ptr<app::Operations> ops;
};

TEST_F(ArmStatusTest, ArmTakesTheClientsChoicesOverTheSettings) {
  struct Row {
    std::string line;
    std::string answer;
    // The armed timer when the answer is ok.
    int64_t fireIn = 0;
    bool trackEnd = false;
    int64_t maxWait = 0;
    dto::TimerChoices choices{};
  };
  // This mirrors SetUp's file, with tracks at 1.
  const dto::TimerChoices file{1min, 2min, 5min, 10s, 1, dto::AfterAction::kLock};
  // Copies the file choices and applies one change, so a row states only what it overrides.
  auto with = [&](auto change) {
    dto::TimerChoices c = file;
    change(c);
    return c;
  };
  const std::string ok = R"({"ok":true})";
  // The command word ignores case ("ARM"), keys do not ("FADE"). An explicit zero overrides the
  // file: "arm 0 fade=0 …" gives the all-zero choices. fade accepts 86400 (24h) but not 86401.
  // tracks accepts 1 to 1000. tracks alone sets track_end. max_wait takes plain seconds, so "1m"
  // is refused.
  const std::vector<Row> rows = {
      {"arm", ok, 1200, false, 0, file},
      {"ARM 600", ok, 600, false, 0, file},
      {"arm 0 fade=0 warn=0 rearm=0 rewind=0 then=none", ok, 0, false, 0, dto::TimerChoices{}},
      {"arm fade=86400", ok, 1200, false, 0, with([](auto& c) { c.fade = 24h; })},
      {"arm 60 tracks=3 max_wait=900", ok, 60, true, 900, with([](auto& c) { c.tracks = 3; })},
      {"arm 60 track_end=True", ok, 60, true, 0, file},
      {"arm 60 track_end=1 tracks=1000 then=suspend", ok, 60, true, 0,
       with([](auto& c) { c.tracks = 1000, c.then = dto::AfterAction::kSuspend; })},
      {"arm -5", R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.NegativeWaitTime"}})"},
      {"arm soon", invalid(R"(invalid value for seconds: \"soon\")")},
      {"arm 60 volume=3", invalid(R"(unknown key \"volume\")")},
      {"arm 60 70", invalid(R"(unknown key \"70\")")},
      {"arm 60 =3", invalid(R"(unknown key \"\")")},
      {"arm fade=1 fade=2", invalid(R"(repeated key \"fade\")")},
      {"arm fade=x", invalid(R"(invalid value for fade: \"x\")")},
      {"arm fade=86401", invalid(R"(invalid value for fade: \"86401\")")},
      {"arm warn=-1", invalid(R"(invalid value for warn: \"-1\")")},
      {"arm rearm=+5", invalid(R"(invalid value for rearm: \"+5\")")},
      {"arm rewind=", invalid(R"(invalid value for rewind: \"\")")},
      {"arm max_wait=1m", invalid(R"(invalid value for max_wait: \"1m\")")},
      {"arm tracks=0", invalid(R"(invalid value for tracks: \"0\")")},
      {"arm tracks=1001", invalid(R"(invalid value for tracks: \"1001\")")},
      {"arm track_end=yes", invalid(R"(invalid value for track_end: \"yes\")")},
      {"arm then=reboot", invalid(R"(invalid value for then: \"reboot\")")},
      {"arm 60 FADE=3", invalid(R"(unknown key \"FADE\")")},
      {"arm tracks=2 track_end=false", invalid("tracks needs track_end=true")},
  };
  // Fresh engine and empty log for every row, so one row's timer never turns the next into
  // TimerAlreadyExists.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Reset();
    logs.Clear();
    EXPECT_EQ(Answer(row.line), row.answer);
    std::shared_ptr<const dto::TimerConfig> armed = engine->GetTimer();
    // A refused line arms nothing and logs exactly one record.
    if (row.answer != ok) {
      EXPECT_EQ(armed, nullptr);
      ASSERT_EQ(logs.Records().size(), 1u);
      continue;
    }
    ASSERT_NE(armed, nullptr);
    EXPECT_EQ(armed->FireAt - FixedNow(), base::Seconds(row.fireIn));
    EXPECT_EQ(armed->WaitForTrackFinish, row.trackEnd);
    // An absent MaxWaitTime counts as 0 here.
    EXPECT_EQ(armed->MaxWaitTime.value_or(0s), base::Seconds(row.maxWait));
    EXPECT_EQ(armed->Choices, row.choices);
    // Logged as create is.
    ASSERT_EQ(logs.Records().size(), 1u);
    // rfind at position 0 is a prefix test: the log line must begin this way.
    EXPECT_EQ(logs.Records()[0].rfind("INFO Timer created from socket fire_at=", 0), 0u) << logs.Records()[0];
  }
}

TEST_F(ArmStatusTest, ArmWhileArmedIsRefusedAsCreateIs) {
  EXPECT_EQ(Answer("create 600"), R"({"ok":true})");
  EXPECT_EQ(Answer("arm 60 fade=5"), R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.TimerAlreadyExists"}})");
  // The refused arm leaves the first timer as it was, still 600 s.
  EXPECT_EQ(engine->GetTimer()->FireAt - FixedNow(), 600s);
}

TEST_F(ArmStatusTest, CreateTakesTheSettingsChoicesAndKeepsThemOverAReload) {
  EXPECT_EQ(Answer("create 600"), R"({"ok":true})");
  const dto::TimerChoices file{1min, 2min, 5min, 10s, 1, dto::AfterAction::kLock};
  EXPECT_EQ(engine->GetTimer()->Choices, file);

  writeSettings("[hushmere]\nfade=7s\n");
  EXPECT_EQ(Answer("reload"), R"({"ok":true})");
  // Choices are copied into the timer when it is armed, so a reload does not change a timer that
  // is already armed.
  EXPECT_EQ(engine->GetTimer()->Choices, file);  // resolved when it was armed

  EXPECT_EQ(Answer("cancel"), R"({"ok":true})");
  EXPECT_EQ(Answer("create 600"), R"({"ok":true})");
  // Keys missing from the new file fall to zero and kNone rather than to the old values. tracks
  // stays 1.
  EXPECT_EQ(engine->GetTimer()->Choices, (dto::TimerChoices{7s, 0s, 0s, 0s, 1, dto::AfterAction::kNone}));
}

TEST_F(ArmStatusTest, StatusShowsThePhaseAndTheChoices) {
  // createdAtUnix shows that FixedNow is 1700000000.
  const std::string timer =
      R"("fireAtUnix":1700000030,"createdAtUnix":1700000000,"waitForTrackFinish":false,"maxWaitSeconds":0,)"
      R"("tracks":1,"fade":60,"warn":120,"rearm":300,"rewind":10,"then":"lock")";
  EXPECT_EQ(Answer("status"), R"({"ok":true,"result":{"phase":"idle"}})");

  // Fading from fireAt - fade on.
  ASSERT_EQ(Answer("arm 30"), R"({"ok":true})");
  // fireAt 30 s ahead with a 60 s fade: the fade began 30 s ago, so the phase is fading.
  EXPECT_EQ(Answer("Status"), R"({"ok":true,"result":{"phase":"fading",)" + timer + "}}");
  Reset();
  ASSERT_EQ(Answer("arm 60"), R"({"ok":true})");
  // substr(23) drops `"fireAtUnix":1700000030` (13 + 10 characters), keeping the rest from its
  // comma.
  EXPECT_EQ(Answer("status"), R"({"ok":true,"result":{"phase":"fading",)" + std::string(R"("fireAtUnix":1700000060)") +
                                  timer.substr(23) + "}}");
  Reset();
  ASSERT_EQ(Answer("arm 61"), R"({"ok":true})");
  // At 61 s the fade starts 1 s from now, so the timer is still armed. At 60 s it starts now and
  // counts as fading.
  EXPECT_EQ(Answer("status"), R"({"ok":true,"result":{"phase":"armed",)" + std::string(R"("fireAtUnix":1700000061)") +
                                  timer.substr(23) + "}}");
  // Without a fade there is no fading.
  Reset();
  ASSERT_EQ(Answer("arm 30 fade=0"), R"({"ok":true})");
  EXPECT_NE(Answer("status").find(R"({"phase":"armed",)"), std::string::npos);
  // A timer that waits for the track end fades before the track's end, not
  // before its due instant.
  Reset();
  // Due now with a 60 s fade, yet armed: with no known track end nothing fades.
  ASSERT_EQ(Answer("arm 0 tracks=2 max_wait=90"), R"({"ok":true})");
  const std::string waitTimer =
      R"("fireAtUnix":1700000000,"createdAtUnix":1700000000,"waitForTrackFinish":true,"maxWaitSeconds":90,)"
      R"("tracks":2,"fade":60,"warn":120,"rearm":300,"rewind":10,"then":"lock")";
  EXPECT_EQ(Answer("status"), R"({"ok":true,"result":{"phase":"armed",)" + waitTimer + "}}");
  // Expired and waiting for the track end, which it gives.
  engine->trackEnd = FixedNow() + 161500ms;
  EXPECT_EQ(Answer("status"),
            R"({"ok":true,"result":{"phase":"waiting",)" + waitTimer + R"(,"trackEndUnix":1700000161.5}})");
}

TEST_F(ArmStatusTest, ReloadKeepsTheOldSettingsOnABadFile) {
  writeSettings("[hushmere]\nfade=1m\n\nwarn=later\n");
  logs.Clear();
  EXPECT_EQ(Answer("reload"), R"({"ok":false,"error":{"name":"quorvel.Dozewick.Error.InvalidSettings","message":")" +
                                  path + R"(:4: key warn: invalid duration \"later\""}})");
  std::vector<std::string> records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0],
            "WARN Failed to reload settings error=\"" + path + ":4: key warn: invalid duration \\\"later\\\"\"");
  // The old settings stay.
  EXPECT_EQ(Answer("arm"), R"({"ok":true})");
  // 20min and a 2min warn come from the settings kept from SetUp.
  EXPECT_EQ(engine->GetTimer()->FireAt - FixedNow(), 20min);
  EXPECT_EQ(engine->GetTimer()->Choices.warn, 2min);

  writeSettings("[hushmere]\ndefault_duration=1h\n");
  logs.Clear();
  EXPECT_EQ(Answer("reload"), R"({"ok":true})");
  EXPECT_EQ(logs.Records(), std::vector<std::string>{"INFO Settings reloaded"});
  // Reset rebuilds only the engine and the operations, so the reloaded 1h default is what arm
  // uses.
  Reset();
  EXPECT_EQ(Answer("arm"), R"({"ok":true})");
  EXPECT_EQ(engine->GetTimer()->FireAt - FixedNow(), 1h);
  // The new file sets only default_duration, so every choice is zero.
  EXPECT_EQ(engine->GetTimer()->Choices, dto::TimerChoices{});
}

}  // namespace
}  // namespace hushmere::testing
