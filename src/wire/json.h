// JSON forms shared by the socket server and its clients: compact, members in
// field order, and "<", ">", "&", U+2028 and U+2029 escaped so a line can be
// pasted into HTML or JavaScript unchanged.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "dto/player_state.h"

namespace hushmere::wire {

using Json = nlohmann::ordered_json;

// One compact JSON line with the escapes above, ending in a line feed.
std::string EncodeJsonLine(const Json& value);

// The error record of the socket protocol; an empty Message is left out.
struct SocketError {
  std::string Name;
  std::string Message;
  bool operator==(const SocketError&) const = default;
};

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

// Compact objects, members in field order, absent members left out.
Json ToJson(const SocketError& error);
Json ToJson(const SocketResponse& response);
Json ToJson(const SocketEvent& event);
// The reverse, for clients: "ok" must be a boolean, "error" (when present) an
// object with a string "name" and an optional string "message".
base::Result<SocketResponse> SocketResponseFromJson(const Json& value);

// {"exists":…,"fireAtUnix":…,"createdAtUnix":…,"waitForTrackFinish":…,"maxWaitSeconds":…}
Json ToJson(const dto::DBusTimerConfig& config);
// The reverse, for clients; every member must be present with its kind.
base::Result<dto::DBusTimerConfig> DBusTimerConfigFromJson(const Json& value);

}  // namespace hushmere::wire
