// Termination signals go into a queue with room for one signal, which the
// main thread takes from; they never end the process by themselves.
#pragma once

#include <string>

namespace hushmere::daemon {

// Blocks SIGTERM, SIGINT, SIGQUIT and SIGABRT, ignores SIGPIPE and starts
// receiving the four into the queue: the first one to arrive stays, later ones
// are dropped. Call at the top of main, before any other thread exists, so
// every thread inherits the mask. Every other signal keeps its default action.
void SubscribeTerminationSignals();

// Waits until the queue holds a signal and gives its printed name
// ("terminated", "interrupt", "quit", "aborted").
std::string WaitForTerminationSignal();

}  // namespace hushmere::daemon
