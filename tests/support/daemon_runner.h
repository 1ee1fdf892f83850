// The built daemon as a process: started with a chosen environment, its
// stderr read line by line.
#pragma once

#include <memory>
#include <string>

#include "subprocess.h"

namespace hushmere::testing {

// Starts the built hushmere daemon. env is applied on top of the test's own
// environment; a test normally passes its private bus's Env() and a socket
// path of its own.
std::unique_ptr<Subprocess> StartDaemon(const EnvChanges& env);

// Log records of a daemon's stderr, without the "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> DaemonRecords(const Subprocess& daemon);

}  // namespace hushmere::testing
