#include "net/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "net/address.h"
#include "net/error.h"

namespace hushmere::net {

base::Result<std::shared_ptr<Listener>> Listen(const std::string& path) {
  auto [addr, addrErr] = MakeAddress(path);
  if (addrErr) return {nullptr, base::Error::Wrap("bind", addrErr)};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {nullptr, ErrnoError("socket", errno)};
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr.sa), addr.len) != 0) {
    return {nullptr, ErrnoError("bind", errno)};
  }
  auto fail = [&](const char* op, int e) {
    if (HasSocketFile(path)) ::unlink(path.c_str());  // nothing listens there; leave nothing behind
    return base::Result<std::shared_ptr<Listener>>{nullptr, ErrnoError(op, e)};
  };
  if (::listen(fd.Get(), SOMAXCONN) != 0) return fail("listen", errno);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("eventfd", errno);
  return {std::make_shared<Listener>(std::move(fd), std::move(wake), path), {}};
}

namespace {

// Binds sock to name inside dir (see ListenIn).
base::Error bindIn(int sock, int dir, const std::string& name) {
  if (std::string at = PathIn(dir, name); !at.empty()) {
    auto [addr, addrErr] = MakeAddress(at);
    if (addrErr) return base::Error::Wrap("bind", addrErr);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr.sa), addr.len) != 0) return ErrnoError("bind", errno);
    return {};
  }
  // A name that starts with "@" would be taken for an abstract address.
  auto [addr, addrErr] = MakeAddress(name.starts_with("@") ? "./" + name : name);
  if (addrErr) return base::Error::Wrap("bind", addrErr);
  Fd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!here) return ErrnoError("bind: open working directory", errno);
  if (::fchdir(dir) != 0) return ErrnoError("bind: change into socket directory", errno);
  int r = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr.sa), addr.len);
  int e = errno;
  if (::fchdir(here.Get()) != 0) {
    e = errno;
    if (r == 0) ::unlinkat(dir, name.c_str(), 0);
    return ErrnoError("bind: change back to working directory", e);
  }
  if (r != 0) return ErrnoError("bind", e);
  return {};
}

}  // namespace

base::Result<std::shared_ptr<Listener>> ListenIn(Fd dir, const std::string& name, const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {nullptr, ErrnoError("socket", errno)};
  if (base::Error err = bindIn(fd.Get(), dir.Get(), name)) return {nullptr, err};
  auto fail = [&](const char* op, int e) {
    ::unlinkat(dir.Get(), name.c_str(), 0);  // nothing listens there; leave nothing behind
    return base::Result<std::shared_ptr<Listener>>{nullptr, ErrnoError(op, e)};
  };
  if (::listen(fd.Get(), SOMAXCONN) != 0) return fail("listen", errno);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("eventfd", errno);
  return {std::make_shared<Listener>(std::move(fd), std::move(wake), path, std::move(dir), name), {}};
}

Listener::Listener(Fd fd, Fd wake, std::string path)
    : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)) {}

Listener::Listener(Fd fd, Fd wake, std::string path, Fd dir, std::string name)
    : fd_(std::move(fd)),
      wake_(std::move(wake)),
      path_(std::move(path)),
      dir_(std::move(dir)),
      name_(std::move(name)) {}

base::Result<bool> Listener::RemoveFile() {
  int r;
  if (dir_) {
    r = ::unlinkat(dir_.Get(), name_.c_str(), 0);
  } else if (HasSocketFile(path_)) {
    r = ::unlink(path_.c_str());
  } else {
    return {false, {}};
  }
  if (r == 0) return {true, {}};
  if (errno == ENOENT) return {false, {}};
  return {false, ErrnoError("remove " + path_, errno)};
}

Listener::~Listener() { (void)Close(); }

int Listener::FdForWatch() {
  std::lock_guard lock(mu_);
  return fd_.Get();
}

base::Result<Fd> Listener::TryAccept() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {Fd(), base::Error::Wrap("accept", ErrClosed)};
    ++active_;
  }
  int c;
  do {
    c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (c < 0 && errno == EINTR);
  int e = errno;
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
  if (c >= 0) return {Fd(c), {}};
  if (e == EAGAIN || e == EWOULDBLOCK) return {Fd(), Errno(EAGAIN)};
  return {Fd(), ErrnoError("accept", e)};
}

base::Result<std::shared_ptr<Conn>> Listener::Accept() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {nullptr, base::Error::Wrap("accept", ErrClosed)};
    ++active_;
  }
  std::shared_ptr<Conn> conn;
  base::Error err;
  for (;;) {
    int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      conn = std::make_shared<Conn>(c);
      break;
    }
    int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED) {
      err = ErrnoError("accept", e);
      break;
    }
    pollfd p[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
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
  (void)RemoveFile();  // a failure is of no use to anyone
  uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
  idle_.wait(lock, [this] { return active_ == 0; });
  int r = ::close(fd_.Release());
  int e = errno;
  wake_.Reset();
  if (r != 0 && e != EINTR) return ErrnoError("close", e);
  return {};
}

}  // namespace hushmere::net
