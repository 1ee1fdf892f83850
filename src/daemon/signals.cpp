#include "daemon/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hushmere::daemon {
namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGABRT}) sigaddset(&set, sig);
  return set;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    default: return "unknown";
  }
}

// The queue with room for one signal. Blocked signals that are merely pending
// lose the order in which they came (the kernel hands out the lowest number
// first), so a thread of its own takes each one as it arrives: the first one
// fills the queue, later ones find it full and are dropped.
struct signalQueue {
  std::mutex mu;
  std::condition_variable cv;
  int sig = 0;  // guarded by mu; 0 while empty
};

// Never destroyed: the receiving thread runs until the process ends.
signalQueue& queue() {
  static auto* const q = new signalQueue();
  return *q;
}

void receiveSignals() {
  sigset_t set = terminationSet();
  for (;;) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig <= 0) continue;  // EINTR
    signalQueue& q = queue();
    std::lock_guard lock(q.mu);
    if (q.sig == 0) {
      q.sig = sig;
      q.cv.notify_all();
    }
  }
}

}  // namespace

void SubscribeTerminationSignals() {
  sigset_t set = terminationSet();
  // Every thread made from here on inherits the mask, so the four signals
  // reach only the receiving thread's sigwaitinfo and never end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that went away makes a write fail, never ends the process.
  signal(SIGPIPE, SIG_IGN);
  queue();
  std::thread(receiveSignals).detach();
}

std::string WaitForTerminationSignal() {
  signalQueue& q = queue();
  std::unique_lock lock(q.mu);
  q.cv.wait(lock, [&] { return q.sig != 0; });
  return signalName(q.sig);
}

}  // namespace hushmere::daemon
