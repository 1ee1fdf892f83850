// The records of the socket protocol. The error record, SocketError, lives in
// app/errors.h beside the translation that fills it.
#pragma once

#include <optional>
#include <string>

#include "app/errors.h"
#include "app/json.h"

namespace hushmere::app {

// The answer to one command line: "ok" always, "result" and "error" only when
// present (a present false result is written).
struct SocketResponse {
  bool OK = false;
  std::optional<Json> Result;
  std::optional<SocketError> Error;
};

// One event pushed to every client.
struct SocketEvent {
  std::string Event;
};

inline constexpr const char* kEventTimerFired = "TimerFired";
inline constexpr const char* kEventTimerRemoved = "TimerRemoved";
inline constexpr const char* kEventTimerConfigured = "TimerConfigured";

}  // namespace hushmere::app
