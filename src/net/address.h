// The Unix-domain socket address of a path.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace hushmere::net {

// Longest path a socket file can have: sun_path less its terminating NUL. An
// abstract "@name" address may use the whole of sun_path, the "@" standing for
// the leading NUL.
inline constexpr size_t kMaxSocketPathBytes = 107;
inline constexpr size_t kMaxAbstractAddressBytes = 108;

struct Address {
  sockaddr_un sa{};
  socklen_t len = 0;
};

// "@name" is the abstract address name; the empty path asks the kernel for an
// address of its choosing (autobind) when bound. Too long a path is an error.
base::Result<Address> MakeAddress(const std::string& path);

// True for a path that names a file in the file system: not empty and not an
// abstract "@name".
inline bool HasSocketFile(const std::string& path) { return !path.empty() && path[0] != '@'; }

// A path to name inside the directory that the descriptor dir refers to,
// whatever path that directory has by now: "/proc/self/fd/<dir>/<name>".
// Empty when that does not fit in an address or /proc is not mounted.
std::string PathIn(int dir, const std::string& name);

}  // namespace hushmere::net
