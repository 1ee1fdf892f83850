// What a watch does on the client's loop, the same over either transport:
// it ends on the stop descriptor (Ctrl-C), on the hang-up of the sink's
// output, once the sink is done, or when the transport ends it; and it wakes
// the sink when the sink asks. The transport reports, from its loop
// callbacks, the moment the watch is ready and each event; the sink gets
// them in that order between loop iterations, never from within a callback,
// so that it may make requests of its own (which run the loop too).
#pragma once

#include <deque>
#include <optional>

#include "base/loop.h"
#include "ctl/client.h"

namespace hushmere::ctl {

class WatchRun {
 public:
  // stopFd: readable ends the watch; -1 for none.
  WatchRun(base::Loop& loop, int stopFd, WatchSink& sink);
  WatchRun(const WatchRun&) = delete;
  WatchRun& operator=(const WatchRun&) = delete;

  // No later event can be missed: the sink's OnReady, in turn.
  void Ready();
  // One event for the sink's OnEvent, in turn.
  void Deliver(Event event);
  // The transport is done (the daemon went away): the watch ends with this
  // once what came before it was handed over. The first end counts.
  void End(Failure failure);

  // Hands everything over as it comes, until the watch ends: success for
  // the stop descriptor, the hang-up and a done sink; else the transport's
  // failure.
  Failure Run();

 private:
  base::Loop& loop_;
  WatchSink& sink_;
  base::Watch stop_;    // the stop descriptor, until it is readable
  base::Watch hangup_;  // the sink's output, until it hangs up
  base::Source wake_;   // the sink's next wake-up
  bool stopped_ = false;
  bool wakeDue_ = false;
  std::deque<std::optional<Event>> queue_;  // not handed over yet; nullopt is "ready"
  std::optional<Failure> end_;
};

}  // namespace hushmere::ctl
