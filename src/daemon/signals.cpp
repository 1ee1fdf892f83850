#include "daemon/signals.h"

#include <glib.h>
#include <pthread.h>
#include <signal.h>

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

// The queue with room for one signal, and who to tell. Blocked signals that
// are merely pending lose the order in which they came (the kernel hands out
// the lowest number first), so a thread of its own takes each one as it
// arrives: the first one fills the queue, later ones find it full and are
// dropped.
struct signalQueue {
  std::mutex mu;
  int sig = 0;                                         // guarded by mu; 0 while empty
  std::function<void(const std::string&)> handler;  // guarded by mu
  bool delivered = false;                              // guarded by mu
};

// Never destroyed: the receiving thread runs until the process ends.
signalQueue& queue() {
  static auto* const q = new signalQueue();
  return *q;
}

// Hands the queued signal to the handler on the loop, once both are there.
// An idle source attached to the default context from whichever thread gets
// here: it runs on the loop thread only, never on this one.
void deliverLocked(signalQueue& q) {
  if (q.delivered || q.sig == 0 || !q.handler) return;
  q.delivered = true;
  struct delivery {
    std::function<void(const std::string&)> handler;
    std::string name;
  };
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<delivery*>(data);
        d->handler(d->name);
        return G_SOURCE_REMOVE;
      },
      new delivery{q.handler, signalName(q.sig)}, [](gpointer data) { delete static_cast<delivery*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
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
      deliverLocked(q);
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

void OnTerminationSignal(std::function<void(const std::string& name)> fn) {
  signalQueue& q = queue();
  std::lock_guard lock(q.mu);
  q.handler = std::move(fn);
  deliverLocked(q);
}

}  // namespace hushmere::daemon
