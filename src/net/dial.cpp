/*
 * Connects a blocking, close-on-exec Unix stream socket to a path or abstract name. The connect is
 * bounded by a send timeout that is cleared again on success.
 */
#include "net/dial.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "net/address.h"
#include "net/error.h"

namespace hushmere::net {
namespace {

timeval toTimeval(base::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A zero SO_SNDTIMEO means no limit, so at least 1 µs is set.
  if (us < 1) us = 1;
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

}  // namespace

base::Result<Fd> DialFd(const std::string& path, base::Duration timeout) {
  auto [addr, addrErr] = MakeAddress(path);
  if (addrErr) return {Fd(), base::Error::Wrap("connect", addrErr)};
  // Autobind's empty address names no peer to connect to.
  if (path.empty()) return {Fd(), ErrnoError("connect", EINVAL)};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {Fd(), ErrnoError("socket", errno)};
  // A Unix stream connect waits only while the listener's queue is full; the
  // send timeout bounds that wait.
  timeval tv = toTimeval(timeout);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr.sa), addr.len) != 0) {
    int e = errno;
    // EAGAIN here is the send timeout running out.
    return {Fd(), ErrnoError("connect", e == EAGAIN ? ETIMEDOUT : e)};
  }
  // Later sends block without limit again.
  timeval none{};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return {std::move(fd), {}};
}

}  // namespace hushmere::net
