#include "wire/line.h"

#include <cstring>

namespace hushmere::wire {

void LineFramer::Append(const char* data, size_t size) {
  if (start_ == buf_.size()) {
    // Everything was taken: start over, and give back a buffer that one long
    // line made large, so an idle client holds little.
    if (buf_.capacity() > 4096) {
      std::string().swap(buf_);
    } else {
      buf_.clear();
    }
    start_ = scan_ = 0;
  } else if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(data, size);
}

LineFramer::Status LineFramer::Next(std::string* line) {
  if (tooLong_) return Status::kTooLong;
  const size_t end = buf_.size();
  size_t lineEnd = end;  // the LF, or the end of the bytes
  if (scan_ < end) {
    if (const void* nl = std::memchr(buf_.data() + scan_, '\n', end - scan_)) {
      lineEnd = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
    }
  }
  const bool complete = lineEnd < end;
  // With its LF the line needs lineEnd - start_ + 1 bytes; without one, the
  // bytes held already fill the limit when there are kMaxLineBytes of them.
  if (lineEnd - start_ + (complete ? 1 : 0) > kMaxLineBytes || (!complete && end - start_ >= kMaxLineBytes)) {
    tooLong_ = true;
    return Status::kTooLong;
  }
  if (!complete) {
    scan_ = end;
    if (!ended_) return Status::kNeedMore;
    if (start_ == end) return Status::kEnded;
  }
  size_t len = lineEnd - start_;
  if (len > 0 && buf_[start_ + len - 1] == '\r') --len;
  line->assign(buf_.data() + start_, len);
  start_ = scan_ = complete ? lineEnd + 1 : end;
  return Status::kLine;
}

}  // namespace hushmere::wire
