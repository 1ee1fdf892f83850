// A listening Unix stream socket that owns its socket file.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "net/fd.h"

namespace hushmere::net {

// The first Close removes the socket file (failure ignored) and then closes
// the socket; later closes fail with ErrClosed. The socket itself is
// non-blocking: the loop watches FdForWatch and calls TryAccept when it is
// readable. One bound inside a directory descriptor (ListenIn) removes its
// file through that descriptor, never by a path that may name another
// directory by then.
class Listener {
 public:
  Listener(Fd fd, std::string path);
  Listener(Fd fd, std::string path, Fd dir, std::string name);
  ~Listener();  // closes when nobody did
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next pending connection, non-blocking and close-on-exec, without
  // waiting: Errno(EAGAIN) itself when none is pending, ErrClosed (wrapped)
  // after Close, or the accept failure with its code ("accept: ...").
  base::Result<Fd> TryAccept();
  base::Error Close();

  // The listening descriptor, for a loop to watch; -1 after Close.
  int FdForWatch() const { return fd_.Get(); }
  // The path it was bound to ("@name" for an abstract address).
  const std::string& Path() const { return path_; }
  // Removes what is at its path now (through its directory when it has one):
  // true when something was removed, false when nothing was there or it has
  // no file, and "remove <path>: ..." when the removal failed.
  base::Result<bool> RemoveFile();

 private:
  Fd fd_;
  const std::string path_;
  const Fd dir_;            // the directory its file is in, when bound through one
  const std::string name_;  // its file's name in dir_
  bool closed_ = false;
};

// Binds and listens on path ("@name": the abstract address; ""; an address the
// kernel picks). Nothing is left listening, and no file is left at path, when
// it fails ("bind: ...", "listen: ...").
base::Result<std::shared_ptr<Listener>> Listen(const std::string& path);

// Binds name inside the directory dir (a descriptor; O_PATH will do) and
// listens, so that the file lands in that very directory whatever its path
// names meanwhile: through PathIn, or where that is empty, by binding name
// with dir as the working directory for the moment and changing back (during
// start-up, when nothing else looks up a relative path). path is what Path()
// gives. Fails as Listen does, leaving no file in dir.
base::Result<std::shared_ptr<Listener>> ListenIn(Fd dir, const std::string& name, const std::string& path);

}  // namespace hushmere::net
