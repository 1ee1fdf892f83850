#include "daemon/socket_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/quote.h"
#include "net/address.h"
#include "net/conn.h"
#include "net/error.h"

namespace hushmere::daemon {
namespace {

// The directory part: the text before the last "/", "/" for a file in the
// root, "." when there is no "/".
std::string socketDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return net::ErrnoError("mkdir " + dir, ENOTDIR);
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos) {
    std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    if (parent != trimmed) {
      if (base::Error err = mkdirAll(parent)) return err;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Someone else may have made it in between; that is as good.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return net::ErrnoError("mkdir " + dir, e);
  }
  return {};
}

// Refuses a directory that someone other than this user (or root) could use
// to plant or swap the socket: the owner must be this user or root, and group
// or others may write to it only when the sticky bit keeps them from removing
// or renaming what is not theirs (as /tmp). Judged on the directory that dir
// resolves to, so a symbolic link into a foreign directory is refused too.
base::Error checkPrivate(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) {
    return base::Error::Wrap("failed checking socket directory", net::ErrnoError("realpath " + dir, errno));
  }
  std::string resolved(real);
  std::free(real);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    return base::Error::Wrap("failed checking socket directory", net::ErrnoError("stat " + resolved, errno));
  }
  std::string name = "socket directory " + base::Quote(resolved);
  if (resolved != dir) name += " (from " + base::Quote(dir) + ")";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return base::Error::New(name + " is owned by user ID " + std::to_string(st.st_uid) +
                            ", not by this user or root");
  }
  const bool byGroup = (st.st_mode & S_IWGRP) != 0;
  const bool byOthers = (st.st_mode & S_IWOTH) != 0;
  if ((byGroup || byOthers) && (st.st_mode & S_ISVTX) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const char* who = byGroup && byOthers ? "group and others" : byGroup ? "group" : "others";
    return base::Error::New(name + " is writable by " + who + " without the sticky bit (mode " + mode + ")");
  }
  return {};
}

}  // namespace

base::Error prepareSocketFile(const std::string& path) {
  const std::string dir = socketDir(path);
  if (base::Error err = mkdirAll(dir)) {
    return base::Error::Wrap("failed creating socket directory", err);
  }
  if (net::HasSocketFile(path)) {
    if (base::Error err = checkPrivate(dir)) return err;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Error::Wrap("failed checking socket file", net::ErrnoError("stat " + path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return base::Error::New("socket path " + base::Quote(path) + " exists and is not a socket");
  }
  auto [probe, dialErr] = net::Dial(path, kProbeTimeout);
  if (!dialErr) {
    (void)probe->Close();
    return base::Error::New("socket path " + base::Quote(path) + " is already in use");
  }
  // Refused, timed out or not permitted: nobody serves there any more.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::Wrap("failed removing stale socket file", net::ErrnoError("remove " + path, errno));
  }
  return {};
}

base::Result<std::shared_ptr<net::Listener>> listenSocket(const std::string& path) {
  if (base::Error err = prepareSocketFile(path)) return {nullptr, err};
  auto [listener, err] = net::Listen(path);
  if (err) return {nullptr, base::Error::Wrap("failed listening on socket file " + base::Quote(path), err)};
  return {listener, {}};
}

}  // namespace hushmere::daemon
