// Errors of system calls (and of libsystemd, which reports errno values):
// ErrnoError(op, code) wraps the one fixed error value of that code, so
// callers recognise it by identity (IsErrno(err, ECONNRESET)) anywhere in a
// chain, whatever words the C library uses.
#pragma once

#include <string>

#include "base/error.h"

namespace hushmere::base {

// The fixed error of one errno value: the system's words for it, lower-cased
// like our own messages. The same value for the same code, for the life of
// the process; it costs no allocation after the first use of that code.
Error Errno(int code);

// "op: <the system's words for code>", wrapping Errno(code).
Error ErrnoError(const std::string& op, int code);

// True when err, or a cause in its chain, is Errno(code).
bool IsErrno(const Error& err, int code);

}  // namespace hushmere::base
