#include "daemon/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/errno.h"

namespace hushmere::daemon {
namespace {

constexpr int kTermination[] = {SIGTERM, SIGINT, SIGQUIT, SIGABRT};

// The queue's one slot and the loop's wake-up; written by the handler, which
// runs with the four blocked, so that no two of them mix.
volatile sig_atomic_t gFirst = 0;
int gWake[2] = {-1, -1};

void onSignal(int sig) {
  const int saved = errno;
  if (gFirst == 0) gFirst = sig;
  // Non-blocking: a full pipe already says that a signal came.
  [[maybe_unused]] ssize_t n = ::write(gWake[1], "x", 1);
  errno = saved;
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

base::Error SubscribeTerminationSignals() {
  signal(SIGPIPE, SIG_IGN);
  if (::pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) return base::ErrnoError("watch signals: pipe", errno);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kTermination) sigaddset(&sa.sa_mask, sig);
  // Interrupted system calls go on: a signal only fills the queue.
  sa.sa_flags = SA_RESTART;
  for (int sig : kTermination) {
    if (::sigaction(sig, &sa, nullptr) != 0) return base::ErrnoError("watch signals: sigaction", errno);
  }
  return {};
}

base::Watch OnTerminationSignal(base::Loop& loop, std::function<void(const std::string& name)> fn) {
  auto delivered = std::make_shared<bool>(false);
  return loop.WatchFd(gWake[0], base::kReadable, [fn = std::move(fn), delivered](unsigned) {
    char drain[64];
    while (::read(gWake[0], drain, sizeof drain) > 0) {
    }
    if (*delivered || gFirst == 0) return;
    *delivered = true;
    fn(signalName(gFirst));
  });
}

}  // namespace hushmere::daemon
