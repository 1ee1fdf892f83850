// The records of the socket protocol. The error record, SocketError, lives in
// app/errors.h beside the translation that fills it.
#pragma once

#include <optional>
#include <string>

#include "app/errors.h"
#include "wire/json.h"
#include "wire/names.h"

namespace hushmere::app {

using wire::Json;
using wire::DBusTimerConfigFromJson;
using wire::EncodeJsonLine;
using wire::ToJson;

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

using wire::kEventTimerConfigured;
using wire::kEventTimerFired;
using wire::kEventTimerRemoved;

}  // namespace hushmere::app
