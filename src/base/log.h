// The process logger: one text line per record on standard error,
//   2025/03/14 21:07:09 INFO Message key=value key="quoted value"
// in local time, attributes in call order. Each line is formatted whole and
// handed to the sink under one lock, so lines from many threads never mix.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace hushmere::base {

// One attribute value: text, integer, boolean, time point or error.
class LogValue {
 public:
  LogValue(const char* text) : v_(std::string(text)) {}
  LogValue(std::string text) : v_(std::move(text)) {}
  LogValue(std::string_view text) : v_(std::string(text)) {}
  LogValue(bool b) : v_(b) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  LogValue(I i) : v_(static_cast<int64_t>(i)) {}
  LogValue(TimePoint t) : v_(t) {}
  LogValue(const ::hushmere::base::Error& e) : v_(e.Message()) {}  // an error logs as its message

  // The value as it appears after "key=".
  std::string Text() const;

 private:
  std::variant<std::string, int64_t, bool, TimePoint> v_;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

using LogAttrs = std::initializer_list<LogAttr>;

// RFC 3339 in local time with exactly three truncated fractional digits,
// "Z" for UTC or a numeric offset: 2025-03-14T21:07:09.120+01:00.
std::string FormatRfc3339Millis(WallTime t);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error, each line with one write(2).
  static std::shared_ptr<Logger> Stderr();
  // Hands every formatted line (with its line feed) to sink; the clock gives
  // the time written at the start of the line.
  Logger(Sink sink, Clock clock = SystemNow);

  void Info(std::string_view message, LogAttrs attrs = {});
  void Warn(std::string_view message, LogAttrs attrs = {});
  void Error(std::string_view message, LogAttrs attrs = {});

 private:
  void write(std::string_view level, std::string_view message, LogAttrs attrs);

  Sink sink_;
  Clock clock_;
  std::mutex mu_;  // guards calls of sink_
};

}  // namespace hushmere::base
