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
// included), refuses a directory that others could tamper with (owned by
// someone other than this user or root, or writable by group or others without
// the sticky bit, judged after resolving symbolic links), refuses anything that
// is not a socket and a socket a live process accepts on, and removes a stale
// socket file. An abstract "@name" or empty path has no file to protect: its
// directory is made but not judged.
base::Error prepareSocketFile(const std::string& path);

// prepareSocketFile, then a listener bound to path ("@name": the abstract
// address name, no file).
base::Result<std::shared_ptr<net::Listener>> listenSocket(const std::string& path);

}  // namespace hushmere::daemon
