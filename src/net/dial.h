// Connecting to a Unix stream socket: what the client and the socket-file
// probe use. Reading and writing are the caller's, without blocking on its
// loop (io.h).
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "net/fd.h"

namespace hushmere::net {

// Connects to the socket at path ("@name": abstract), giving up after
// timeout, and gives the descriptor (blocking, close-on-exec). A refusal
// keeps its code: IsErrno(err, ECONNREFUSED).
base::Result<Fd> DialFd(const std::string& path, base::Duration timeout);

}  // namespace hushmere::net
