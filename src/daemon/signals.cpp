#include "daemon/signals.h"

#include <signal.h>

namespace hushmere::daemon {
namespace {

constexpr int kTermination[] = {SIGTERM, SIGINT, SIGQUIT, SIGABRT};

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

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTermination) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::vector<base::Source> OnTerminationSignals(base::Loop& loop, std::function<void(const std::string& name)> fn) {
  std::vector<base::Source> sources;
  for (int sig : kTermination) {
    sources.push_back(loop.OnSignal(sig, [fn, sig] { fn(signalName(sig)); }));
  }
  return sources;
}

}  // namespace hushmere::daemon
