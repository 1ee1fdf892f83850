// The client waits for one thing at a time on its one loop: an answer, or the
// end of a watch. It drives the loop itself, one iteration after another,
// until what it waits for has come. Loop callbacks only record what
// happened; the waiting code acts on it between iterations, so it may itself
// wait for a request of its own (a watch's sink reading the timer) without
// running the loop from inside one of its callbacks, which sd-event refuses.
#pragma once

#include <chrono>
#include <functional>

#include "base/loop.h"

namespace hushmere::ctl {

using Deadline = std::chrono::steady_clock::time_point;

// Runs loop until done() holds (true) or deadline passes (false). done is
// asked before each iteration.
bool RunUntil(base::Loop& loop, const std::function<bool()>& done, Deadline deadline);

// Runs loop until done() holds, with no time limit.
void RunUntil(base::Loop& loop, const std::function<bool()>& done);

}  // namespace hushmere::ctl
