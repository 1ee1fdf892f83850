// A listening Unix stream socket that owns its socket file.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "net/conn.h"
#include "net/fd.h"

namespace hushmere::net {

// The first Close removes the socket file (failure ignored) and then closes
// the socket; later closes fail with ErrClosed. The socket itself is
// non-blocking: a loop may watch Fd() and call TryAccept when it is readable,
// and a thread may wait in Accept, which Close wakes.
class Listener {
 public:
  Listener(Fd fd, Fd wake, std::string path);
  ~Listener();  // closes when nobody did
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; ErrClosed (wrapped) once Close has run.
  base::Result<std::shared_ptr<Conn>> Accept();
  // The next pending connection, non-blocking and close-on-exec, without
  // waiting: Errno(EAGAIN) itself when none is pending, ErrClosed (wrapped)
  // after Close, or the accept failure with its code ("accept: ...").
  base::Result<Fd> TryAccept();
  base::Error Close();

  // The listening descriptor, for a loop to watch; -1 after Close.
  int FdForWatch();
  // The path it was bound to ("@name" for an abstract address).
  const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  Fd fd_;                // guarded by mu_ for closing
  Fd wake_;              // eventfd, written by Close to end a waiting Accept
  const std::string path_;
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // running Accept and TryAccept calls; guarded by mu_
};

// Binds and listens on path ("@name": the abstract address; ""; an address the
// kernel picks). Nothing is left listening, and no file is left at path, when
// it fails ("bind: ...", "listen: ...").
base::Result<std::shared_ptr<Listener>> Listen(const std::string& path);

}  // namespace hushmere::net
