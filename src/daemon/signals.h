// The termination signals (SIGTERM, SIGINT, SIGQUIT, SIGABRT) go into a queue
// with room for one signal: the first to arrive stays, later ones are
// dropped, and none ends the process by itself. A handler keeps the first
// and wakes the loop through a pipe, so the one that arrived first counts,
// also when several came while start-up could not run the loop. Every other
// signal keeps its default action.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/loop.h"

namespace hushmere::daemon {

// Installs the handler and ignores SIGPIPE (a peer that went away makes a
// write fail, never ends the process). Call at the top of main, once the
// standard descriptors are open; from then on a signal waits in the queue.
base::Error SubscribeTerminationSignals();

// Runs fn once, on the loop, with the printed name of the first signal
// ("terminated", "interrupt", "quit", "aborted"), as soon as the loop runs and
// a signal has come, also one that came before this call.
[[nodiscard]] base::Watch OnTerminationSignal(base::Loop& loop, std::function<void(const std::string& name)> fn);

}  // namespace hushmere::daemon
