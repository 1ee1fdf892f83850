/*
 * Writes and flushes each text, keeping the first failure's errno so that every later write fails
 * at once and Error can name it.
 */
#include "ctl/output.h"

#include <cerrno>
#include <cstring>

namespace hushmere::ctl {

bool Output::Write(const std::string& text) {
  if (errno_) return false;
  // Cleared so a stale value is not blamed; EIO stands in when the stream sets none.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::fflush(stream_) != 0) {
    errno_ = errno ? errno : EIO;
    return false;
  }
  return true;
}

std::string Output::Error() const {
  std::string reason = std::strerror(errno_);
  // Lower case, like every other message of ours.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return "write error: " + reason;
}

}  // namespace hushmere::ctl
