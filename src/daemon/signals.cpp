#include "daemon/signals.h"

#include <signal.h>

#include <cerrno>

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

}  // namespace

void SubscribeTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that went away makes a write fail, never ends the process.
  signal(SIGPIPE, SIG_IGN);
}

std::string WaitForTerminationSignal() {
  sigset_t set = terminationSet();
  for (;;) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig > 0) return signalName(sig);
    if (errno != EINTR) return "unknown";
  }
}

}  // namespace hushmere::daemon
