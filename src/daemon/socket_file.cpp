#include "daemon/socket_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/quote.h"

namespace hushmere::daemon {

base::Error ErrnoError(const std::string& op, int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form: may return a static string
  std::string msg = text ? text : "unknown error";
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return base::Error::New(op + ": " + msg);
}

namespace {

std::string envNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The directory part: the text before the last "/", "/" for a file in the
// root, "." when there is no "/".
std::string socketDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir " + dir, ENOTDIR);
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos) {
    std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    if (parent != trimmed) {
      if (base::Error err = mkdirAll(parent)) return err;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Someone else may have made it in between; that is as good.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir " + dir, e);
  }
  return {};
}

// The socket address for path: "@name" is abstract, the empty path asks the
// kernel for an address of its choosing (autobind) when bound.
base::Result<socklen_t> makeAddress(const std::string& path, sockaddr_un* sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  const size_t base = offsetof(sockaddr_un, sun_path);
  if (path.empty()) return {static_cast<socklen_t>(base), {}};
  if (path[0] == '@') {
    if (path.size() > kMaxAbstractAddressBytes) {
      return {0, base::Error::New("address is " + std::to_string(path.size()) + " bytes long, at most " +
                                  std::to_string(kMaxAbstractAddressBytes) + " fit")};
    }
    std::memcpy(sa->sun_path + 1, path.data() + 1, path.size() - 1);
    return {static_cast<socklen_t>(base + path.size()), {}};
  }
  if (path.size() > kMaxSocketPathBytes) {
    return {0, base::Error::New("path is " + std::to_string(path.size()) + " bytes long, at most " +
                                std::to_string(kMaxSocketPathBytes) + " fit")};
  }
  std::memcpy(sa->sun_path, path.data(), path.size());
  return {static_cast<socklen_t>(base + path.size() + 1), {}};
}

timeval toTimeval(base::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1) us = 1;
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string defaultSocketPath() {
  std::string base = envNonEmpty("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = envNonEmpty("HOME");
    if (!home.empty()) {
      base = home + "/.config";
    } else {
      base = envNonEmpty("TMPDIR");
      if (base.empty()) base = "/tmp";
    }
  }
  return CleanPath(base + "/veltmoor/hushmere/hushmere.sock");
}

base::Error prepareSocketFile(const std::string& path) {
  if (base::Error err = mkdirAll(socketDir(path))) {
    return base::Error::Wrap("failed creating socket directory", err);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Error::Wrap("failed checking socket file", ErrnoError("stat " + path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return base::Error::New("socket path " + base::Quote(path) + " exists and is not a socket");
  }
  auto [probe, dialErr] = DialSocket(path, kProbeTimeout);
  if (!dialErr) {
    (void)probe->Close();
    return base::Error::New("socket path " + base::Quote(path) + " is already in use");
  }
  // Refused, timed out or not permitted: nobody serves there any more.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::Wrap("failed removing stale socket file", ErrnoError("remove " + path, errno));
  }
  return {};
}

base::Result<std::shared_ptr<Listener>> listenSocket(const std::string& path) {
  if (base::Error err = prepareSocketFile(path)) return {nullptr, err};
  auto fail = [&](base::Error cause) {
    return base::Result<std::shared_ptr<Listener>>{
        nullptr, base::Error::Wrap("failed listening on socket file " + base::Quote(path), cause)};
  };
  sockaddr_un sa{};
  auto [len, addrErr] = makeAddress(path, &sa);
  if (addrErr) return fail(base::Error::Wrap("bind", addrErr));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(ErrnoError("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(ErrnoError("bind", e));
  }
  const bool hasFile = !path.empty() && path[0] != '@';
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    if (hasFile) ::unlink(path.c_str());  // nothing listens there; leave nothing behind
    return fail(ErrnoError("listen", e));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    if (hasFile) ::unlink(path.c_str());
    return fail(ErrnoError("eventfd", e));
  }
  return {std::make_shared<Listener>(fd, wake, path), {}};
}

base::Result<std::shared_ptr<Conn>> DialSocket(const std::string& path, base::Duration timeout) {
  sockaddr_un sa{};
  auto [len, addrErr] = makeAddress(path, &sa);
  if (addrErr) return {nullptr, base::Error::Wrap("connect", addrErr)};
  if (path.empty()) return {nullptr, ErrnoError("connect", EINVAL)};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, ErrnoError("socket", errno)};
  // A Unix stream connect waits only while the listener's queue is full; the
  // send timeout bounds that wait.
  timeval tv = toTimeval(timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, ErrnoError("connect", e == EAGAIN ? ETIMEDOUT : e)};
  }
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return {std::make_shared<Conn>(fd), {}};
}

// --- Conn -------------------------------------------------------------------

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
  int e = errno;
  leave();
  {
    std::lock_guard lock(mu_);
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
  if (err && closed_) return base::Error::Wrap("write", ErrClosed);
  return err;
}

base::Error Conn::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return base::Error::Wrap("close", ErrClosed);
  closed_ = true;
  // Wakes a blocked recv (it sees the end) and a poll for room to write.
  ::shutdown(fd_, SHUT_RDWR);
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

// --- Listener ---------------------------------------------------------------

Listener::Listener(int fd, int wakeFd, std::string path) : fd_(fd), wakeFd_(wakeFd), path_(std::move(path)) {}

Listener::~Listener() { (void)Close(); }

base::Result<std::shared_ptr<Conn>> Listener::Accept() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {nullptr, base::Error::Wrap("accept", ErrClosed)};
    ++active_;
  }
  std::shared_ptr<Conn> conn;
  base::Error err;
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      conn = std::make_shared<Conn>(c);
      break;
    }
    int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED) {
      err = ErrnoError("accept", e);
      break;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r > 0 && (p[1].revents & POLLIN)) {
      err = base::Error::Wrap("accept", ErrClosed);
      break;
    }
  }
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
  if (closed_) {
    // Close has run meanwhile: the caller must not get a connection it would
    // serve after the listener is gone.
    if (conn) (void)conn->Close();
    return {nullptr, base::Error::Wrap("accept", ErrClosed)};
  }
  return {conn, err};
}

base::Error Listener::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return base::Error::Wrap("close", ErrClosed);
  closed_ = true;
  if (!path_.empty() && path_[0] != '@') ::unlink(path_.c_str());  // a failure is of no use to anyone
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  idle_.wait(lock, [this] { return active_ == 0; });
  int r = ::close(fd_);
  int e = errno;
  ::close(wakeFd_);
  fd_ = wakeFd_ = -1;
  if (r != 0 && e != EINTR) return ErrnoError("close", e);
  return {};
}

}  // namespace hushmere::daemon
