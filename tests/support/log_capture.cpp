/*
 * Keeps each line a logger writes in a list under a mutex, for a test to read back whole, with the
 * time prefix cut, filtered by text, or waited for.
 */
#include "log_capture.h"

namespace hushmere::testing {

LogCapture::LogCapture(base::Clock clock) : state_(std::make_shared<State>()) {
  // The sink holds its own copy of the shared State, so a logger handed out by Logger() still has
  // somewhere to write after the LogCapture is gone.
  auto state = state_;
  logger_ = std::make_shared<base::Logger>(
      [state](std::string_view line) {
        std::lock_guard lock(state->mu);
        std::string l(line);
        // Only one trailing line feed is dropped; an empty line stays empty.
        if (!l.empty() && l.back() == '\n') l.pop_back();
        state->lines.push_back(std::move(l));
      },
      std::move(clock));
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::vector<std::string> LogCapture::Records() const {
  std::vector<std::string> out;
  // 20 is the length of "YYYY/MM/DD HH:MM:SS " (10 + 1 + 8 + 1); a line of 20 characters or fewer
  // is kept whole.
  for (const std::string& l : Lines()) out.push_back(l.size() > 20 ? l.substr(20) : l);
  return out;
}

std::vector<std::string> LogCapture::RecordsWith(const std::string& text) const {
  std::vector<std::string> out;
  for (const std::string& r : Records()) {
    if (r.find(text) != std::string::npos) out.push_back(r);
  }
  return out;
}

bool LogCapture::WaitForRecord(const std::string& text, std::chrono::milliseconds timeout) const {
  // The predicate copies the lines under the lock each time it is asked, so lines logged during
  // the wait count.
  return WaitFor([&] { return !RecordsWith(text).empty(); }, timeout);
}

void LogCapture::Clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

}  // namespace hushmere::testing
