// hushmerectl from its arguments to its exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ctl/cli.h"
#include "ctl/client.h"

namespace hushmere::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // refused or failed request
inline constexpr int kExitUsage = 2;

// Runs one invocation: args without the program name. Writes results to
// stdout and errors, in words, to stderr.
int Run(const std::vector<std::string>& args);

// Runs the command of a parsed invocation (not help or version) against
// client, as Run does with the client that the transport options choose.
int RunCommand(Client& client, const Invocation& inv);

// The error text for a failed request (without the "hushmerectl: " prefix),
// saying what to do about it.
std::string ExplainFailure(const Failure& failure);

// Tries the socket first and, when nothing answers there, D-Bus; when
// neither answers, the failure names both places tried.
std::unique_ptr<Client> NewAutoClient(std::unique_ptr<Client> socket, std::unique_ptr<Client> dbus);

// extend's arithmetic: the fire delay, counted from now, of a timer moved
// extra seconds later (earlier when negative). While the daemon waits for a
// track to end (the fire time has passed) the move counts from now. Nullopt
// when the result is not in the future or longer than the daemon can hold.
std::optional<int64_t> ExtendedFireInSeconds(const dto::DBusTimerConfig& timer, int64_t nowUnix, int64_t extra);

// The socket path the daemon itself would use: $SOCKET_CONTROLLER_PATH when
// set, else its default path.
std::string DaemonSocketPath();

}  // namespace hushmere::ctl
