// A logger whose lines are kept for the test to read.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "wait.h"

namespace hushmere::testing {

class LogCapture {
 public:
  explicit LogCapture(base::Clock clock = base::SystemNow);

  std::shared_ptr<base::Logger> Logger() const { return logger_; }
  // Whole lines as written, line feed dropped.
  std::vector<std::string> Lines() const;
  // Lines without the leading "YYYY/MM/DD HH:MM:SS ", e.g. "WARN timer not found".
  std::vector<std::string> Records() const;
  // Records that contain text.
  std::vector<std::string> RecordsWith(const std::string& text) const;
  bool WaitForRecord(const std::string& text, std::chrono::milliseconds timeout = kDefaultWait) const;
  void Clear();

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<base::Logger> logger_;
};

}  // namespace hushmere::testing
