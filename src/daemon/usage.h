// The daemon's only command-line arguments: --help and --version, answered
// before anything starts. It is configured through its environment alone, so
// every other argument is ignored.
#pragma once

#include <optional>
#include <string>

namespace hushmere::daemon {

// The usage text: what the daemon does, its environment variables, where its
// socket is right now, its signals and exit statuses.
std::string UsageText();

// With --help/-h or --version/-V among the arguments: prints the usage or the
// version and gives the exit status (0, or 1 when standard output could not
// be written). Otherwise nullopt: the daemon starts.
std::optional<int> HandleArguments(int argc, char** argv);

}  // namespace hushmere::daemon
