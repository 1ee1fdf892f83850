/*
 * Builds socket addresses with their exact lengths from path strings. It also finds a /proc path
 * that reaches a name inside a directory descriptor.
 */
#include "net/address.h"

#include <unistd.h>

#include <cstring>

namespace hushmere::net {

base::Result<Address> MakeAddress(const std::string& path) {
  Address a;
  a.sa.sun_family = AF_UNIX;
  const size_t base = offsetof(sockaddr_un, sun_path);
  if (path.empty()) {
    a.len = static_cast<socklen_t>(base);
    return {a, {}};
  }
  if (path[0] == '@') {
    if (path.size() > kMaxAbstractAddressBytes) {
      return {{}, base::Error::New("address is " + std::to_string(path.size()) + " bytes long, at most " +
                                   std::to_string(kMaxAbstractAddressBytes) + " fit")};
    }
    // sun_path[0] stays zero from value-initialisation and plays the "@". The length has no
    // trailing NUL, so "@x" gives base + 2.
    std::memcpy(a.sa.sun_path + 1, path.data() + 1, path.size() - 1);
    a.len = static_cast<socklen_t>(base + path.size());
    return {a, {}};
  }
  if (path.size() > kMaxSocketPathBytes) {
    return {{}, base::Error::New("path is " + std::to_string(path.size()) + " bytes long, at most " +
                                 std::to_string(kMaxSocketPathBytes) + " fit")};
  }
  std::memcpy(a.sa.sun_path, path.data(), path.size());
  // A file path's length counts its terminating NUL, which is already zero in sa: "/tmp/s" gives
  // base + 7.
  a.len = static_cast<socklen_t>(base + path.size() + 1);
  return {a, {}};
}

std::string PathIn(int dir, const std::string& name) {
  std::string at = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  // Only whether /proc is mounted is tested; dir and name are not looked up here.
  if (at.size() > kMaxSocketPathBytes || ::access("/proc/self/fd", F_OK) != 0) return {};
  return at;
}

}  // namespace hushmere::net
