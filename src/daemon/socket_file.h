// The control socket file: where it lives by default, how its path is made
// ready (directory, its privacy, stale file, refusals), and the listener on
// it. The socket I/O itself is net/.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "net/listener.h"

namespace hushmere::daemon {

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
