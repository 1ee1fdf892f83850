/*
 * Saves small JSON documents as files in one per-user state directory, each stamped with a format
 * name and version. Every operation opens the directory afresh through openDirectory, which
 * creates or checks its last two levels one at a time without following links, and then works on
 * names relative to that descriptor. Read returns a document only when the file is a regular file
 * owned by this user, small enough, a JSON object, and of the expected format and version.
 * Anything else is renamed aside as name.bad. Write replaces a file through a temporary and a
 * rename, and Remove unlinks it.
 */
#include "state/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/errno.h"

namespace hushmere::state {
namespace {

// A document larger than this is not one of ours.
constexpr size_t kMaxFileSize = 64 * 1024;

class fd {
 public:
  // Owns one descriptor and closes it when the object dies; -1 means none.
  explicit fd(int f = -1) : f_(f) {}
  ~fd() {
    if (f_ >= 0) ::close(f_);
  }
  fd(fd&& o) noexcept : f_(std::exchange(o.f_, -1)) {}
  fd& operator=(fd&& o) noexcept {
    // Swapping hands the old descriptor to the moved-from object, which closes it when it goes, so
    // f = fd(...) closes what f held.
    std::swap(f_, o.f_);
    return *this;
  }
  int get() const { return f_; }

 private:
  int f_;
};

std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "name" gives ".", "/name" gives "/", and "/a/b" gives "/a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p, new levels 0700. The levels above our own are the user's
// layout: links in them are followed.
base::Error makeParents(const std::string& path) {
  // Stops at the root or the current directory, which always exist.
  if (path.empty() || path == "/" || path == ".") return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir " + path, ENOTDIR);
  }
  if (base::Error err = makeParents(dirName(path))) return err;
  // EEXIST is accepted because another process may create the level between the stat and the
  // mkdir.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoError("mkdir " + path, errno);
  return {};
}

// Ours: owned by this user and writable by nobody else.
std::string notOurs(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return "owned by user ID " + std::to_string(st.st_uid) + ", not by this user";
  // 022 are the group and other write bits: 0700 and 0755 pass, 0775 does not.
  if ((st.st_mode & 022) != 0) return "writable by group or others";
  return {};
}

// One of our own levels below parent, opened without following a link;
// made 0700 when create says so. A missing level is ENOENT.
base::Result<fd> openLevel(const fd& parent, const std::string& parentPath, const std::string& name, bool create) {
  const std::string path = parentPath + "/" + name;
  fd f(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0 && errno == ENOENT && create) {
    // EEXIST means it was made meanwhile; the openat and the checks below then decide whether it
    // is usable.
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return {fd{}, base::ErrnoError("mkdir " + path, errno)};
    }
    f = fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (f.get() < 0) {
    // A link here is ELOOP (or ENOTDIR): not a directory we made.
    return {fd{}, base::ErrnoError("open " + path, errno)};
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return {fd{}, base::ErrnoError("stat " + path, errno)};
  if (std::string why = notOurs(st); !why.empty()) return {fd{}, base::Error::New("refusing " + path + ": " + why)};
  return {std::move(f), {}};
}

// The state directory: its last two levels ours, checked one at a time.
base::Result<fd> openDirectory(const std::string& dir, bool create) {
  if (dir.empty() || dir[0] != '/')
    return {fd{}, base::Error::New("no state directory (neither XDG_STATE_HOME nor HOME)")};
  const std::string app = dirName(dir);
  // For /home/u/.local/state/veltmoor/hushmere, app is .../veltmoor and top is
  // /home/u/.local/state. top is opened following links; veltmoor and hushmere are not.
  const std::string top = dirName(app);
  if (create) {
    if (base::Error err = makeParents(top)) return {fd{}, err};
  }
  fd root(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return {fd{}, base::ErrnoError("open " + top, errno)};
  auto [vendor, vendorErr] = openLevel(root, top, baseName(app), create);
  if (vendorErr) return {fd{}, vendorErr};
  return openLevel(vendor, app, baseName(dir), create);
}

base::Error writeAll(int f, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(f, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string DefaultDirectory() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    base = std::string(home) + "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/veltmoor/hushmere";
}

Store::Store(std::string dir, std::shared_ptr<base::Logger> logger)
    : dir_(std::move(dir)), logger_(std::move(logger)) {}

void Store::SetAside(const std::string& name, const std::string& reason) {
  auto [dir, err] = openDirectory(dir_, false);
  const std::string aside = name + ".bad";
  std::string moved = dir_ + "/" + aside;
  if (err) {
    moved = "";
  } else if (::renameat(dir.get(), name.c_str(), dir.get(), aside.c_str()) != 0) {
    moved = "";
    err = base::ErrnoError("rename", errno);
  }
  if (err) {
    logger_->Warn("Ignoring an unusable state file", {{"file", dir_ + "/" + name}, {"reason", reason}, {"error", err}});
  } else {
    logger_->Warn("Set aside an unusable state file",
                  {{"file", dir_ + "/" + name}, {"reason", reason}, {"moved_to", moved}});
  }
}

std::optional<nlohmann::json> Store::Read(const std::string& name, const std::string& format, int version) {
  auto [dir, dirErr] = openDirectory(dir_, false);
  if (dirErr) {
    // ENOENT from openDirectory is the ordinary first start and is not logged.
    if (base::IsErrno(dirErr, ENOENT)) return std::nullopt;  // nothing was ever saved
    logger_->Warn("Ignoring the state directory", {{"directory", dir_}, {"error", dirErr}});
    return std::nullopt;
  }
  // O_NONBLOCK: a FIFO put here must not hold up the start.
  fd f(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.get() < 0) {
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    // ELOOP is what O_NOFOLLOW gives when the last component is a symbolic link.
    SetAside(name, e == ELOOP ? "a symbolic link" : base::ErrnoError("open", e).Message());
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    SetAside(name, base::ErrnoError("stat", errno).Message());
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    SetAside(name, "not a regular file");
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) {
    SetAside(name, "owned by user ID " + std::to_string(st.st_uid) + ", not by this user");
    return std::nullopt;
  }
  // The size is checked before reading and again while reading, since the file may grow between
  // the two.
  if (static_cast<size_t>(st.st_size) > kMaxFileSize) {
    SetAside(name, "too large");
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetAside(name, base::ErrnoError("read", errno).Message());
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileSize) {
      SetAside(name, "too large");
      return std::nullopt;
    }
  }
  // Parses without exceptions: bad JSON gives a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    SetAside(name, "not a JSON object");
    return std::nullopt;
  }
  auto fmt = doc.find("format");
  auto ver = doc.find("version");
  if (fmt == doc.end() || !fmt->is_string() || fmt->get<std::string>() != format) {
    SetAside(name, "not of format " + format);
    return std::nullopt;
  }
  if (ver == doc.end() || !ver->is_number_integer() || ver->get<int64_t>() != version) {
    SetAside(name, "not version " + std::to_string(version));
    return std::nullopt;
  }
  return doc;
}

base::Error Store::Write(const std::string& name, const std::string& format, int version, nlohmann::json doc,
                         bool durable) {
  // Set after the caller's fields, so these two keys always hold the given format and version.
  doc["format"] = format;
  doc["version"] = version;
  const std::string text = doc.dump() + "\n";
  auto [dir, dirErr] = openDirectory(dir_, true);
  if (dirErr) return dirErr;
  const std::string tmp = name + ".tmp";
  // A leftover of a killed write (or anything put in its place) goes first:
  // O_EXCL then makes a fresh file of ours, never a link's target.
  if (::unlinkat(dir.get(), tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return base::ErrnoError("remove " + dir_ + "/" + tmp, errno);
  }
  fd f(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.get() < 0) return base::ErrnoError("create " + dir_ + "/" + tmp, errno);
  base::Error err = writeAll(f.get(), text);
  if (!err && durable && ::fsync(f.get()) != 0) err = base::Errno(errno);
  if (err) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return base::Error::Wrap("write " + dir_ + "/" + tmp, err);
  }
  // Closes the temporary before it is renamed into place.
  f = fd{};
  // The rename replaces name in one step, so a reader sees either the old document or the new one,
  // never a partial write.
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return base::ErrnoError("rename to " + dir_ + "/" + name, e);
  }
  // Syncing the directory makes the rename itself survive a power cut; without durable the rename
  // may be lost and the older file seen again.
  if (durable && ::fsync(dir.get()) != 0) return base::ErrnoError("fsync " + dir_, errno);
  return {};
}

base::Error Store::Remove(const std::string& name) {
  auto [dir, dirErr] = openDirectory(dir_, false);
  // No directory means there is nothing to remove.
  if (dirErr) return base::IsErrno(dirErr, ENOENT) ? base::Error{} : dirErr;
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError("remove " + dir_ + "/" + name, errno);
  }
  // The directory is always synced, so a removed journal does not come back after a power cut.
  if (::fsync(dir.get()) != 0) return base::ErrnoError("fsync " + dir_, errno);
  return {};
}

}  // namespace hushmere::state
