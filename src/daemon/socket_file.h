// The control socket file: where it lives by default, how its path is made
// ready (directory, its privacy, stale file, refusals), and the listener on
// it. The socket I/O itself is net/.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "wire/socket_path.h"
#include "net/listener.h"

namespace hushmere::daemon {

// How long the probe of an existing socket file waits for a connection.
inline constexpr base::Duration kProbeTimeout = std::chrono::milliseconds(100);

using wire::CleanPath;
using wire::defaultSocketPath;

// Makes path ready for listening: creates its directory (mode 0700, parents
// included), refuses a directory that others could tamper with, refuses
// anything that is not a socket and a socket a live process accepts on, and
// removes a stale socket file. Every directory on the way to the socket, from
// the root down and through the targets of symbolic links, must be owned by
// this user or root and not writable by group or others unless its sticky bit
// is set; a symbolic link on the way must be owned by this user or root. The
// directory is opened one level at a time without following links, so what is
// judged is what is used. An abstract "@name" or empty path has no file to
// protect: its directory is made but not judged.
base::Error prepareSocketFile(const std::string& path);

// prepareSocketFile, then a listener bound to path ("@name": the abstract
// address name, no file). The bind, and the listener's removal of its file at
// shutdown, go through the directory that was judged, never by a path that
// may name another directory by then.
base::Result<std::shared_ptr<net::Listener>> listenSocket(const std::string& path);

}  // namespace hushmere::daemon
