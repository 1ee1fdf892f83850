// Standard output that notices when writing fails (a full disk, a closed
// pipe with SIGPIPE ignored, /dev/full), so a command never claims success
// for output nobody got.
#pragma once

#include <cstdio>
#include <string>

namespace hushmere::ctl {

class Output {
 public:
  explicit Output(std::FILE* stream) : stream_(stream) {}

  // Writes text and flushes; false once any write has failed.
  bool Write(const std::string& text);
  // text and a line feed.
  bool Line(const std::string& text) { return Write(text + "\n"); }

  bool Failed() const { return errno_ != 0; }
  // "write error: no space left on device".
  std::string Error() const;

 private:
  std::FILE* stream_;
  int errno_ = 0;  // of the first failed write
};

}  // namespace hushmere::ctl
