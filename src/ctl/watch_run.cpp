#include "ctl/watch_run.h"

#include <chrono>
#include <exception>
#include <string>

#include "ctl/drive.h"

namespace hushmere::ctl {

WatchRun::WatchRun(base::Loop& loop, int stopFd, WatchSink& sink) : loop_(loop), sink_(sink) {
  // Each watch lets go of its descriptor once it has seen what it waits for:
  // the sink's own requests run the loop too, and a descriptor that stays
  // ready would make them spin.
  if (stopFd >= 0) {
    try {
      stop_ = loop_.WatchFd(stopFd, base::kReadable, [this](unsigned) {
        stopped_ = true;
        stop_.Cancel();
      });
    } catch (const std::exception& e) {
      End(Failure::Broken(std::string("watching for Ctrl-C: ") + e.what()));
    }
  }
  if (int fd = sink_.HangupFd(); fd >= 0) {
    try {
      // Only a hang-up or an error is asked for, but epoll cannot be asked
      // for nothing else: the descriptor is watched for input too. A pipe's
      // write end never has any; a terminal does when someone types, and a
      // terminal's own hang-up comes as SIGHUP, so it is not watched further.
      hangup_ = loop_.WatchFd(fd, base::kReadable, [this](unsigned ready) {
        if (ready & (base::kHungUp | base::kFailed)) stopped_ = true;
        hangup_.Cancel();
      });
    } catch (const std::exception&) {
      // Not a descriptor epoll can watch (a regular file, /dev/null): there
      // is no reader to lose.
    }
  }
}

void WatchRun::Ready() { queue_.emplace_back(std::nullopt); }

void WatchRun::Deliver(Event event) { queue_.emplace_back(std::move(event)); }

void WatchRun::End(Failure failure) {
  if (!end_) end_ = std::move(failure);
}

Failure WatchRun::Run() {
  // The sink's next wake-up is asked again after every call into it.
  bool ask = true;
  for (;;) {
    if (stopped_) return {};
    if (!queue_.empty()) {
      std::optional<Event> item = std::move(queue_.front());
      queue_.pop_front();
      if (item) {
        sink_.OnEvent(*item);
      } else {
        sink_.OnReady();
      }
      if (sink_.Done()) return {};
      ask = true;
      continue;
    }
    if (end_) return *end_;
    if (ask) {
      ask = false;
      wake_.Cancel();
      wakeDue_ = false;
      if (std::optional<std::chrono::milliseconds> next = sink_.NextWake()) {
        if (next->count() <= 0) {
          wakeDue_ = true;
        } else {
          wake_ = loop_.After(*next, [this] { wakeDue_ = true; });
        }
      }
    }
    if (wakeDue_) {
      wakeDue_ = false;
      sink_.OnWake();
      if (sink_.Done()) return {};
      ask = true;
      continue;
    }
    RunUntil(loop_, [this] { return stopped_ || wakeDue_ || end_ || !queue_.empty(); });
  }
}

}  // namespace hushmere::ctl
