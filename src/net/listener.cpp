/*
 * Creates non-blocking, close-on-exec listening Unix stream sockets, bound either to a path or to
 * a name inside a directory descriptor, and accepts and closes on them. When listen fails, each
 * creation unlinks the file its bind made. Close removes the socket file first and then closes the
 * descriptor. RemoveFile unlinks through the kept directory descriptor when there is one, so the
 * name is removed in the directory the bind used.
 */
#include "net/listener.h"

#include <fcntl.h>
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
    // A failed bind made no file, so nothing is removed yet.
    return {nullptr, ErrnoError("bind", errno)};
  }
  auto fail = [&](const char* op, int e) {
    if (HasSocketFile(path)) ::unlink(path.c_str());  // nothing listens there; leave nothing behind
    return base::Result<std::shared_ptr<Listener>>{nullptr, ErrnoError(op, e)};
  };
  if (::listen(fd.Get(), SOMAXCONN) != 0) return fail("listen", errno);
  return {std::make_shared<Listener>(std::move(fd), path), {}};
}

namespace {

// Binds sock to name inside dir (see ListenIn).
base::Error bindIn(int sock, int dir, const std::string& name) {
  // The /proc route binds inside dir without touching the working directory.
  if (std::string at = PathIn(dir, name); !at.empty()) {
    auto [addr, addrErr] = MakeAddress(at);
    if (addrErr) return base::Error::Wrap("bind", addrErr);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr.sa), addr.len) != 0) return ErrnoError("bind", errno);
    return {};
  }
  // A name that starts with "@" would be taken for an abstract address.
  auto [addr, addrErr] = MakeAddress(name.starts_with("@") ? "./" + name : name);
  if (addrErr) return base::Error::Wrap("bind", addrErr);
  // The working directory is held by descriptor so it can be returned to even if its path changes
  // meanwhile.
  Fd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!here) return ErrnoError("bind: open working directory", errno);
  // Until the change back, every relative lookup in the process resolves in dir.
  if (::fchdir(dir) != 0) return ErrnoError("bind: change into socket directory", errno);
  int r = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr.sa), addr.len);
  // The bind's errno is kept before fchdir can overwrite it.
  int e = errno;
  if (::fchdir(here.Get()) != 0) {
    e = errno;
    // Unable to change back, a socket that did bind is unlinked through dir so no file is left
    // behind.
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
  return {std::make_shared<Listener>(std::move(fd), path, std::move(dir), name), {}};
}

Listener::Listener(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

Listener::Listener(Fd fd, std::string path, Fd dir, std::string name)
    : fd_(std::move(fd)),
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
  // A file that is already gone counts as nothing removed, not as a failure.
  if (errno == ENOENT) return {false, {}};
  return {false, ErrnoError("remove " + path_, errno)};
}

// Close's error, and the ErrClosed that follows an explicit Close, are dropped.
Listener::~Listener() { (void)Close(); }

base::Result<Fd> Listener::TryAccept() {
  // After Close, fd_ is -1; this check gives ErrClosed rather than accept4's EBADF.
  if (closed_) return {Fd(), base::Error::Wrap("accept", ErrClosed)};
  int c;
  do {
    c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (c < 0 && errno == EINTR);
  if (c >= 0) return {Fd(c), {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Fd(), Errno(EAGAIN)};
  return {Fd(), ErrnoError("accept", errno)};
}

base::Error Listener::Close() {
  if (closed_) return base::Error::Wrap("close", ErrClosed);
  closed_ = true;
  (void)RemoveFile();  // a failure is of no use to anyone
  // Release leaves fd_ at -1, so FdForWatch gives -1 and Fd's destructor closes nothing more.
  // EINTR from close is not reported.
  if (::close(fd_.Release()) != 0 && errno != EINTR) return ErrnoError("close", errno);
  return {};
}

}  // namespace hushmere::net
