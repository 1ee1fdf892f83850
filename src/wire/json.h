// JSON forms shared by the socket server and its clients: compact, members in
// field order, and "<", ">", "&", U+2028 and U+2029 escaped so a line can be
// pasted into HTML or JavaScript unchanged.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "dto/player_state.h"

namespace hushmere::wire {

using Json = nlohmann::ordered_json;

// One compact JSON line with the escapes above, ending in a line feed.
std::string EncodeJsonLine(const Json& value);

// {"exists":…,"fireAtUnix":…,"createdAtUnix":…,"waitForTrackFinish":…,"maxWaitSeconds":…}
Json ToJson(const dto::DBusTimerConfig& config);
// The reverse, for clients; every member must be present with its kind.
base::Result<dto::DBusTimerConfig> DBusTimerConfigFromJson(const Json& value);

}  // namespace hushmere::wire
