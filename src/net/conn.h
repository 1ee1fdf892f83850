// A blocking Unix stream connection and the dial that makes one: what the
// socket-file probe uses. The daemon's own connections, and the client's
// (DialFd), are read and written without blocking on their loop (io.h).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "net/fd.h"

namespace hushmere::net {

// One accepted (or connected) Unix stream connection. Any thread may read,
// write and close it at the same time; Close wakes a blocked Read or Write,
// and the descriptor is released only once no operation uses it any more, so
// a closed descriptor number is never read by mistake after reuse.
class Conn {
 public:
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Up to size bytes; 0 bytes and no error is the end of the stream.
  // ErrClosed (wrapped) once Close has run.
  base::Result<size_t> Read(char* buf, size_t size);
  // All of data, or an error; gives up with ErrWriteTimeout when the peer
  // takes nothing for longer than timeout. Never raises SIGPIPE.
  base::Error Write(std::string_view data, base::Duration timeout);
  // Shuts both directions down, waits for running operations to leave, and
  // releases the descriptor. A second close gives ErrClosed (wrapped).
  base::Error Close();

  // The user id of the peer, from the kernel (SO_PEERCRED).
  base::Result<uid_t> PeerUid();

 private:
  bool enter();  // false when closed; counts a running operation
  void leave();

  std::mutex mu_;
  std::condition_variable idle_;
  int fd_;               // guarded by mu_ for closing; read freely by running operations
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // running operations; guarded by mu_
};

// Connects to the socket at path ("@name": abstract), giving up after timeout.
// A refusal keeps its code: IsErrno(err, ECONNREFUSED).
base::Result<std::shared_ptr<Conn>> Dial(const std::string& path, base::Duration timeout);
// The same connect, giving the descriptor itself (blocking, close-on-exec)
// to a caller that does its own I/O on a loop.
base::Result<Fd> DialFd(const std::string& path, base::Duration timeout);

}  // namespace hushmere::net
