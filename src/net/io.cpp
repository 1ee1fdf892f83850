/*
 * Non-blocking socket calls for a loop-driven connection. Each one retries on EINTR and turns
 * EAGAIN or EWOULDBLOCK into the bare Errno(EAGAIN) that WouldBlock matches. Any other failure
 * keeps its code and is named by its operation.
 */
#include "net/io.h"

#include <limits.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "net/error.h"

namespace hushmere::net {

bool WouldBlock(const base::Error& err) { return err.SameAs(Errno(EAGAIN)); }

base::Result<size_t> ReadSome(int fd, char* buf, size_t size) {
  ssize_t n;
  do {
    // MSG_DONTWAIT makes this one call non-blocking even on a blocking descriptor.
    n = ::recv(fd, buf, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {static_cast<size_t>(n), {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, Errno(EAGAIN)};
  return {0, ErrnoError("read", errno)};
}

base::Result<size_t> WriteSome(int fd, std::string_view data) {
  ssize_t n;
  do {
    n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {static_cast<size_t>(n), {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, Errno(EAGAIN)};
  return {0, ErrnoError("write", errno)};
}

base::Result<size_t> WriteSomeOf(int fd, std::span<const std::string_view> parts) {
  // At most 64 parts go in one sendmsg, fewer if IOV_MAX is smaller. Of 100 parts, only the first
  // 64 are offered, and the returned count covers only those.
  iovec iov[IOV_MAX < 64 ? IOV_MAX : 64];
  size_t count = 0;
  for (std::string_view p : parts) {
    if (count == sizeof iov / sizeof iov[0]) break;
    // iovec takes a non-const pointer, but sendmsg only reads through it.
    iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {static_cast<size_t>(n), {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, Errno(EAGAIN)};
  return {0, ErrnoError("write", errno)};
}

base::Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return {0, ErrnoError("peer credentials", errno)};
  }
  return {cred.uid, {}};
}

base::Result<size_t> UnreadBytes(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return {0, ErrnoError("unread bytes", errno)};
  // A negative count from the kernel is taken as zero.
  return {static_cast<size_t>(n < 0 ? 0 : n), {}};
}

}  // namespace hushmere::net
