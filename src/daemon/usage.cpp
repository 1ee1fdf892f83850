/*
 * Answers --help/-h and --version/-V before the daemon starts, by writing the usage text or a
 * version line to standard output and handing back the exit status. The usage text is built on
 * each call and names the socket path the current environment gives. print writes and flushes, and
 * on failure it reports the error on stderr and yields status 1.
 */
#include "daemon/usage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/socket_file.h"
#include "helper/getenv.h"

namespace hushmere::daemon {
namespace {

// Writes all of text and flushes; on failure says so on stderr.
int print(const std::string& text) {
  // Cleared so that an errno left over from an earlier call is not reported as this write's cause.
  errno = 0;
  // A short write or a failed flush both count as failure. Flushing here lets a broken stdout
  // surface now, while status 1 can still be returned.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    // If the failing call set no errno, EIO is reported instead of a meaningless "Success".
    int err = errno ? errno : EIO;
    std::fprintf(stderr, "hushmere: write error: %s\n", std::strerror(err));
    return 1;
  }
  return 0;
}

}  // namespace

std::string UsageText() {
  // This follows the same rule as registerSocketHandler: the variable as given (even empty) when
  // set, else the default. The text therefore shows the path the daemon would listen on.
  std::string socketPath = helper::GetenvOrDefault("SOCKET_CONTROLLER_PATH", defaultSocketPath());
  return "Usage: hushmere [--help | --version]\n"
         "\n"
         "The hushmere daemon: a sleep timer that pauses every playing MPRIS media player\n"
         "on the session bus when it fires. Control it with hushmerectl(1), over D-Bus\n"
         "(quorvel.Dozewick) or over its control socket. It takes no other arguments\n"
         "(they are ignored) and logs to standard error.\n"
         "\n"
         "Environment (read once at start-up):\n"
         "  ENABLE_DBUS_CONTROLLER    the D-Bus front-end: on when unset; when set, on only\n"
         "                            for 1 or true (any letter case)\n"
         "  ENABLE_SOCKET_CONTROLLER  the socket front-end; the same rule\n"
         "  SOCKET_CONTROLLER_PATH    the control socket's path, used as given when set;\n"
         "                            @NAME is an abstract socket\n"
         "  XDG_CONFIG_HOME, HOME, TMPDIR\n"
         "                            the default socket path:\n"
         "                            $XDG_CONFIG_HOME/veltmoor/hushmere/hushmere.sock, else\n"
         "                            $HOME/.config/..., else ${TMPDIR:-/tmp}/...\n"
         "  DBUS_SESSION_BUS_ADDRESS  the session bus (else $XDG_RUNTIME_DIR/bus)\n"
         "  HUSHMERE_FADE_SECONDS     fade the playing players' volume out over this many\n"
         "                            seconds before the pause (0, the default: no fade)\n"
         "  HUSHMERE_WARN_SECONDS     show a notification this long before the pause, with\n"
         "                            \"+15 min\" and \"Cancel\" (0: no warning)\n"
         "  HUSHMERE_REARM_SECONDS    for this long after a pause, a player that plays again\n"
         "                            arms the same timer again (0: off)\n"
         "                            Each takes whole seconds from 0 to 86400.\n"
         "\n"
         "Control socket with this environment:\n"
         "  " + socketPath + "\n"
         "\n"
         "Signals: SIGTERM, SIGINT, SIGQUIT and SIGABRT shut the daemon down in order\n"
         "(the first one counts); SIGPIPE is ignored; any other signal has its default\n"
         "action.\n"
         "\n"
         "Exit status: 0 after a shutdown; 1 when start-up fails.\n";
}

std::optional<int> HandleArguments(int argc, char** argv) {
  // The scan starts at argv[1], and the first help or version flag wins. For example, "foo
  // --version -h" prints only the version; other arguments are skipped.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") return print(UsageText());
    if (a == "--version" || a == "-V") return print(std::string("hushmere ") + HUSHMERE_VERSION + "\n");
  }
  // No help or version flag was found, so main goes on to start the daemon.
  return std::nullopt;
}

}  // namespace hushmere::daemon
