#include "ctl/cli.h"

#include "ctl/duration.h"

namespace hushmere::ctl {
namespace {

struct CommandInfo {
  Command command;
  const char* name;
};
constexpr CommandInfo kCommands[] = {
    {Command::kSet, "set"},       {Command::kStatus, "status"}, {Command::kCancel, "cancel"},
    {Command::kExtend, "extend"}, {Command::kWatch, "watch"},   {Command::kHelp, "help"},
};

base::Result<Invocation> usage(std::string message) { return {{}, base::Error::New(std::move(message))}; }

bool isOptionLike(const std::string& a) {
  // "-5" reads as a (negative, so refused) duration, not as an option.
  return a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
}

// "--name=value" or "--name value": the value, advancing i past it.
bool takeValue(const std::vector<std::string>& args, size_t* i, const std::string& name, std::string* value,
               std::string* error) {
  const std::string& a = args[*i];
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    *value = a.substr(name.size() + 1);
    return true;
  }
  if (*i + 1 >= args.size()) {
    *error = name + " needs a value";
    return false;
  }
  *value = args[++*i];
  return true;
}

bool is(const std::string& a, const std::string& name) {
  return a == name || (a.size() > name.size() && a.compare(0, name.size() + 1, name + "=") == 0);
}

}  // namespace

const char* CommandName(Command command) {
  for (const auto& c : kCommands) {
    if (c.command == command) return c.name;
  }
  return "";
}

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
  bool json = false, shortForm = false, socket = false, dbus = false, maxWaitGiven = false;
  std::string maxWait;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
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
    } else if (a == "--dbus") {
      dbus = true;
    } else if (a == "--track-end") {
      inv.trackEnd = true;
    } else if (is(a, "--socket")) {
      if (!takeValue(args, &i, "--socket", &inv.socketPath, &error)) return usage(error);
      socket = true;
    } else if (is(a, "--max-wait")) {
      if (!takeValue(args, &i, "--max-wait", &maxWait, &error)) return usage(error);
      maxWaitGiven = true;
    } else {
      return usage("unknown option '" + a + "'");
    }
  }
  if (inv.version) return {inv, {}};

  size_t firstArg = 0;
  if (!positional.empty()) {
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
    if (positional.size() > 2) return usage("help takes at most one command");
    if (positional.size() == 2) {
      for (const auto& c : kCommands) {
        if (positional[1] == c.name && c.command != Command::kHelp) inv.command = c.command;
      }
      if (inv.command == Command::kNone) return usage("unknown command '" + positional[1] + "'");
    }
    return {inv, {}};
  }
  if (inv.help) return {inv, {}};
  if (inv.command == Command::kNone) return usage("no command given");

  const std::string name = CommandName(inv.command);
  if (socket && dbus) return usage("--socket and --dbus exclude each other");
  inv.transport = socket ? Transport::kSocket : dbus ? Transport::kDBus : Transport::kAuto;
  if (json && shortForm) return usage("--json and --short exclude each other");
  if (json && inv.command != Command::kStatus && inv.command != Command::kWatch) {
    return usage("--json applies to status and watch, not to " + name);
  }
  if (shortForm && inv.command != Command::kStatus) return usage("--short applies to status, not to " + name);
  inv.format = json ? Format::kJson : shortForm ? Format::kShort : Format::kText;
  if ((inv.trackEnd || maxWaitGiven) && inv.command != Command::kSet) {
    return usage(std::string(inv.trackEnd ? "--track-end" : "--max-wait") + " applies to set, not to " + name);
  }
  if (maxWaitGiven && !inv.trackEnd) return usage("--max-wait bounds the wait of --track-end; give both");

  size_t argCount = positional.size() - firstArg;
  if (inv.command == Command::kSet || inv.command == Command::kExtend) {
    if (argCount == 0) return usage(name + " needs a DURATION, " + kDurationForms);
    if (argCount > 1) return usage(name + " takes one DURATION, got '" + positional[firstArg + 1] + "' as well");
    auto [seconds, err] = ParseDuration(positional[firstArg]);
    if (err) return usage(err.Message());
    inv.seconds = seconds;
  } else if (argCount > 0) {
    return usage(name + " takes no arguments, got '" + positional[firstArg] + "'");
  }
  if (maxWaitGiven) {
    auto [seconds, err] = ParseDuration(maxWait);
    if (err) return usage("--max-wait: " + err.Message());
    inv.maxWaitSeconds = seconds;
  }
  return {inv, {}};
}

std::string HelpText(Command command, const std::string& defaultSocketPath) {
  const std::string durations =
      "DURATION is a number of minutes (30), units (90s, 30m, 2h, 1h30m, 1h30m15s)\n"
      "or a clock time (mm:ss, h:mm:ss). It must be greater than zero.\n";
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
      "already set, daemon not running…); 2 usage error.\n";
  switch (command) {
    case Command::kSet:
      return "Usage: hushmerectl set DURATION [--track-end [--max-wait DURATION]]\n"
             "\n"
             "Arm the sleep timer: after DURATION every playing media player is paused.\n"
             "Only one timer exists at a time; to change it use extend, or cancel it first.\n"
             "\n"
             "  --track-end          when the time is up, wait for the playing track to end\n"
             "                       before pausing\n"
             "  --max-wait DURATION  wait for the track at most this long\n"
             "\n" +
             durations +
             "\n"
             "Examples:\n"
             "  hushmerectl set 30\n"
             "  hushmerectl set 1h30m --track-end --max-wait 10m\n"
             "\n" +
             exits;
    case Command::kStatus:
      return "Usage: hushmerectl status [--json | --short]\n"
             "\n"
             "Show the sleep timer.\n"
             "\n"
             "  (default)  a sentence: \"Pausing in 29 min 41 s (at 23:15:02).\" or\n"
             "             \"No sleep timer is set.\"\n"
             "  --json     the daemon's record as one JSON line: {\"exists\":true,\n"
             "             \"fireAtUnix\":…,\"createdAtUnix\":…,\"waitForTrackFinish\":…,\"maxWaitSeconds\":…}\n"
             "  --short    only the remaining time, m:ss or h:mm:ss, for status bars;\n"
             "             an empty line when no timer is set\n"
             "\n" +
             exits;
    case Command::kCancel:
      return "Usage: hushmerectl cancel\n"
             "\n"
             "Remove the sleep timer without pausing anything.\n"
             "\n" +
             exits;
    case Command::kExtend:
      return "Usage: hushmerectl extend DURATION\n"
             "\n"
             "Move the pause DURATION later, keeping the timer's other options (the track\n"
             "wait and its bound). While the daemon already waits for a track to end, the\n"
             "new pause is DURATION from now. The timer is cancelled and set anew, so\n"
             "watchers see \"timer removed\" followed by \"timer set\".\n"
             "\n" +
             durations + "\n" + exits;
    case Command::kWatch:
      return "Usage: hushmerectl watch [--json]\n"
             "\n"
             "Print one line per timer event, with the local time, until Ctrl-C:\n"
             "  23:15:02 timer set — pausing at 23:45:02\n"
             "  23:45:02 timer fired — playing players paused\n"
             "  23:45:02 timer removed\n"
             "  --json   the daemon's event lines unchanged: {\"event\":\"TimerConfigured\"},\n"
             "           {\"event\":\"TimerFired\"}, {\"event\":\"TimerRemoved\"}\n"
             "\n"
             "Ends with status 0 on Ctrl-C (or SIGTERM), and with status 1 and a message\n"
             "when the daemon goes away.\n";
    case Command::kNone:
    case Command::kHelp:
      break;
  }
  return "Usage: hushmerectl [--socket PATH | --dbus] COMMAND [OPTIONS]\n"
         "\n"
         "Control hushmere, the sleep timer that pauses your media players.\n"
         "\n"
         "Commands:\n"
         "  set DURATION [--track-end [--max-wait DURATION]]\n"
         "                         arm the timer\n"
         "  status [--json|--short]  show the timer\n"
         "  cancel                 remove the timer\n"
         "  extend DURATION        move the pause later\n"
         "  watch [--json]         print timer events until Ctrl-C\n"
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
