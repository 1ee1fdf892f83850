// Non-blocking I/O on a connected Unix stream socket, for a loop that is told
// when the descriptor is ready (watch.h). Nothing here waits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"

namespace hushmere::net {

// True for the error that ReadSome, WriteSome and TryAccept give when the
// descriptor has nothing for now: Errno(EAGAIN) itself, unwrapped.
bool WouldBlock(const base::Error& err);

// Up to size bytes; 0 bytes and no error is the end of the stream. Failures
// keep their code ("read: connection reset by peer").
base::Result<size_t> ReadSome(int fd, char* buf, size_t size);
// As much of data as the socket takes now, at least one byte or an error.
// Never raises SIGPIPE ("write: broken pipe").
base::Result<size_t> WriteSome(int fd, std::string_view data);
// As WriteSome, for the parts one after another in one call.
base::Result<size_t> WriteSomeOf(int fd, std::span<const std::string_view> parts);
// The user id of the peer, from the kernel (SO_PEERCRED).
base::Result<uid_t> PeerUid(int fd);
// What was written to the socket and its peer has not read yet, in the
// kernel's accounting (SIOCOUTQ: for a Unix socket the buffers it holds, which
// are let go as the peer reads them): it goes down when the peer reads.
base::Result<size_t> UnreadBytes(int fd);

}  // namespace hushmere::net
