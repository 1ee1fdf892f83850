// A fresh directory for one test, removed with everything in it at the end of
// its scope. It is made directly under /tmp with a short name, whatever TMPDIR
// says, so that socket paths inside it stay within their 107-byte limit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace hushmere::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hm.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of name (which may hold slashes) inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace hushmere::testing
