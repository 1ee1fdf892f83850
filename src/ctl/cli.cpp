/*
 * Parses hushmerectl's arguments into an Invocation and supplies the help texts. ParseArgs works
 * in passes. The first loop sorts each argument into an option, whose value it records, or a
 * positional word. Next the first positional word picks the command, help and version end parsing
 * early, and each option is checked against the commands it applies to and the options it excludes
 * or needs. Only then are durations, choice seconds, the track count and the after-action parsed,
 * and the transport is checked last against what D-Bus can carry. Every refusal is a usage error
 * carrying a default Invocation.
 */
#include "ctl/cli.h"

#include <optional>

#include "ctl/duration.h"
#include "dto/player_state.h"

namespace hushmere::ctl {
namespace {

// Maps each command to the word typed for it; kNone has no entry, so lookups for it find nothing.
struct CommandInfo {
  Command command;
  const char* name;
};
constexpr CommandInfo kCommands[] = {
    {Command::kSet, "set"},       {Command::kStatus, "status"},   {Command::kCancel, "cancel"},
    {Command::kExtend, "extend"}, {Command::kShorten, "shorten"}, {Command::kWatch, "watch"},
    {Command::kReload, "reload"}, {Command::kHelp, "help"},
};

// The Invocation returned with the error is default-constructed, so callers must check the error
// before reading any field.
base::Result<Invocation> usage(std::string message) { return {{}, base::Error::New(std::move(message))}; }

bool isOptionLike(const std::string& a) {
  // "-5" reads as a (negative, so refused) duration, not as an option.
  return a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
}

// "--name=value" or "--name value": the value, advancing i past it.
bool takeValue(const std::vector<std::string>& args, size_t* i, const std::string& name, std::string* value,
               std::string* error) {
  // Called only after is() matched, so a is either the bare name or name=value. "--socket=/run/x"
  // yields /run/x without moving i, and "--at=" yields an empty value that ParseArgs reports
  // later.
  const std::string& a = args[*i];
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    *value = a.substr(name.size() + 1);
    return true;
  }
  // A bare option as the last argument has no value to take. Otherwise the next argument is taken
  // whatever it looks like, even "--json".
  if (*i + 1 >= args.size()) {
    *error = name + " needs a value";
    return false;
  }
  *value = args[++*i];
  return true;
}

// Matches the exact option or the option followed by '=': is("--fade=30", "--fade") holds, while
// "--fader" and "--fade30" do not.
bool is(const std::string& a, const std::string& name) {
  return a == name || (a.size() > name.size() && a.compare(0, name.size() + 1, name + "=") == 0);
}

// The options that only the socket's "arm" carries, as (option, value) for
// the messages; value empty for a flag.
struct ChoiceText {
  const char* option;
  std::string value;
  // Set on the first occurrence, so a second one is refused instead of replacing the first value.
  bool given = false;
};

}  // namespace

// True only for set, and only when it has no DURATION or carries any choice or a then-action;
// these travel only in the socket's arm request.
bool UsesArm(const Invocation& inv) {
  return inv.command == Command::kSet &&
         (inv.defaultDuration || inv.fade || inv.warn || inv.rearm || inv.rewind || inv.tracks || !inv.then.empty());
}

// Returns an empty string for kNone, which the table does not list.
const char* CommandName(Command command) {
  for (const auto& c : kCommands) {
    if (c.command == command) return c.name;
  }
  return "";
}

// Scans every argument, option values included, and returns the first command word found. help is
// skipped, so for "help status" the answer is kStatus.
Command CommandNamedIn(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    for (const auto& c : kCommands) {
      if (a == c.name && c.command != Command::kHelp) return c.command;
    }
  }
  return Command::kNone;
}

base::Result<Invocation> ParseArgs(const std::vector<std::string>& args) {
  Invocation inv;
  std::vector<std::string> positional;
  bool json = false, shortForm = false, waybar = false, socket = false, dbus = false, maxWaitGiven = false,
       atGiven = false;
  std::string maxWait;
  bool optionsEnded = false, noFade = false, noWarn = false, idleTextGiven = false;
  ChoiceText fade{"--fade", ""}, warn{"--warn", ""}, rearm{"--rearm", ""}, rewind{"--rewind", ""},
      tracks{"--tracks", ""}, then{"--then", ""};
  // Options may come before or after the command word. Each argument is either handled here at
  // once as an option or kept, in order, in positional.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--" every argument is positional, even one that starts with a dash.
    if (optionsEnded || !isOptionLike(a)) {
      positional.push_back(a);
      continue;
    }
    std::string error;
    if (a == "--") {
      optionsEnded = true;
    } else if (a == "-h" || a == "--help") {
      inv.help = true;
    } else if (a == "-V" || a == "--version") {
      inv.version = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--short") {
      shortForm = true;
    } else if (a == "--waybar") {
      waybar = true;
    } else if (a == "--follow" || a == "-F") {
      inv.follow = true;
    } else if (a == "--wait") {
      inv.wait = true;
    } else if (a == "--dbus") {
      dbus = true;
    } else if (a == "--track-end") {
      inv.trackEnd = true;
    } else if (a == "--replace") {
      inv.replace = true;
    } else if (is(a, "--socket")) {
      if (!takeValue(args, &i, "--socket", &inv.socketPath, &error)) return usage(error);
      socket = true;
    } else if (is(a, "--max-wait")) {
      if (!takeValue(args, &i, "--max-wait", &maxWait, &error)) return usage(error);
      maxWaitGiven = true;
    } else if (is(a, "--at")) {
      if (!takeValue(args, &i, "--at", &inv.at, &error)) return usage(error);
      atGiven = true;
    } else if (a == "--no-fade") {
      noFade = true;
    } else if (a == "--no-warn") {
      noWarn = true;
    } else if (is(a, "--idle-text")) {
      if (!takeValue(args, &i, "--idle-text", &inv.idleText, &error)) return usage(error);
      idleTextGiven = true;
    } else if (ChoiceText* choice = is(a, fade.option)     ? &fade
                                    : is(a, warn.option)   ? &warn
                                    : is(a, rearm.option)  ? &rearm
                                    : is(a, rewind.option) ? &rewind
                                    : is(a, tracks.option) ? &tracks
                                    : is(a, then.option)   ? &then
                                                           : nullptr) {
      if (choice->given) return usage(std::string(choice->option) + " given twice");
      if (!takeValue(args, &i, choice->option, &choice->value, &error)) return usage(error);
      choice->given = true;
    } else {
      return usage("unknown option '" + a + "'");
    }
  }
  // --version wins once the option loop has finished, so it succeeds even beside an unknown
  // command word. Only an unknown option, a missing value or a repeated choice fails before it.
  if (inv.version) return {inv, {}};

  size_t firstArg = 0;
  if (!positional.empty()) {
    // Every command word is compared, and since the names are distinct at most one entry matches.
    for (const auto& c : kCommands) {
      if (positional[0] == c.name) inv.command = c.command;
    }
    if (inv.command == Command::kNone) return usage("unknown command '" + positional[0] + "'");
    firstArg = 1;
  }
  if (inv.command == Command::kHelp) {
    // "help COMMAND" is "COMMAND --help".
    inv.help = true;
    inv.command = Command::kNone;
    // "help set" is accepted, "help help" is refused as an unknown command, and help followed by
    // two words is refused.
    if (positional.size() > 2) return usage("help takes at most one command");
    if (positional.size() == 2) {
      for (const auto& c : kCommands) {
        if (positional[1] == c.name && c.command != Command::kHelp) inv.command = c.command;
      }
      if (inv.command == Command::kNone) return usage("unknown command '" + positional[1] + "'");
    }
    return {inv, {}};
  }
  // A --help anywhere returns here with the command, possibly kNone, so HelpText can pick the
  // matching text.
  if (inv.help) return {inv, {}};
  if (inv.command == Command::kNone) return usage("no command given");

  const std::string name = CommandName(inv.command);
  // Builds the refusal for an option used where it does not apply: --json with cancel gives
  // "--json applies to status and watch, not to cancel". Otherwise it returns nullopt.
  auto only = [&](bool given, const char* option, bool applies, const char* where) -> std::optional<std::string> {
    if (given && !applies) return std::string(option) + " applies to " + where + ", not to " + name;
    return std::nullopt;
  };
  if (socket && dbus) return usage("--socket and --dbus exclude each other");
  inv.transport = socket ? Transport::kSocket : dbus ? Transport::kDBus : Transport::kAuto;
  // The bools add as 0 or 1, so any two of the three output forms are refused. --json with
  // --waybar reads "--json and --waybar", --short with --waybar reads "--short and --waybar", and
  // --json with --short reads "--json and --short".
  if (json + shortForm + waybar > 1) {
    return usage(std::string(json ? "--json" : "--short") + " and " + (waybar ? "--waybar" : "--short") +
                 " exclude each other");
  }
  bool status = inv.command == Command::kStatus, set = inv.command == Command::kSet;
  // Checks run in this order and the first offending option is reported, so several misplaced
  // options still give one message.
  for (auto problem :
       {only(json, "--json", status || inv.command == Command::kWatch, "status and watch"),
        only(shortForm, "--short", status, "status"), only(waybar, "--waybar", status, "status"),
        only(inv.follow, "--follow", status, "status"), only(inv.wait, "--wait", status, "status"),
        only(inv.trackEnd, "--track-end", set, "set"), only(maxWaitGiven, "--max-wait", set, "set"),
        only(atGiven, "--at", set, "set"), only(inv.replace, "--replace", set, "set"),
        only(fade.given, "--fade", set, "set"), only(noFade, "--no-fade", set, "set"),
        only(warn.given, "--warn", set, "set"), only(noWarn, "--no-warn", set, "set"),
        only(rearm.given, "--rearm", set, "set"), only(rewind.given, "--rewind", set, "set"),
        only(tracks.given, "--tracks", set, "set"), only(then.given, "--then", set, "set"),
        only(idleTextGiven, "--idle-text", status && (waybar || shortForm), "status --waybar and --short")}) {
    if (problem) return usage(*problem);
  }
  if (fade.given && noFade) return usage("--fade and --no-fade exclude each other");
  if (warn.given && noWarn) return usage("--warn and --no-warn exclude each other");
  // The output forms have just been made exclusive, so at most one flag is set and the chain picks
  // it; none gives plain text.
  inv.format = json ? Format::kJson : shortForm ? Format::kShort : waybar ? Format::kWaybar : Format::kText;
  if (inv.wait && !inv.follow) return usage("--wait keeps --follow waiting for the daemon; give both");
  // --max-wait is accepted with --tracks as well, because a track count also waits for a track to
  // end.
  if (maxWaitGiven && !inv.trackEnd && !tracks.given) {
    return usage("--max-wait bounds the wait of --track-end; give both");
  }

  // firstArg skips the command word, so argCount counts only the words after it. positional cannot
  // be empty here, because a command was found in it.
  size_t argCount = positional.size() - firstArg;
  bool takesDuration = set || inv.command == Command::kExtend || inv.command == Command::kShorten;
  if (takesDuration) {
    // Only one DURATION is taken: "set 30 10" is refused, naming 10.
    if (argCount > 1) return usage(name + " takes one DURATION, got '" + positional[firstArg + 1] + "' as well");
    // With --at only the presence of text is checked here; the time itself is not parsed and
    // inv.seconds is left as it was.
    if (set && atGiven) {
      if (argCount == 1) return usage("set takes a DURATION or --at TIME, not both");
      // "--at=" gives an empty time, which is refused here.
      if (inv.at.empty()) return usage("--at needs a time, e.g. --at 23:30");
    } else if (set && argCount == 0) {
      inv.defaultDuration = true;
    } else if (argCount == 0) {
      return usage(name + " needs a DURATION" + (set ? " (or --at TIME)" : "") + ", " + kDurationForms);
    } else if (inv.command == Command::kExtend) {
      // "extend -10m" moves the pause earlier.
      auto [seconds, err] = ParseSignedDuration(positional[firstArg]);
      if (err) return usage(err.Message());
      inv.seconds = seconds;
    } else {
      // "shorten 10m" stores -600 and "extend 10m" stores 600, so both commands carry a signed
      // change in inv.seconds.
      auto [seconds, err] = ParseDuration(positional[firstArg]);
      if (err) return usage(err.Message());
      inv.seconds = inv.command == Command::kShorten ? -seconds : seconds;
    }
  } else if (argCount > 0) {
    return usage(name + " takes no arguments, got '" + positional[firstArg] + "'");
  }
  // The bound is parsed only after the command checks, so --max-wait on the wrong command is
  // reported as misplaced rather than as malformed.
  if (maxWaitGiven) {
    auto [seconds, err] = ParseDuration(maxWait);
    if (err) return usage("--max-wait: " + err.Message());
    inv.maxWaitSeconds = seconds;
  }
  // Each given choice is parsed into its Invocation field, and an error is prefixed with the
  // option, as in "--fade: " followed by the parser's message.
  for (auto [choice, into] : {std::pair{&fade, &inv.fade}, std::pair{&warn, &inv.warn}, std::pair{&rearm, &inv.rearm},
                              std::pair{&rewind, &inv.rewind}}) {
    if (!choice->given) continue;
    auto [seconds, err] = ParseChoiceSeconds(choice->value);
    if (err) return usage(std::string(choice->option) + ": " + err.Message());
    *into = seconds;
  }
  // The no- flags set the choice to 0. They cannot meet a given --fade or --warn, because that
  // pairing is refused above.
  if (noFade) inv.fade = 0;
  if (noWarn) inv.warn = 0;
  if (tracks.given) {
    const std::string& t = tracks.value;
    // At most four digits keep std::stoi in range and shut out signs and spaces: "0" and "1001"
    // fail the range check, while "+5", "" and "abc" give 0 and fail too.
    bool digits = !t.empty() && t.size() <= 4 && t.find_first_not_of("0123456789") == std::string::npos;
    int n = digits ? std::stoi(t) : 0;
    if (n < 1 || n > 1000) return usage("--tracks: invalid count \"" + t + "\": give a whole number from 1 to 1000");
    inv.tracks = n;
  }
  if (then.given) {
    // Only the parser's verdict is used; inv.then keeps the text as typed.
    if (!dto::ParseAfterAction(then.value)) {
      return usage("--then: unknown action \"" + then.value + "\": give none, suspend, hibernate, poweroff or lock");
    }
    inv.then = then.value;
  }
  if (UsesArm(inv)) {
    // The new choices travel in the socket's "arm"; D-Bus has CreateTimer alone.
    if (inv.maxWaitSeconds > kMaxChoiceSeconds) return usage("--max-wait: at most 24 h with the options given");
    if (inv.transport == Transport::kDBus) {
      // The message names a missing DURATION if that is the case. Otherwise it names the first
      // given option in the order fade, no-fade, warn, no-warn, rearm, rewind, tracks, with --then
      // as the fallback.
      std::string what = inv.defaultDuration ? "set without a DURATION (the daemon's default length)"
                                             : "set " + std::string(fade.given     ? "--fade"
                                                                    : noFade       ? "--no-fade"
                                                                    : warn.given   ? "--warn"
                                                                    : noWarn       ? "--no-warn"
                                                                    : rearm.given  ? "--rearm"
                                                                    : rewind.given ? "--rewind"
                                                                    : tracks.given ? "--tracks"
                                                                                   : "--then");
      return usage(what + " needs the daemon's control socket; D-Bus has no such option (leave out --dbus)");
    }
  }
  // reload is refused only for an explicit --dbus; with kAuto the transport is not chosen here.
  if (inv.command == Command::kReload && inv.transport == Transport::kDBus) {
    return usage("reload needs the daemon's control socket; D-Bus has no such method (leave out --dbus)");
  }
  return {inv, {}};
}

// Builds the help for one command from its own text plus the shared durations, transport, exits
// and moved paragraphs; defaultSocketPath is inserted as given.
std::string HelpText(Command command, const std::string& defaultSocketPath) {
  const std::string durations =
      "DURATION is a number of minutes (30), units h, m or min, s (45s, 90m, 90min,\n"
      "1h30m, 1h30, 1h30m15s) or a clock time (90:00, 1:30:00). It must be greater\n"
      "than zero.\n";
  const std::string transport =
      "Transport (any command):\n"
      "  --socket PATH   use the daemon's control socket at PATH (@NAME: abstract socket)\n"
      "  --dbus          use quorvel.Dozewick on the session bus; this starts the daemon\n"
      "                  when it is installed for D-Bus activation\n"
      "  By default the socket at the daemon's own path is tried first, now\n"
      "  " + defaultSocketPath + "\n"
      "  ($SOCKET_CONTROLLER_PATH, else $XDG_CONFIG_HOME/veltmoor/hushmere/hushmere.sock,\n"
      "  else ~/.config/veltmoor/hushmere/hushmere.sock), then D-Bus.\n"
      "  A socket served by another user (other than root) is refused.\n";
  const std::string exits =
      "Exit status: 0 success; 1 the request was refused or failed (no timer, timer\n"
      "already set, daemon not running, output could not be written…); 2 usage error.\n";
  // Shared by extend and shorten, which both move the timer by cancelling it and setting it anew.
  const std::string moved =
      "The timer is cancelled and set anew, keeping its other options (the track wait\n"
      "and its bound; over the socket also its fade, warning, re-arm, rewind, tracks\n"
      "and then-action), so watchers see \"timer removed\" followed by \"timer set\".\n"
      "If setting it anew fails, the previous timer is put back.\n";
  switch (command) {
    case Command::kSet:
      return "Usage: hushmerectl set [DURATION | --at TIME] [--track-end | --tracks N]\n"
             "                       [--max-wait DURATION] [--fade S | --no-fade]\n"
             "                       [--warn S | --no-warn] [--rearm S] [--rewind S]\n"
             "                       [--then ACTION] [--replace]\n"
             "\n"
             "Arm the sleep timer: after DURATION, or at TIME, every playing media player is\n"
             "paused. Without either, the daemon's default length (its settings file's\n"
             "default_duration, else 30 minutes). Only one timer exists at a time.\n"
             "\n"
             "  --at TIME            pause at the next TIME on the local 24-hour clock,\n"
             "                       HH:MM or HH:MM:SS (23:30, 0:15); refused when the clocks\n"
             "                       skip or repeat it that night, when it has just passed\n"
             "                       (next comes more than 20 hours away), and 12:MM when\n"
             "                       00:MM comes first: give a DURATION then\n"
             "  --track-end          when the time is up, wait for the playing track to end\n"
             "                       before pausing\n"
             "  --tracks N           wait for the end of the N-th track (1 to 1000; implies\n"
             "                       --track-end)\n"
             "  --max-wait DURATION  wait for the track at most this long\n"
             "  --fade S             fade the volume out over S before the pause\n"
             "  --no-fade            no fade-out, whatever the daemon's settings say\n"
             "  --warn S             show a notification S before the pause\n"
             "  --no-warn            no notification, whatever the daemon's settings say\n"
             "  --rearm S            for S after the pause, a player that plays again arms\n"
             "                       the same timer again (0: off)\n"
             "  --rewind S           seek a paused player back S when it plays again (0: off)\n"
             "  --then ACTION        after the pause: none, suspend, hibernate, poweroff or\n"
             "                       lock\n"
             "  --replace            replace a timer that is already set (else that is an\n"
             "                       error); if the new one cannot be set, the old one is\n"
             "                       put back\n"
             "\n" +
             durations +
             "S (for --fade, --warn, --rearm, --rewind) is a number of seconds (90), units\n"
             "(45s, 2m, 1m30s) or a clock time (1:30), at most 24 h. A choice not given is\n"
             "the daemon's setting. The choices and set without DURATION need the daemon's\n"
             "control socket: over D-Bus they are refused.\n"
             "\n"
             "Examples:\n"
             "  hushmerectl set\n"
             "  hushmerectl set 30\n"
             "  hushmerectl set 1h30m --track-end --max-wait 10m\n"
             "  hushmerectl set 30 --fade 60 --no-warn --tracks 2 --then suspend\n"
             "  hushmerectl set --at 23:30 --replace\n"
             "\n" +
             exits;
    case Command::kStatus:
      return "Usage: hushmerectl status [--json | (--short | --waybar) [--idle-text TEXT]]\n"
             "                          [--follow [--wait]]\n"
             "\n"
             "Show the sleep timer.\n"
             "\n"
             "  (default)  a sentence: \"Pausing in 29 min 41 s (at 23:15:02).\",\n"
             "             \"Pausing at the end of the current track, at the latest at\n"
             "             23:41:00.\" or \"No sleep timer is set.\"\n"
             "  --json     the daemon's record as one JSON line: {\"exists\":true,\n"
             "             \"fireAtUnix\":…,\"createdAtUnix\":…,\"waitForTrackFinish\":…,\n"
             "             \"maxWaitSeconds\":…,\"phase\":…}; phase is idle, armed, track-end\n"
             "             (waiting for the end of a track), pausing, or offline (--wait)\n"
             "  --short    for status bars: the remaining time, m:ss or h:mm:ss; ♪ while\n"
             "             waiting for the end of a track (♪ 2:41 when the daemon tells how\n"
             "             long the track still plays); an empty line when no timer is set\n"
             "             (and while the daemon is away)\n"
             "  --waybar   for waybar's custom module (\"return-type\": \"json\"): one JSON\n"
             "             line with text (\"⏾ 12:34\", \"⏾ ♪\", \"⏾ off\" while the daemon is\n"
             "             away, or empty), tooltip (the sentence), class (idle, armed,\n"
             "             track-end, soon in the last minute, offline) and percentage\n"
             "             (time elapsed, 0-100)\n"
             "  --idle-text TEXT\n"
             "             with --waybar or --short: the text while no timer is set (⏾,\n"
             "             --:--), so that a bar's module stays visible to click\n"
             "  -F, --follow\n"
             "             keep printing: now, on every change of the timer, and once a\n"
             "             second while it counts down (nothing while idle); ends with\n"
             "             status 1 when the daemon goes away\n"
             "  --wait     with --follow: when the daemon is not there or goes away, show\n"
             "             it as offline and wait for it to come back\n"
             "\n" +
             exits;
    case Command::kCancel:
      return "Usage: hushmerectl cancel\n"
             "\n"
             "Remove the sleep timer without pausing anything.\n"
             "\n" +
             exits;
    case Command::kExtend:
      return "Usage: hushmerectl extend [-]DURATION\n"
             "\n"
             "Move the pause DURATION later, or earlier with a leading \"-\" (extend -10m is\n"
             "shorten 10m). While the daemon already waits for a track to end, the new\n"
             "pause is DURATION from now. A timer is never moved into the past.\n" +
             moved + "\n" + durations + "\n" + exits;
    case Command::kShorten:
      return "Usage: hushmerectl shorten DURATION\n"
             "\n"
             "Move the pause DURATION earlier; refused when less than that is left (cancel\n"
             "the timer instead) or when the daemon already waits for a track to end.\n" +
             moved + "\n" + durations + "\n" + exits;
    case Command::kReload:
      return "Usage: hushmerectl reload\n"
             "\n"
             "Make the daemon read its settings file again. A timer already set keeps its\n"
             "choices; the next one takes the new settings. An invalid file is refused with\n"
             "the daemon's message (file, line and key) and status 1.\n"
             "\n" +
             exits;
    // The watch text states its own exit statuses instead of appending the shared exits paragraph.
    case Command::kWatch:
      return "Usage: hushmerectl watch [--json]\n"
             "\n"
             "Print one line per timer event, with the local time, until Ctrl-C:\n"
             "  23:15:02 timer set — pausing at 23:45:02\n"
             "  23:45:02 timer fired — playing players paused\n"
             "  23:45:02 timer removed\n"
             "  23:45:02 pause failed (see the daemon's log)\n"
             "  --json   the daemon's event lines unchanged: {\"event\":\"TimerConfigured\"},\n"
             "           {\"event\":\"TimerFired\"}, {\"event\":\"TimerRemoved\"}; and\n"
             "           {\"event\":\"PauseFailed\"} in place of a removal that means a failure\n"
             "\n"
             "A failed pause is a timer without a track wait that is removed at its due\n"
             "time without \"fired\" first; the daemon's log says which player failed.\n"
             "(A timer with a track wait also ends without \"fired\" when nothing plays.)\n"
             "\n"
             "Ends with status 0 on Ctrl-C (or SIGTERM), and with status 1 and a message\n"
             "when the daemon goes away.\n";
    // kNone and kHelp leave the switch for the general usage, the only text that lists every
    // command and the transport options.
    case Command::kNone:
    case Command::kHelp:
      break;
  }
  return "Usage: hushmerectl [--socket PATH | --dbus] COMMAND [OPTIONS]\n"
         "\n"
         "Control hushmere, the sleep timer that pauses your media players.\n"
         "\n"
         "Commands:\n"
         "  set [DURATION | --at TIME] [OPTIONS]\n"
         "                         arm the timer (the daemon's default length without\n"
         "                         DURATION); see hushmerectl set --help\n"
         "  status [--json|--short|--waybar] [--follow [--wait]]\n"
         "                         show the timer (-F, --follow: keep showing it)\n"
         "  cancel                 remove the timer\n"
         "  extend [-]DURATION     move the pause later (or earlier)\n"
         "  shorten DURATION       move the pause earlier\n"
         "  watch [--json]         print timer events until Ctrl-C\n"
         "  reload                 make the daemon read its settings file again\n"
         "  help [COMMAND]         show help (also: COMMAND --help)\n"
         "\n" +
         durations + "\n" + transport +
         "\n"
         "  -h, --help      show help\n"
         "  -V, --version   show the version\n"
         "\n" +
         exits;
}

}  // namespace hushmere::ctl
