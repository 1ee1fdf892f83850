// Errors of the Unix-socket layer. A system call's failure keeps its errno
// (base/errno.h).
#pragma once

#include <string>

#include "base/errno.h"
#include "base/error.h"

namespace hushmere::net {

// What an operation on a connection or listener reports once this process has
// closed it; recognisable with base::Is also when wrapped.
inline const base::Error ErrClosed = base::Error::New("use of closed network connection");
// A write that could not complete in time.
inline const base::Error ErrWriteTimeout = base::Error::New("i/o timeout");

using base::Errno;
using base::ErrnoError;
using base::IsErrno;

}  // namespace hushmere::net
