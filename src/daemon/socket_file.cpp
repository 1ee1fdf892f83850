#include "daemon/socket_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "base/quote.h"
#include "net/address.h"
#include "net/dial.h"
#include "net/error.h"

namespace hushmere::daemon {
namespace {

// As many symbolic links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The directory part: the text before the last "/", "/" for a file in the
// root, "." when there is no "/".
std::string socketDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file's name in it: the text after the last "/".
std::string fileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The elements of path, in order, without empty ones and ".".
void appendElements(std::string_view path, std::deque<std::string>* out) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    if (!elem.empty() && elem != ".") out->emplace_back(elem);
    i = end + 1;
  }
}

base::Error creating(const std::string& op, int code) {
  return base::Error::Wrap("failed creating socket directory", net::ErrnoError(op, code));
}

base::Error checking(const std::string& op, int code) {
  return base::Error::Wrap("failed checking socket directory", net::ErrnoError(op, code));
}

bool trustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Why a directory is no safe place for the socket, or "" when it is: someone
// other than this user (or root) could plant or swap what is in it. Its owner
// must be this user or root, and group or others may write to it only when
// the sticky bit keeps them from removing or renaming what is not theirs (as
// /tmp).
std::string unfit(const struct stat& st) {
  if (!trustedOwner(st.st_uid)) {
    return "owned by user ID " + std::to_string(st.st_uid) + ", not by this user or root";
  }
  const bool byGroup = (st.st_mode & S_IWGRP) != 0;
  const bool byOthers = (st.st_mode & S_IWOTH) != 0;
  if ((byGroup || byOthers) && (st.st_mode & S_ISVTX) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const char* who = byGroup && byOthers ? "group and others" : byGroup ? "group" : "others";
    return std::string("writable by ") + who + " without the sticky bit (mode " + mode + ")";
  }
  return {};
}

// One directory on the way, open, and the path it was reached by, links
// resolved.
struct Level {
  net::Fd fd;
  std::string path;
};

// Judges the directory just opened: the socket directory itself when last,
// else one that it is under.
base::Error judge(const Level& level, const std::string& given, bool last) {
  struct stat st {};
  if (::fstat(level.fd.Get(), &st) != 0) return checking("stat " + level.path, errno);
  std::string why = unfit(st);
  if (why.empty()) return {};
  if (!last) {
    return base::Error::New("socket directory " + base::Quote(given) + " is under " + base::Quote(level.path) +
                            ", which is " + why);
  }
  std::string name = "socket directory " + base::Quote(level.path);
  if (level.path != given) name += " (from " + base::Quote(given) + ")";
  return base::Error::New(name + " is " + why);
}

bool onlyDots(const std::deque<std::string>& todo) {
  for (const std::string& e : todo) {
    if (e != ".") return false;
  }
  return true;
}

// Opens the socket directory given (relative to the working directory unless
// it starts with "/"), walking down from the root one directory at a time,
// each opened relative to the one before and never through a symbolic link
// (O_NOFOLLOW): what is judged is what is used, and nothing can be swapped in
// between. A symbolic link on the way is read and followed by the walk itself,
// when its owner is this user or root (others might replace it); the
// directories of its target are judged like all others. Every directory on
// the way must be fit (see unfit), from the root down, and missing ones are
// made, mode 0700, inside one already judged.
base::Result<net::Fd> openSocketDir(const std::string& given) {
  std::string start = given;
  if (start.empty() || start[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd || cwd[0] != '/') {  // gone, or not reachable from the root
      int e = cwd ? ENOENT : errno;
      std::free(cwd);
      return {net::Fd(), creating("getcwd", e)};
    }
    start = std::string(cwd) + "/" + given;
    std::free(cwd);
  }
  std::deque<std::string> todo;
  appendElements(start, &todo);

  std::vector<Level> levels;
  net::Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return {net::Fd(), creating("open /", errno)};
  levels.push_back(Level{std::move(root), "/"});
  if (base::Error err = judge(levels.back(), given, todo.empty())) return {net::Fd(), err};

  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    const Level& parent = levels.back();
    std::string here = parent.path == "/" ? "/" + name : parent.path + "/" + name;
    struct stat st {};
    if (::fstatat(parent.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return {net::Fd(), creating("open " + here, errno)};
      // Someone else may make it in between; it is judged all the same.
      if (::mkdirat(parent.fd.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return {net::Fd(), creating("mkdir " + here, errno)};
      }
    } else if (S_ISLNK(st.st_mode)) {
      if (!trustedOwner(st.st_uid)) {
        return {net::Fd(), base::Error::New("socket directory " + base::Quote(given) + " goes through " +
                                            base::Quote(here) + ", a symbolic link owned by user ID " +
                                            std::to_string(st.st_uid) + ", not by this user or root")};
      }
      if (++links > kMaxLinks) return {net::Fd(), creating("open " + here, ELOOP)};
      // Not sized by st_size: the link may have been replaced since.
      std::vector<char> target(PATH_MAX);
      ssize_t n = ::readlinkat(parent.fd.Get(), name.c_str(), target.data(), target.size());
      if (n < 0) return {net::Fd(), checking("readlink " + here, errno)};
      if (static_cast<size_t>(n) == target.size()) return {net::Fd(), checking("readlink " + here, ENAMETOOLONG)};
      std::string_view to(target.data(), static_cast<size_t>(n));
      std::deque<std::string> elems;
      appendElements(to, &elems);
      todo.insert(todo.begin(), elems.begin(), elems.end());
      if (to.starts_with("/")) levels.resize(1);
      continue;
    } else if (!S_ISDIR(st.st_mode)) {
      return {net::Fd(), creating("mkdir " + here, ENOTDIR)};
    }
    net::Fd fd(::openat(parent.fd.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return {net::Fd(), creating("open " + here, errno)};
    levels.push_back(Level{std::move(fd), std::move(here)});
    if (base::Error err = judge(levels.back(), given, onlyDots(todo))) return {net::Fd(), err};
  }
  return {std::move(levels.back().fd), {}};
}

// A path with a file: its directory, open and judged, and the file's name.
struct Prepared {
  net::Fd dir;
  std::string name;
};

base::Result<Prepared> prepareIn(const std::string& path) {
  auto [dir, err] = openSocketDir(socketDir(path));
  if (err) return {{}, err};
  Prepared p{std::move(dir), fileName(path)};
  struct stat st {};
  // Followed, as a path would be; "dir/" names the directory itself.
  if (::fstatat(p.dir.Get(), p.name.c_str(), &st, p.name.empty() ? AT_EMPTY_PATH : 0) != 0) {
    if (errno == ENOENT) return {std::move(p), {}};
    return {{}, base::Error::Wrap("failed checking socket file", net::ErrnoError("stat " + path, errno))};
  }
  if (!S_ISSOCK(st.st_mode)) {
    return {{}, base::Error::New("socket path " + base::Quote(path) + " exists and is not a socket")};
  }
  // The probe goes to the file in the directory judged; where no such path
  // fits, by the path itself: at worst it reaches another socket, and then
  // the start fails or removes nothing but our own file.
  std::string at = net::PathIn(p.dir.Get(), p.name);
  // Connected: somebody accepts there. The probe closes without a word.
  if (!net::DialFd(at.empty() ? path : at, kProbeTimeout).err) {
    return {{}, base::Error::New("socket path " + base::Quote(path) + " is already in use")};
  }
  // Refused, timed out or not permitted: nobody serves there any more.
  if (::unlinkat(p.dir.Get(), p.name.c_str(), 0) != 0 && errno != ENOENT) {
    return {{}, base::Error::Wrap("failed removing stale socket file", net::ErrnoError("remove " + path, errno))};
  }
  return {std::move(p), {}};
}

// An abstract "@name" or the empty path: no file of ours, no directory to
// judge; a file of that very name relative to the working directory is
// looked at as the path says.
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

base::Error prepareByPath(const std::string& path) {
  if (base::Error err = mkdirAll(socketDir(path))) {
    return base::Error::Wrap("failed creating socket directory", err);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Error::Wrap("failed checking socket file", net::ErrnoError("stat " + path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return base::Error::New("socket path " + base::Quote(path) + " exists and is not a socket");
  }
  if (!net::DialFd(path, kProbeTimeout).err) {
    return base::Error::New("socket path " + base::Quote(path) + " is already in use");
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::Wrap("failed removing stale socket file", net::ErrnoError("remove " + path, errno));
  }
  return {};
}

}  // namespace

base::Error prepareSocketFile(const std::string& path) {
  if (!net::HasSocketFile(path)) return prepareByPath(path);
  return prepareIn(path).err;
}

base::Result<std::shared_ptr<net::Listener>> listenSocket(const std::string& path) {
  auto wrap = [&](const base::Error& err) {
    return base::Result<std::shared_ptr<net::Listener>>{
        nullptr, base::Error::Wrap("failed listening on socket file " + base::Quote(path), err)};
  };
  if (!net::HasSocketFile(path)) {
    if (base::Error err = prepareByPath(path)) return {nullptr, err};
    auto [listener, err] = net::Listen(path);
    if (err) return wrap(err);
    return {listener, {}};
  }
  auto [prepared, err] = prepareIn(path);
  if (err) return {nullptr, err};
  // Clients find the socket by its path, so that must fit in an address,
  // although the bind itself goes through the directory.
  if (auto [addr, addrErr] = net::MakeAddress(path); addrErr) return wrap(base::Error::Wrap("bind", addrErr));
  auto [listener, listenErr] = net::ListenIn(std::move(prepared.dir), prepared.name, path);
  if (listenErr) return wrap(listenErr);
  return {listener, {}};
}

}  // namespace hushmere::daemon
