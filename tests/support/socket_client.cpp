/*
 * Connects a Unix stream socket to a filesystem path or an abstract address and moves lines over
 * it. Send writes until every byte is taken. ReadLine cuts lines out of buf_, and fill tops buf_
 * up from the socket until a deadline. When pump_ is set, every wait goes through PumpUntil, so
 * the default main context keeps running on this thread instead of the thread blocking in send or
 * poll. Once fill sets ended_, it stays set, and each later read fails at once.
 */
#include "socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "loop.h"

namespace hushmere::testing {

std::unique_ptr<SocketClient> SocketClient::Connect(const std::string& path, std::string* error) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An abstract name gives up its '@' for the leading NUL that sa{} already zeroed, so it may be
  // one byte longer than a filesystem path, which needs room for its terminating NUL.
  if (path.size() >= sizeof sa.sun_path + (path.starts_with("@") ? 1 : 0)) {
    if (error) *error = "path too long";
    return nullptr;
  }
  socklen_t len;
  // Abstract addresses count no terminator: "@bus" becomes sun_path "\0bus" with a length of the
  // offset plus 4, while "/tmp/s" gives the offset plus 7.
  if (path.starts_with("@")) {
    std::memcpy(sa.sun_path + 1, path.data() + 1, path.size() - 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  } else {
    std::memcpy(sa.sun_path, path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    if (error) *error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketClient>(fd);
}

SocketClient::~SocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool SocketClient::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE. MSG_DONTWAIT is
    // used only when pumping, because a blocking send on this thread would stop the very loop that
    // has to drain the socket.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | (pump_ ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (pump_ && errno == EAGAIN) {
        // The server reads only while the loop runs.
        bool room = PumpUntil([this] {
          pollfd p{fd_, POLLOUT, 0};
          return ::poll(&p, 1, 0) > 0;
        });
        // If PumpUntil gives up before the socket has room, the send counts as refused, even
        // though part of data may already have gone out.
        if (!room) return false;
        continue;
      }
      return false;
    }
    // A short write is normal for large data, so the loop goes on with whatever is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SocketClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  for (;;) {
    // Rounding up keeps a remainder under a millisecond from turning into a zero timeout, so 0.3
    // ms left waits 1 ms. A remainder of exactly zero still gets one poll that does not wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r;
    if (pump_) {
      // Any nonzero poll result, errors included, ends the pumping, so recv below is what reports
      // the problem.
      bool ready = PumpUntil([&] { return ::poll(&p, 1, 0) != 0; }, left);
      r = ready ? 1 : 0;
    } else {
      r = ::poll(&p, 1, static_cast<int>(left.count()));
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    char chunk[4096];
    // The recv does not block, because a readiness report may still find no data. EAGAIN then goes
    // back to poll under the same deadline.
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the server ended the stream, and a negative value means an error. Both end the
    // stream for good, so later fills return false at once.
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    // One chunk per call. ReadLine keeps calling fill until a line feed shows up or fill fails.
    return true;
  }
}

std::optional<std::string> SocketClient::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      // The line and its line feed are removed. Bytes after it stay in buf_ for the next ReadLine.
      buf_.erase(0, nl + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> SocketClient::Request(std::string_view line, std::chrono::milliseconds timeout) {
  if (!SendLine(line)) return std::nullopt;
  return ReadLine(timeout);
}

bool SocketClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    buf_.clear();
    // fill returning false while ended_ is still unset means the deadline passed before the server
    // closed.
    if (!fill(deadline) && !ended_) return false;
  }
  return true;
}

void SocketClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

}  // namespace hushmere::testing
