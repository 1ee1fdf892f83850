// The command line: what each argument vector asks for, and the usage errors.
#include "ctl/cli.h"

#include <gtest/gtest.h>

namespace hushmere::ctl {
namespace {

using Args = std::vector<std::string>;

// Each row spells out the whole expected invocation for one argument vector. A bare DURATION
// counts minutes (set 30 gives 1800 s, extend 15 gives 900), 5:00 gives 300 s, and options may
// come before or after the command. --socket keeps its value as given, even with a leading @, and
// selects kSocket; with neither --socket nor --dbus the transport stays kAuto.
TEST(ParseArgs, Accepted) {
  const struct {
    Args args;
    Command command;
    Transport transport;
    Format format;
    // Signed result in seconds: shorten turns its positive DURATION into a negative one (shorten
    // 10m gives -600), while extend keeps the sign it is given, with + allowed.
    int64_t seconds;
    bool trackEnd;
    // 0 when --max-wait is not given; "5m" gives 300, and the = form "90s" gives 90.
    int64_t maxWait;
    std::string socketPath;
  } cases[] = {
      {{"set", "30"}, Command::kSet, Transport::kAuto, Format::kText, 1800, false, 0, ""},
      {{"set", "1h30m", "--track-end"}, Command::kSet, Transport::kAuto, Format::kText, 5400, true, 0, ""},
      {{"set", "--track-end", "--max-wait", "5m", "10"}, Command::kSet, Transport::kAuto, Format::kText, 600, true,
       300, ""},
      {{"set", "10", "--track-end", "--max-wait=90s"}, Command::kSet, Transport::kAuto, Format::kText, 600, true, 90,
       ""},
      {{"--socket", "/run/x.sock", "status"}, Command::kStatus, Transport::kSocket, Format::kText, 0, false, 0,
       "/run/x.sock"},
      {{"status", "--socket=@abstract", "--json"}, Command::kStatus, Transport::kSocket, Format::kJson, 0, false, 0,
       "@abstract"},
      {{"--dbus", "status", "--short"}, Command::kStatus, Transport::kDBus, Format::kShort, 0, false, 0, ""},
      {{"cancel"}, Command::kCancel, Transport::kAuto, Format::kText, 0, false, 0, ""},
      {{"extend", "15"}, Command::kExtend, Transport::kAuto, Format::kText, 900, false, 0, ""},
      {{"watch", "--json", "--dbus"}, Command::kWatch, Transport::kDBus, Format::kJson, 0, false, 0, ""},
      {{"status", "--waybar"}, Command::kStatus, Transport::kAuto, Format::kWaybar, 0, false, 0, ""},
      {{"set", "90min"}, Command::kSet, Transport::kAuto, Format::kText, 5400, false, 0, ""},
      // extend moves either way; shorten only earlier.
      {{"extend", "-10m"}, Command::kExtend, Transport::kAuto, Format::kText, -600, false, 0, ""},
      {{"extend", "+10"}, Command::kExtend, Transport::kAuto, Format::kText, 600, false, 0, ""},
      {{"shorten", "10m"}, Command::kShorten, Transport::kAuto, Format::kText, -600, false, 0, ""},
      // "--" ends the options.
      {{"set", "--", "5:00"}, Command::kSet, Transport::kAuto, Format::kText, 300, false, 0, ""},
  };
  for (const auto& c : cases) {
    // The argument vector itself is printed with any failure in this row.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The invocation and the error come back together; the fields below are read only after the
    // ASSERT has made sure err is false.
    auto [inv, err] = ParseArgs(c.args);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(inv.command, c.command);
    EXPECT_EQ(inv.transport, c.transport);
    EXPECT_EQ(inv.format, c.format);
    EXPECT_EQ(inv.seconds, c.seconds);
    EXPECT_EQ(inv.trackEnd, c.trackEnd);
    EXPECT_EQ(inv.maxWaitSeconds, c.maxWait);
    EXPECT_EQ(inv.socketPath, c.socketPath);
    // help is checked false on every accepted row, so none of these vectors is taken for a help
    // request.
    EXPECT_FALSE(inv.help);
  }
}

// --at is kept as text, so seconds stays 0 here; --track-end and --replace are accepted alongside
// it.
TEST(ParseArgs, SetFollowAndReplaceOptions) {
  auto [at, err] = ParseArgs({"set", "--at", "23:30", "--track-end", "--replace"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(at.at, "23:30");  // resolved when run, against the clock of that moment
  EXPECT_EQ(at.seconds, 0);
  EXPECT_TRUE(at.replace);
  EXPECT_TRUE(at.trackEnd);
  // --at=VALUE gives the same result as --at VALUE, with the value kept exactly as typed (0:15,
  // not 00:15).
  auto [atEq, errEq] = ParseArgs({"set", "--at=0:15"});
  ASSERT_FALSE(errEq) << errEq.Message();
  EXPECT_EQ(atEq.at, "0:15");

  // --follow or -F goes with every status format, and --wait is accepted before or after --follow
  // as long as both are there.
  const struct {
    Args args;
    Format format;
    bool follow;
    bool wait;
  } follows[] = {
      {{"status", "--follow"}, Format::kText, true, false},
      // -F as in playerctl, where -f is --format.
      {{"status", "-F", "--short"}, Format::kShort, true, false},
      {{"--dbus", "status", "--waybar", "--follow", "--wait"}, Format::kWaybar, true, true},
      {{"status", "--wait", "--json", "--follow"}, Format::kJson, true, true},
  };
  for (const auto& c : follows) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [inv, e] = ParseArgs(c.args);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(inv.command, Command::kStatus);
    EXPECT_EQ(inv.format, c.format);
    EXPECT_EQ(inv.follow, c.follow);
    EXPECT_EQ(inv.wait, c.wait);
  }
}

// A help request makes ParseArgs succeed even where the rest of the vector is wrong (set -5 alone
// is a usage error below); command says whose help to show, kNone for the general text.
TEST(ParseArgs, HelpAndVersionWinOverEverythingElse) {
  const struct {
    Args args;
    Command helpFor;
  } helps[] = {
      {{"--help"}, Command::kNone},
      {{"-h"}, Command::kNone},
      {{"help"}, Command::kNone},
      {{"help", "extend"}, Command::kExtend},
      {{"set", "--help"}, Command::kSet},
      {{"set", "-5", "--help"}, Command::kSet},  // a bad argument does not hide the help
      {{"watch", "-h", "--short"}, Command::kWatch},
  };
  for (const auto& c : helps) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [inv, err] = ParseArgs(c.args);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(inv.help);
    EXPECT_EQ(inv.command, c.helpFor);
  }
  // --version is accepted after a command too, and sets version instead of leaving a plain status.
  auto [inv, err] = ParseArgs({"status", "--version"});
  ASSERT_FALSE(err);
  EXPECT_TRUE(inv.version);
}

// Messages are matched as substrings, so each row fixes only the part of the text that explains
// the refusal. The rows keep near cases apart: --at with nothing after it against --at= with an
// empty value, set -5 (greater than zero) against extend -0 (not zero), and --max-wait without
// --track-end against --max-wait 0.
TEST(ParseArgs, UsageErrors) {
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"--json"}, "no command given"},
      {{"sett", "30"}, "unknown command 'sett'"},
      {{"help", "frob"}, "unknown command 'frob'"},
      {{"status", "--verbose"}, "unknown option '--verbose'"},
      {{"status", "-f"}, "unknown option '-f'"},
      {{"extend"}, "extend needs a DURATION"},
      {{"set", "10", "20"}, "set takes one DURATION, got '20' as well"},
      {{"set", "-5"}, "must be greater than zero"},
      {{"set", "0"}, "must be greater than zero"},
      {{"extend", "soon"}, "invalid duration \"soon\""},
      {{"status", "now"}, "status takes no arguments, got 'now'"},
      {{"cancel", "--json"}, "--json applies to status and watch, not to cancel"},
      {{"watch", "--short"}, "--short applies to status, not to watch"},
      {{"status", "--json", "--short"}, "--json and --short exclude each other"},
      {{"status", "--json", "--waybar"}, "--json and --waybar exclude each other"},
      {{"status", "--waybar", "--short"}, "--short and --waybar exclude each other"},
      {{"watch", "--waybar"}, "--waybar applies to status, not to watch"},
      {{"watch", "--follow"}, "--follow applies to status, not to watch"},
      {{"status", "--wait"}, "--wait keeps --follow waiting for the daemon; give both"},
      {{"set", "--at", "23:30", "30"}, "set takes a DURATION or --at TIME, not both"},
      {{"set", "--at"}, "--at needs a value"},
      {{"set", "--at="}, "--at needs a time"},
      {{"extend", "--at", "23:30"}, "--at applies to set, not to extend"},
      {{"extend", "5", "--replace"}, "--replace applies to set, not to extend"},
      {{"set", "-10m"}, "must be greater than zero"},
      {{"shorten", "-10m"}, "must be greater than zero"},
      {{"shorten"}, "shorten needs a DURATION"},
      {{"extend", "-0"}, "must not be zero"},
      {{"status", "--socket", "/x", "--dbus"}, "--socket and --dbus exclude each other"},
      {{"status", "--socket"}, "--socket needs a value"},
      {{"status", "--track-end"}, "--track-end applies to set, not to status"},
      {{"extend", "5", "--max-wait", "1m"}, "--max-wait applies to set, not to extend"},
      {{"set", "5", "--max-wait", "1m"}, "--max-wait bounds the wait of --track-end"},
      {{"set", "5", "--track-end", "--max-wait", "0"}, "--max-wait: invalid duration \"0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [inv, err] = ParseArgs(c.args);
    // ASSERT stops the test if a vector is accepted, since there would be no message to search.
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
  }
}

// set's choices for the timer, and what makes set use the socket's arm.
TEST(ParseArgs, SetChoices) {
  using Opt = std::optional<int64_t>;
  const struct {
    Args args;
    bool usesArm;
    // True only when set has neither a DURATION nor --at, so the length is left to the daemon;
    // --at 23:30 with --then leaves it false.
    bool defaultDuration;
    // An empty optional means the option was not given, while 0 is a real value set by --no-fade,
    // --no-warn or --rewind 0. --rearm 1:30 gives 90, and --warn 24h (86400) is accepted where
    // 24h1s is refused.
    Opt fade, warn, rearm, rewind, tracks;
    // Empty when --then is absent; --then=none keeps the word none, so the two stay apart.
    std::string then;
  } cases[] = {
      {{"set", "30"}, false, false, {}, {}, {}, {}, {}, ""},
      {{"set", "--replace", "--track-end"}, true, true, {}, {}, {}, {}, {}, ""},
      {{"set"}, true, true, {}, {}, {}, {}, {}, ""},
      // A bare number is seconds here, as in the settings file.
      {{"set", "30", "--fade", "60", "--no-warn", "--tracks", "2", "--then", "suspend", "--rewind", "30"},
       true, false, 60, 0, {}, 30, 2, "suspend"},
      {{"set", "5", "--warn=2m", "--rearm", "1:30", "--no-fade", "--rewind", "0"}, true, false, 0, 120, 90, 0, {}, ""},
      {{"set", "5", "--fade", "1h", "--warn", "24h", "--tracks", "1000", "--then=none"},
       true, false, 3600, 86400, {}, {}, 1000, "none"},
      {{"--at", "23:30", "set", "--then", "poweroff"}, true, false, {}, {}, {}, {}, {}, "poweroff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [inv, err] = ParseArgs(c.args);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(UsesArm(inv), c.usesArm);
    EXPECT_EQ(inv.defaultDuration, c.defaultDuration);
    EXPECT_EQ(inv.fade, c.fade);
    EXPECT_EQ(inv.warn, c.warn);
    EXPECT_EQ(inv.rearm, c.rearm);
    EXPECT_EQ(inv.rewind, c.rewind);
    EXPECT_EQ(inv.tracks, c.tracks);
    EXPECT_EQ(inv.then, c.then);
  }
  // --idle-text is taken with --waybar and its text is kept byte for byte, non-ASCII included; -F
  // may come after it.
  auto [status, err] = ParseArgs({"status", "--waybar", "--idle-text", "⏾", "-F"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(status.idleText, "⏾");
  // reload parses to kReload with --socket given before it.
  auto [reload, reloadErr] = ParseArgs({"--socket", "/s", "reload"});
  ASSERT_FALSE(reloadErr) << reloadErr.Message();
  EXPECT_EQ(reload.command, Command::kReload);
}

// Matched as substrings again; these rows check each timer choice's value, a choice given twice, a
// choice paired with its --no- form, choices given to the wrong command, and the choices that
// --dbus cannot carry.
TEST(ParseArgs, SetChoiceErrors) {
  // --tracks takes 1 to 1000, and a count too large for int64 is reported as an invalid count like
  // any other; --then names are matched case-sensitively, so Suspend is refused.
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {{"set", "5", "--fade", "x"}, "--fade: invalid duration \"x\": it is not a duration; use a number of seconds"},
      {{"set", "5", "--fade", "-5"}, "--fade: invalid duration \"-5\": it must not be negative"},
      {{"set", "5", "--warn", "24h1s"}, "--warn: invalid duration \"24h1s\": it is longer than 24 h"},
      {{"set", "5", "--rearm", ""}, "--rearm: invalid duration \"\": it is empty"},
      {{"set", "5", "--rewind"}, "--rewind needs a value"},
      {{"set", "5", "--fade", "1", "--fade", "2"}, "--fade given twice"},
      {{"set", "5", "--fade", "60", "--no-fade"}, "--fade and --no-fade exclude each other"},
      {{"set", "5", "--no-warn", "--warn", "1m"}, "--warn and --no-warn exclude each other"},
      {{"set", "5", "--tracks", "0"}, "--tracks: invalid count \"0\": give a whole number from 1 to 1000"},
      {{"set", "5", "--tracks", "1001"}, "--tracks: invalid count \"1001\""},
      {{"set", "5", "--tracks", "2x"}, "--tracks: invalid count \"2x\""},
      {{"set", "5", "--tracks", "99999999999999999999"}, "--tracks: invalid count"},
      {{"set", "5", "--then", "reboot"},
       "--then: unknown action \"reboot\": give none, suspend, hibernate, poweroff or lock"},
      {{"set", "5", "--then", "Suspend"}, "--then: unknown action \"Suspend\""},
      {{"set", "5", "--tracks", "2", "--max-wait", "25h"}, "--max-wait: at most 24 h with the options given"},
      {{"extend", "5", "--fade", "60"}, "--fade applies to set, not to extend"},
      {{"status", "--no-warn"}, "--no-warn applies to set, not to status"},
      {{"cancel", "--then", "lock"}, "--then applies to set, not to cancel"},
      {{"status", "--idle-text", "x"}, "--idle-text applies to status --waybar and --short, not to status"},
      {{"status", "--json", "--idle-text", "x"}, "--idle-text applies to status --waybar and --short"},
      {{"set", "--idle-text", "x"}, "--idle-text applies to status --waybar and --short, not to set"},
      {{"reload", "now"}, "reload takes no arguments, got 'now'"},
      // D-Bus has CreateTimer alone: said before anything is sent.
      {{"--dbus", "set"},
       "set without a DURATION (the daemon's default length) needs the daemon's control socket; D-Bus has no such "
       "option (leave out --dbus)"},
      {{"set", "30", "--fade", "60", "--dbus"}, "set --fade needs the daemon's control socket"},
      {{"--dbus", "set", "30", "--no-warn"}, "set --no-warn needs the daemon's control socket"},
      {{"--dbus", "set", "30", "--tracks", "2"}, "set --tracks needs the daemon's control socket"},
      {{"--dbus", "set", "--at", "23:00", "--then", "lock"}, "set --then needs the daemon's control socket"},
      {{"--dbus", "reload"}, "reload needs the daemon's control socket; D-Bus has no such method (leave out --dbus)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [inv, err] = ParseArgs(c.args);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
  }
}

// Each command's help must start with its own usage line and contain one text that belongs to it;
// the socket path handed to HelpText must show up in the general help.
TEST(HelpText, EachCommandHasItsOwn) {
  const struct {
    Command command;
    const char* usage;
    const char* mentions;
  } cases[] = {
      {Command::kNone, "Usage: hushmerectl [--socket PATH | --dbus] COMMAND", "/the/default.sock"},
      {Command::kSet, "Usage: hushmerectl set [DURATION | --at TIME]", "--then ACTION"},
      {Command::kStatus, "Usage: hushmerectl status [--json | (--short | --waybar) [--idle-text TEXT]]",
       "\n  -F, --follow\n"},
      {Command::kShorten, "Usage: hushmerectl shorten DURATION", "cancel\nthe timer instead"},
      {Command::kCancel, "Usage: hushmerectl cancel", "without pausing"},
      // Watchers see the move as two events; the help says so.
      {Command::kExtend, "Usage: hushmerectl extend [-]DURATION", "\"timer removed\" followed by \"timer set\""},
      {Command::kWatch, "Usage: hushmerectl watch [--json]", "Ctrl-C"},
      {Command::kReload, "Usage: hushmerectl reload", "settings file"},
  };
  for (const auto& c : cases) {
    // The command's name labels the row, so a failure says whose help was wrong.
    SCOPED_TRACE(CommandName(c.command));
    std::string text = HelpText(c.command, "/the/default.sock");
    // rfind at 0 matches only a prefix, so the usage line must be the very first text.
    EXPECT_EQ(text.rfind(c.usage, 0), 0u) << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace hushmere::ctl
