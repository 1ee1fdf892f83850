// The control socket file: where it lives by default, how its path is made
// ready (directory, stale file, refusals), and the Unix-domain stream listener
// and connections the socket front-end serves on.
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

namespace hushmere::daemon {

// What an operation on a connection or listener reports once this process has
// closed it; recognisable with base::Is also when wrapped.
inline const base::Error ErrClosed = base::Error::New("use of closed network connection");
// A bounded write that could not complete in time.
inline const base::Error ErrWriteTimeout = base::Error::New("i/o timeout");

// Longest path a socket file can have: sun_path less its terminating NUL. An
// abstract "@name" address may use the whole of sun_path, the "@" standing for
// the leading NUL.
inline constexpr size_t kMaxSocketPathBytes = 107;
inline constexpr size_t kMaxAbstractAddressBytes = 108;

// How long the probe of an existing socket file waits for a connection.
inline constexpr base::Duration kProbeTimeout = std::chrono::milliseconds(100);

// $XDG_CONFIG_HOME, else $HOME/.config, else $TMPDIR or /tmp, followed by
// veltmoor/hushmere/hushmere.sock and cleaned lexically. Reads only the
// environment.
std::string defaultSocketPath();

// The lexical clean of a slash-separated path: runs of "/" become one, "."
// elements go, ".." goes together with the element before it, a ".." right
// after the root goes, a trailing "/" goes. Empty gives ".".
std::string CleanPath(std::string_view path);

// Makes path ready for listening: creates its directory (mode 0700, parents
// included), refuses anything that is not a socket and a socket a live process
// accepts on, and removes a stale socket file.
base::Error prepareSocketFile(const std::string& path);

class Listener;

// prepareSocketFile, then a listener bound to path ("@name": the abstract
// address name, no file).
base::Result<std::shared_ptr<Listener>> listenSocket(const std::string& path);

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
  int fd_;           // guarded by mu_ for closing; read freely by running operations
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // running operations; guarded by mu_
};

// A listening Unix stream socket that owns its socket file: the first Close
// removes the file (failure ignored) and then closes the socket; later closes
// fail with ErrClosed. Accept can be woken by Close from another thread.
class Listener {
 public:
  Listener(int fd, int wakeFd, std::string path);
  ~Listener();  // closes when nobody did
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection; ErrClosed (wrapped) once Close has run.
  base::Result<std::shared_ptr<Conn>> Accept();
  base::Error Close();
  // The path it was bound to ("@name" for an abstract address).
  const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int fd_;
  int wakeFd_;           // eventfd, written by Close to end a waiting Accept
  const std::string path_;
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // running Accept calls; guarded by mu_
};

// "op: <the system's words for err>", lower-cased like our own messages.
base::Error ErrnoError(const std::string& op, int err);

// Connects to the socket at path ("@name": abstract), giving up after timeout.
// Used by the probe and by clients.
base::Result<std::shared_ptr<Conn>> DialSocket(const std::string& path, base::Duration timeout);

}  // namespace hushmere::daemon
