// Errors of the Unix-socket layer. A system call's failure keeps its errno:
// ErrnoError(op, code) wraps the one fixed error value of that code, so callers
// recognise it by identity (base::Is(err, Errno(ECONNRESET))) anywhere in a
// chain, whatever words the C library uses.
#pragma once

#include <string>

#include "base/error.h"

namespace hushmere::net {

// What an operation on a connection or listener reports once this process has
// closed it; recognisable with base::Is also when wrapped.
inline const base::Error ErrClosed = base::Error::New("use of closed network connection");
// A write that could not complete in time.
inline const base::Error ErrWriteTimeout = base::Error::New("i/o timeout");

// The fixed error of one errno value: the system's words for it, lower-cased
// like our own messages. The same value for the same code, for the life of
// the process; it costs no allocation after the first use of that code.
base::Error Errno(int code);

// "op: <the system's words for code>", wrapping Errno(code).
base::Error ErrnoError(const std::string& op, int code);

// True when err, or a cause in its chain, is Errno(code).
bool IsErrno(const base::Error& err, int code);

}  // namespace hushmere::net
