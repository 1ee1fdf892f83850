// The termination signals (SIGTERM, SIGINT, SIGQUIT, SIGABRT) never end the
// process by themselves: blocked from the first line of main, they wait,
// pending, until the loop takes them. Every other signal keeps its default
// action.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/loop.h"

namespace hushmere::daemon {

// Blocks the four and ignores SIGPIPE (a peer that went away makes a write
// fail, never ends the process). Call first thing in main: a signal that
// comes during start-up then waits until the loop runs.
void BlockTerminationSignals();

// Takes the four through the loop: fn gets the printed name of each signal
// as it is taken ("terminated", "interrupt", "quit", "aborted"). Several that
// came while the loop could not run are taken one after another; the caller
// acts on the first.
std::vector<base::Source> OnTerminationSignals(base::Loop& loop, std::function<void(const std::string& name)> fn);

}  // namespace hushmere::daemon
