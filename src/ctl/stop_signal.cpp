/*
 * Turns SIGINT and SIGTERM into a readable pipe: the first call makes a non-blocking,
 * close-on-exec pipe and installs onStop for both signals, and every later call returns the same
 * read end without touching the handlers.
 */
#include "ctl/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace hushmere::ctl {
namespace {

int gWriteFd = -1;  // written from the handler only; set before it is installed
int gReadFd = -1;

void onStop(int) {
  int saved = errno;
  char b = 1;
  // Non-blocking: a full pipe already says "stop".
  [[maybe_unused]] ssize_t n = ::write(gWriteFd, &b, 1);
  errno = saved;
}

}  // namespace

base::Result<int> StopSignalFd() {
  if (gReadFd >= 0) return {gReadFd, {}};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return {-1, base::Error::New(std::string("creating the signal pipe: ") + std::strerror(errno))};
  }
  gReadFd = fds[0];
  gWriteFd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // SA_RESTART lets system calls interrupted by the handler go on; the stop is seen only through
  // the pipe.
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      return {-1, base::Error::New(std::string("installing the signal handler: ") + std::strerror(errno))};
    }
  }
  return {gReadFd, {}};
}

}  // namespace hushmere::ctl
