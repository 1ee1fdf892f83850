/*
 * Tests for Load reading a settings file: a [hushmere] section of key=value lines and comments,
 * where every key has a fixed syntax and range. Each error is reported as "path:line: text", with
 * the line counted from one and blank and comment lines included. The HUSHMERE_*_SECONDS variables
 * override the file's fade, warn and rearm, even when no file exists. Store keeps the last good
 * Settings across a failed Reload. DefaultPath builds the file's place under XDG_CONFIG_HOME,
 * falling back to HOME/.config.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace hushmere::settings {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The wind-down variables unset, so that a case sees the file alone.
class SettingsTest : public ::testing::Test {
 protected:
  // Every call overwrites the same file and returns the same path, so the latest text wins; the
  // reload test relies on this.
  std::string write(const std::string& text) {
    std::string path = dir_.File("hushmere.conf");
    std::ofstream(path) << text;
    return path;
  }

  TempDir dir_;
  // nullopt unsets each variable, so a value in the environment the tests run in cannot override
  // the file.
  ScopedEnv env_{{{"HUSHMERE_FADE_SECONDS", std::nullopt},
                  {"HUSHMERE_WARN_SECONDS", std::nullopt},
                  {"HUSHMERE_REARM_SECONDS", std::nullopt}}};
};

TEST_F(SettingsTest, AMissingOrEmptyFileGivesTheDefaults) {
  // A missing file, an empty file, and a file holding only a comment, a blank line and the header
  // all give the defaults; absence is not an error.
  for (const std::string& path : {dir_.File("absent.conf"), write(""), write("# nothing\n\n[hushmere]\n")}) {
    auto [settings, err] = Load(path);
    ASSERT_FALSE(err) << err.Message();
    // Comparing the whole struct catches any field that a file with no keys changed.
    EXPECT_EQ(settings, Settings{}) << path;
    EXPECT_EQ(settings.defaultDuration, 30min);
    EXPECT_EQ(settings.autoArmDuration, 45min);
    EXPECT_EQ(settings.choices, dto::TimerChoices{});
  }
}

TEST_F(SettingsTest, ReadsEveryKey) {
  // Several forms are shown here: "1h30m" mixes units, a bare "90" counts seconds, spaces around
  // "=" are allowed, and leave_alone splits on ";", trimming spaces and dropping empty items.
  auto [s, err] =
      Load(write("# mine\n[hushmere]\n"
                 "default_duration = 1h30m\n"
                 "fade=90\n"
                 "warn=90s\n"
                 "rearm=45m\n"
                 "rewind=1m30s\n"
                 "leave_alone = org.mpris.MediaPlayer2.kdeconnect* ; Firefox;;\n"
                 "auto_arm=22:30-06:00\n"
                 "auto_arm_duration=2h\n"
                 "then=suspend\n"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s.defaultDuration, 90min);
  EXPECT_EQ(s.choices.fade, 90s);
  EXPECT_EQ(s.choices.warn, 90s);
  EXPECT_EQ(s.choices.rearm, 45min);
  EXPECT_EQ(s.choices.rewind, 90s);
  // No key sets tracks; it keeps its default of 1.
  EXPECT_EQ(s.choices.tracks, 1);
  EXPECT_EQ(s.choices.then, dto::AfterAction::kSuspend);
  EXPECT_EQ(s.leaveAlone, (std::vector<std::string>{"org.mpris.MediaPlayer2.kdeconnect*", "Firefox"}));
  // Minutes since midnight: 22:30 is 22*60+30 = 1350 and 06:00 is 360, so a window may run past
  // midnight.
  EXPECT_EQ(s.autoArm, (NightWindow{22 * 60 + 30, 6 * 60}));
  EXPECT_EQ(s.autoArmDuration, 2h);
}

TEST_F(SettingsTest, EachKeyGoodAndBad) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted; else the text after "<path>:3: "
  };
  // fade accepts 0 to 86400 seconds, while default_duration and auto_arm_duration need at least 1.
  // A number with too many digits is reported as invalid rather than out of range. "then" is
  // case-sensitive, and auto_arm accepts a one-digit hour.
  const Case cases[] = {
      {"fade=0", ""},
      {"fade=86400", ""},
      {"fade=24h", ""},
      {"fade=86401", "key fade: duration \"86401\" out of range: want 0 to 86400 seconds"},
      {"fade=x", "key fade: invalid duration \"x\""},
      {"fade=-5", "key fade: invalid duration \"-5\""},
      {"fade=", "key fade: invalid duration \"\""},
      {"warn=1h30", "key warn: invalid duration \"1h30\""},
      {"warn=30m1h", "key warn: invalid duration \"30m1h\""},
      {"warn=5 m", "key warn: invalid duration \"5 m\""},
      {"rearm=1d", "key rearm: invalid duration \"1d\""},
      {"rearm=2h1s", ""},
      {"rewind=99999999999", "key rewind: invalid duration \"99999999999\""},
      {"rewind=30s", ""},
      {"default_duration=0", "key default_duration: duration \"0\" out of range: want 1 to 86400 seconds"},
      {"default_duration=1s", ""},
      {"default_duration=24h1s", "key default_duration: duration \"24h1s\" out of range: want 1 to 86400 seconds"},
      {"auto_arm_duration=0m", "key auto_arm_duration: duration \"0m\" out of range: want 1 to 86400 seconds"},
      {"auto_arm_duration=45m", ""},
      {"then=lock", ""},
      {"then=poweroff", ""},
      {"then=reboot", "key then: invalid action \"reboot\": want none, suspend, hibernate, poweroff or lock"},
      {"then=Suspend", "key then: invalid action \"Suspend\": want none, suspend, hibernate, poweroff or lock"},
      {"auto_arm=00:00-7:05", ""},
      {"auto_arm=24:00-06:00", "key auto_arm: invalid time window \"24:00-06:00\": want HH:MM-HH:MM"},
      {"auto_arm=22:60-06:00", "key auto_arm: invalid time window \"22:60-06:00\": want HH:MM-HH:MM"},
      {"auto_arm=22:30", "key auto_arm: invalid time window \"22:30\": want HH:MM-HH:MM"},
      {"auto_arm=22:30-22:30", "key auto_arm: invalid time window \"22:30-22:30\": start and end are the same"},
      {"leave_alone=", ""},
      {"volume=3", "unknown key \"volume\" in [hushmere]"},
      {"fade[de]=3", "unknown key \"fade[de]\" in [hushmere]"},
      {"just words", "not a key=value line, a [section] or a comment: \"just words\""},
      {"[other", "invalid section header \"[other\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = write("# settings\n[hushmere]\n" + c.line + "\n# end\n");
    auto [settings, err] = Load(path);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      // The error begins with the file's path and the line number, then the text the case expects.
      EXPECT_EQ(err.Message(), path + ":3: " + c.error);
    }
  }
}

TEST_F(SettingsTest, ErrorsNameTheLineOfTheKeyOrSection) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Blank lines and indented comments count toward the line number (7). A repeated key is checked
  // on its last setting. An unknown section is reported at its header, and a key before any
  // section at its own line.
  const Case cases[] = {
      {"\n\n[hushmere]\nfade=1\n\n  # note\nwarn = soon\n", "7: key warn: invalid duration \"soon\""},
      // The last of two settings of a key is the one that counts.
      {"[hushmere]\nfade=1\nwarn=2\nfade=oops\n", "4: key fade: invalid duration \"oops\""},
      {"[hushmere]\nfade=1\n\n[extra]\nfade=2\n", "4: unknown section [extra]"},
      {"fade=1\n[hushmere]\n", "1: key fade comes before the [hushmere] section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = write(c.text);
    auto [settings, err] = Load(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), path + ":" + c.error);
  }
}

TEST_F(SettingsTest, TheWindDownVariablesWinOverTheFile) {
  const std::string path = write("[hushmere]\nfade=10m\nwarn=5m\nrearm=1h\nrewind=20\n");
  {
    // The variables beat the file's fade (10m becomes 30s), and "0" is a valid value that sets
    // rearm to zero.
    ScopedEnv env({{"HUSHMERE_FADE_SECONDS", "30"}, {"HUSHMERE_REARM_SECONDS", "0"}});
    auto [s, err] = Load(path);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(s.choices.fade, 30s);
    EXPECT_EQ(s.choices.warn, 5min);  // not set: the file's
    EXPECT_EQ(s.choices.rearm, 0s);
    EXPECT_EQ(s.choices.rewind, 20s);
  }
  {
    // Without a file too, with the wind-down reader's own error text.
    ScopedEnv env("HUSHMERE_WARN_SECONDS", "60");
    // The variable applies even though no file exists.
    auto [s, err] = Load(dir_.File("absent.conf"));
    ASSERT_FALSE(err);
    EXPECT_EQ(s.choices.warn, 60s);
  }
  {
    ScopedEnv env("HUSHMERE_WARN_SECONDS", "1m");
    auto [s, err] = Load(path);
    ASSERT_TRUE(err);
    // A bad variable is reported with no path or line, and Load fails even though the file is
    // valid.
    EXPECT_EQ(err.Message(),
              "invalid value \"1m\" of HUSHMERE_WARN_SECONDS: want a whole number of seconds from 0 to 86400");
  }
}

TEST_F(SettingsTest, AFileThatCannotBeReadOrIsNotRegularIsAnError) {
  // A FIFO would hold start-up forever if it were opened for a blocking read.
  const std::string fifo = dir_.File("fifo.conf");
  // Load must check the file type before opening the file, so a FIFO is refused instead of
  // blocking.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [s1, fifoErr] = Load(fifo);
  ASSERT_TRUE(fifoErr);
  EXPECT_EQ(fifoErr.Message(), fifo + ": not a regular file");

  auto [s2, dirErr] = Load(dir_.Path());
  ASSERT_TRUE(dirErr);
  EXPECT_EQ(dirErr.Message(), dir_.Path() + ": not a regular file");

  // The permission case runs only without root, since a file with mode 0 cannot be opened only by
  // other users.
  if (::geteuid() != 0) {  // root reads anything
    const std::string path = write("[hushmere]\n");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    auto [s3, permErr] = Load(path);
    ASSERT_TRUE(permErr);
    // After the path, the message gives the failed step and the system's error text.
    EXPECT_EQ(permErr.Message(), path + ": cannot open: Permission denied");
  }
}

TEST_F(SettingsTest, ReloadKeepsTheOldSettingsOnABadFile) {
  const std::string path = write("[hushmere]\nfade=1m\n");
  // The store starts from the settings just loaded; any error from that Load is not checked here.
  Store store(path, Load(path).value);
  EXPECT_EQ(store.Current().choices.fade, 1min);

  write("[hushmere]\nfade=2m\n");
  // An empty error means the new file was taken and Current now shows it.
  EXPECT_FALSE(store.Reload());
  EXPECT_EQ(store.Current().choices.fade, 2min);

  write("[hushmere]\nfade=2m\nwarn=bad\n");
  base::Error err = store.Reload();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), path + ":3: key warn: invalid duration \"bad\"");
  // A failed reload keeps the previous Settings whole: warn stays at its default of 0s, so no key
  // from the bad file is applied.
  EXPECT_EQ(store.Current().choices.fade, 2min);
  EXPECT_EQ(store.Current().choices.warn, 0s);
}

TEST(SettingsPathTest, UnderTheConfigHome) {
  {
    ScopedEnv env({{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}});
    // A set XDG_CONFIG_HOME is used as the base directly.
    EXPECT_EQ(DefaultPath(), "/x/conf/veltmoor/hushmere/hushmere.conf");
  }
  {
    // An empty XDG_CONFIG_HOME counts as unset, so HOME/.config is used.
    ScopedEnv env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}});
    EXPECT_EQ(DefaultPath(), "/home/u/.config/veltmoor/hushmere/hushmere.conf");
  }
}

}  // namespace
}  // namespace hushmere::settings
