// The built daemon as a process: started with a chosen environment, its
// stderr read line by line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subprocess.h"
#include "temp_dir.h"

namespace hushmere::testing {

// Environment changes that keep a daemon inside dir: the session bus at
// busAddress (unset when nullopt), XDG_CONFIG_HOME, HOME and TMPDIR under dir
// so a default socket path lands there, XDG_RUNTIME_DIR as dir/runtime (a bus
// socket there is found when no address is given), XDG_STATE_HOME as
// dir/state (the saved timer), both front-ends at their
// defaults, and SOCKET_CONTROLLER_PATH set to socketPath (unset when nullopt).
// Nothing is created.
EnvChanges DaemonEnv(const std::optional<std::string>& busAddress, const TempDir& dir,
                     const std::optional<std::string>& socketPath = std::nullopt);

// The daemon program the tests run: $HUSHMERE_DAEMON when set (another
// build of it, as a peer for a client built where the daemon is not), else
// the built one.
std::string DaemonPath();

// Starts the daemon program (DaemonPath). env is applied on top of the test's own
// environment; a test normally passes a DaemonEnv.
std::unique_ptr<Subprocess> StartDaemon(const EnvChanges& env);

// Sends SIGTERM and waits for the exit and the end of its output; its status,
// or nullopt on timeout.
std::optional<int> StopDaemon(Subprocess& daemon);

// Log records of a daemon's stderr, without the "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> DaemonRecords(const Subprocess& daemon);

// Index of the first record containing text, or -1.
long IndexOfRecord(const std::vector<std::string>& records, const std::string& text);

// Success when each text is in some record and the first record holding each
// comes after the first record holding the text before it.
::testing::AssertionResult RecordsInOrder(const std::vector<std::string>& records,
                                          const std::vector<std::string>& texts);

}  // namespace hushmere::testing
