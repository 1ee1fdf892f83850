// The socket's framing, the same for the daemon reading commands and the
// client reading answers: lines end at LF, a CR before it is dropped, and a
// line must fit with its LF in kMaxLineBytes.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "wire/names.h"

namespace hushmere::wire {

// A line did not fit, with its line feed, in kMaxLineBytes.
inline const base::Error ErrLineTooLong = base::Error::New("command line too long");

// Cuts bytes into lines as they arrive: at each LF, a CR before it dropped;
// once the stream has ended, the bytes after the last LF form one more line.
// A line that cannot fit, with its LF, in kMaxLineBytes is an error however
// the bytes were split. For a reader that is handed bytes (a loop) rather
// than one that asks for them.
class LineFramer {
 public:
  enum class Status {
    kLine,      // *line holds the next line
    kNeedMore,  // no complete line yet: append more bytes, or End
    kEnded,     // the stream ended and every line was taken
    kTooLong,   // the pending line does not fit; nothing more comes out
  };

  void Append(const char* data, size_t size);
  // The stream has ended: no more bytes will be appended.
  void End() { ended_ = true; }
  Status Next(std::string* line);
  // Bytes held that no line has taken yet.
  size_t Pending() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  size_t start_ = 0;  // first byte of the pending line
  size_t scan_ = 0;   // bytes before this hold no LF
  bool ended_ = false;
  bool tooLong_ = false;
};

}  // namespace hushmere::wire
