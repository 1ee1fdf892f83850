/*
 * Helpers that run the daemon under test and read its log. DaemonEnv builds the environment
 * changes, and StartDaemon launches DaemonPath with them as a Subprocess. StopDaemon ends the
 * daemon, and DaemonRecords, IndexOfRecord and RecordsInOrder check the order of the lines it
 * wrote to stderr. Records read after StopDaemon include the daemon's last lines, because
 * StopDaemon waits for the output to close.
 */
#include "daemon_runner.h"

#include <signal.h>

#include <cstdlib>

namespace hushmere::testing {

EnvChanges DaemonEnv(const std::optional<std::string>& busAddress, const TempDir& dir,
                     const std::optional<std::string>& socketPath) {
  // The two ENABLE_ variables map to nullopt, so any value inherited from the test's own
  // environment is removed and the daemon falls back to its defaults.
  return {
      {"DBUS_SESSION_BUS_ADDRESS", busAddress},
      {"XDG_CONFIG_HOME", dir.File("config")},
      {"HOME", dir.File("home")},
      {"TMPDIR", dir.File("tmp")},
      {"XDG_RUNTIME_DIR", dir.File("runtime")},
      {"XDG_STATE_HOME", dir.File("state")},
      {"ENABLE_DBUS_CONTROLLER", std::nullopt},
      {"ENABLE_SOCKET_CONTROLLER", std::nullopt},
      {"SOCKET_CONTROLLER_PATH", socketPath},
  };
}

std::string DaemonPath() {
  const char* other = std::getenv("HUSHMERE_DAEMON");
  // An empty HUSHMERE_DAEMON counts as unset and falls back to the built path.
  return other && *other ? other : HUSHMERE_DAEMON_PATH;
}

std::unique_ptr<Subprocess> StartDaemon(const EnvChanges& env) {
  return std::make_unique<Subprocess>(std::vector<std::string>{DaemonPath()}, env);
}

std::optional<int> StopDaemon(Subprocess& daemon) {
  daemon.Signal(SIGTERM);
  std::optional<int> status = daemon.WaitExit();
  // Its last lines may still be in the pipe when it has been reaped.
  if (status) daemon.WaitOutputClosed();
  return status;
}

std::vector<std::string> DaemonRecords(const Subprocess& daemon) {
  std::vector<std::string> out;
  // Drops the first 20 characters, the timestamp prefix. A line of 20 characters or fewer is kept
  // whole rather than emptied.
  for (const std::string& l : daemon.StderrLines()) out.push_back(l.size() > 20 ? l.substr(20) : l);
  return out;
}

long IndexOfRecord(const std::vector<std::string>& records, const std::string& text) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].find(text) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

::testing::AssertionResult RecordsInOrder(const std::vector<std::string>& records,
                                          const std::vector<std::string>& texts) {
  long previous = -1;
  for (size_t i = 0; i < texts.size(); ++i) {
    long at = IndexOfRecord(records, texts[i]);
    if (at < 0) return ::testing::AssertionFailure() << "no record with \"" << texts[i] << "\"";
    // A text whose first record comes at or before the previous one fails. For example, texts
    // {"a","b"} found at records 3 and 1 report that "b" (record 1) is not after "a" (record 3). A
    // repeated text always fails, since both occurrences hit the same first record.
    if (at <= previous) {
      return ::testing::AssertionFailure() << "\"" << texts[i] << "\" (record " << at << ") is not after \""
                                           << texts[i - 1] << "\" (record " << previous << ")";
    }
    previous = at;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace hushmere::testing
