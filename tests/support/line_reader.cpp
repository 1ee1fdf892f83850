/*
 * Pulls lines out of a byte source: ReadLine asks the framer for a whole line first and reads more
 * bytes only when the framer needs them, so bytes read past one line stay buffered for the next
 * call.
 */
#include "line_reader.h"

namespace hushmere::testing {

LineReader::LineReader(ReadFn read) : read_(std::move(read)) {}

base::Result<std::string> LineReader::ReadLine() {
  std::string line;
  for (;;) {
    switch (framer_.Next(&line)) {
      case wire::LineFramer::Status::kLine:
        return {std::move(line), {}};
      case wire::LineFramer::Status::kEnded:
        return {"", ErrEndOfStream};
      case wire::LineFramer::Status::kTooLong:
        return {"", wire::ErrLineTooLong};
      case wire::LineFramer::Status::kNeedMore:
        break;
    }
    // Checked only after the framer needs more, so lines already buffered are still returned
    // before a stored read error.
    if (err_) return {"", err_};
    char buf[4096];
    auto [n, err] = read_(buf, sizeof buf);
    if (err) {
      err_ = err;
    } else if (n == 0) {
      framer_.End();
    } else {
      framer_.Append(buf, n);
    }
  }
}

}  // namespace hushmere::testing
