/*
 * A blocking Unix stream connection that several threads may use while another closes it, and the
 * connect that makes one. Each operation counts itself in through enter and out through leave,
 * under mu_. Close sets closed_ so no new operation starts, shuts the socket down to wake blocked
 * ones, waits for the count to reach zero, and only then closes the descriptor. Dial wraps
 * DialFd's descriptor in a shared Conn.
 */
#include "net/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "net/address.h"
#include "net/error.h"

namespace hushmere::net {
namespace {

timeval toTimeval(base::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A zero SO_SNDTIMEO means no limit, so a zero or negative timeout becomes 1 µs. A timeout of
  // 1.5 s gives {1, 500000}.
  if (us < 1) us = 1;
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

}  // namespace

base::Result<Fd> DialFd(const std::string& path, base::Duration timeout) {
  auto [addr, addrErr] = MakeAddress(path);
  if (addrErr) return {Fd(), base::Error::Wrap("connect", addrErr)};
  // The empty path would autobind on bind, but it names no peer to connect to.
  if (path.empty()) return {Fd(), ErrnoError("connect", EINVAL)};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {Fd(), ErrnoError("socket", errno)};
  // A Unix stream connect waits only while the listener's queue is full; the
  // send timeout bounds that wait.
  timeval tv = toTimeval(timeout);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr.sa), addr.len) != 0) {
    int e = errno;
    // A connect that ran out the send timeout fails with EAGAIN, which is reported as ETIMEDOUT.
    return {Fd(), ErrnoError("connect", e == EAGAIN ? ETIMEDOUT : e)};
  }
  // Clears the limit so later sends on the descriptor block as usual.
  timeval none{};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return {std::move(fd), {}};
}

base::Result<std::shared_ptr<Conn>> Dial(const std::string& path, base::Duration timeout) {
  auto [fd, err] = DialFd(path, timeout);
  if (err) return {nullptr, err};
  // Release hands ownership to Conn, whose Close or destructor closes the descriptor exactly once.
  return {std::make_shared<Conn>(fd.Release()), {}};
}

Conn::Conn(int fd) : fd_(fd) {}

Conn::~Conn() {
  if (!closed_ && fd_ >= 0) ::close(fd_);
}

bool Conn::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void Conn::leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

base::Result<size_t> Conn::Read(char* buf, size_t size) {
  if (!enter()) return {0, base::Error::Wrap("read", ErrClosed)};
  ssize_t n;
  do {
    n = ::recv(fd_, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  // errno is kept before leave, whose locking may change it.
  int e = errno;
  leave();
  {
    std::lock_guard lock(mu_);
    // Checked after recv because a recv woken by Close's shutdown sees 0 bytes, which would
    // otherwise read as the end of the stream.
    if (closed_) return {0, base::Error::Wrap("read", ErrClosed)};
  }
  if (n < 0) return {0, ErrnoError("read", e)};
  return {static_cast<size_t>(n), {}};
}

base::Error Conn::Write(std::string_view data, base::Duration timeout) {
  if (!enter()) return base::Error::Wrap("write", ErrClosed);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::Error err;
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = ErrnoError("write", errno);
      break;
    }
    // Rounded up to whole milliseconds, so 0.4 ms left still polls 1 ms instead of failing early.
    // The poll ends on room, on shutdown or on timeout, and then send is retried.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = base::Error::Wrap("write", ErrWriteTimeout);
      break;
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
  }
  leave();
  std::lock_guard lock(mu_);
  // A failure caused by Close's shutdown, such as a broken pipe, is reported as ErrClosed; a
  // completed write still succeeds.
  if (err && closed_) return base::Error::Wrap("write", ErrClosed);
  return err;
}

base::Error Conn::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return base::Error::Wrap("close", ErrClosed);
  closed_ = true;
  // Wakes a blocked recv (it sees the end) and a poll for room to write.
  ::shutdown(fd_, SHUT_RDWR);
  // wait releases mu_ so running operations can leave, while closed_ already keeps enter from
  // admitting new ones.
  idle_.wait(lock, [this] { return active_ == 0; });
  int r = ::close(fd_);
  int e = errno;
  fd_ = -1;
  if (r != 0 && e != EINTR) return ErrnoError("close", e);
  return {};
}

base::Result<uid_t> Conn::PeerUid() {
  if (!enter()) return {0, base::Error::Wrap("peer credentials", ErrClosed)};
  ucred cred{};
  socklen_t len = sizeof cred;
  int r = ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  int e = errno;
  leave();
  if (r != 0) return {0, ErrnoError("peer credentials", e)};
  return {cred.uid, {}};
}

}  // namespace hushmere::net
