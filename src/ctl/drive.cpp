#include "ctl/drive.h"

namespace hushmere::ctl {
namespace {

// The longest single wait; the loop wakes up for whatever it holds anyway.
constexpr std::chrono::hours kLongWait(1);

}  // namespace

bool RunUntil(base::Loop& loop, const std::function<bool()>& done, Deadline deadline) {
  for (;;) {
    if (done()) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    // Rounded up: an iteration that wakes a little early would only spin.
    loop.RunOnce(std::chrono::ceil<std::chrono::microseconds>(std::min<Deadline::duration>(left, kLongWait)));
  }
}

void RunUntil(base::Loop& loop, const std::function<bool()>& done) {
  while (!done()) loop.RunOnce(kLongWait);
}

}  // namespace hushmere::ctl
