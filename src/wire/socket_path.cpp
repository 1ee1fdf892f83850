/*
 * Builds the default control socket path from the environment and cleans paths lexically, without
 * touching the file system.
 */
#include "wire/socket_path.h"

#include <cstdlib>
#include <vector>

namespace hushmere::wire {
namespace {

std::string envNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one set to the empty string both give empty, so the caller falls through
  // to its next choice.
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // The <= lets the element after the last slash be read; "/a/./b/../c/" gives "/a/c".
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A leading ".." survives only in relative paths: "../x/.." gives "..".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string defaultSocketPath() {
  std::string base = envNonEmpty("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = envNonEmpty("HOME");
    if (!home.empty()) {
      base = home + "/.config";
    } else {
      base = envNonEmpty("TMPDIR");
      if (base.empty()) base = "/tmp";
    }
  }
  return CleanPath(base + "/veltmoor/hushmere/hushmere.sock");
}

}  // namespace hushmere::wire
