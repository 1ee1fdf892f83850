// A blocking reader of lines for tests: the socket's framing (wire/line.h)
// over a function that asks for bytes.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "wire/line.h"

namespace hushmere::testing {

// The client ended its side of the stream after its last line.
inline const base::Error ErrEndOfStream = base::Error::New("end of stream");

class LineReader {
 public:
  // Reads up to size bytes into buf; 0 bytes and no error is the end.
  using ReadFn = std::function<base::Result<size_t>(char* buf, size_t size)>;

  explicit LineReader(ReadFn read);

  // The next line, ErrEndOfStream after the last one, wire::ErrLineTooLong,
  // or the read error (a partial line before a read error is dropped).
  base::Result<std::string> ReadLine();

 private:
  ReadFn read_;
  wire::LineFramer framer_;
  base::Error err_;  // sticky once a read failed or a line was too long
};

}  // namespace hushmere::testing
