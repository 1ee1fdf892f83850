// Termination signals go into a queue that the main thread takes one from;
// they never end the process by themselves.
#pragma once

#include <string>

namespace hushmere::daemon {

// Blocks SIGTERM, SIGINT, SIGQUIT and SIGABRT and ignores SIGPIPE. Call at the
// top of main, before any thread exists, so every thread inherits the mask.
void SubscribeTerminationSignals();

// Waits for one of the four and gives its printed name ("terminated",
// "interrupt", "quit", "aborted").
std::string WaitForTerminationSignal();

}  // namespace hushmere::daemon
