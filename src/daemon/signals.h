// Termination signals go into a queue with room for one signal; the first one
// is handed to the daemon's loop. They never end the process by themselves.
#pragma once

#include <functional>
#include <string>

namespace hushmere::daemon {

// Blocks SIGTERM, SIGINT, SIGQUIT and SIGABRT, ignores SIGPIPE and starts the
// thread that receives the four: the first one to arrive stays in the queue,
// later ones are dropped. Call at the top of main, before any other thread
// exists, so every thread inherits the mask. Every other signal keeps its
// default action.
void SubscribeTerminationSignals();

// Runs fn once on the loop of the default main context with the printed name
// of the first signal ("terminated", "interrupt", "quit", "aborted"), as soon
// as the loop runs and a signal has come, also one that came before this
// call. Call once, from the loop thread.
void OnTerminationSignal(std::function<void(const std::string& name)> fn);

}  // namespace hushmere::daemon
