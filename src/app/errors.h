// The error names clients see, and the translation of engine errors into them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wire/json.h"
#include "wire/names.h"

namespace hushmere::app {

using wire::kErrInternalName;
using wire::kErrNegativeWaitTimeName;
using wire::kErrorPrefix;
using wire::kErrTimerAlreadyExistsName;
using wire::kErrTimerNotFoundName;
using wire::SocketError;

// A settings file that `reload` could not take; the message names the key and
// its line.
inline constexpr const char* kErrInvalidSettingsName = "quorvel.Dozewick.Error.InvalidSettings";

// A D-Bus error reply: its name and its body (empty, or one string).
struct DBusError {
  std::string Name;
  std::vector<std::string> Body;
  bool operator==(const DBusError&) const = default;
};
using OptionalDBusError = std::optional<DBusError>;

// Null for success. The engine's three fixed errors, found anywhere in the
// chain, give their names with an empty body; anything else is Internal with
// the full message as the one string of the body.
OptionalDBusError toDBusError(const base::Error& err);
// Called only with an error; same rules, the message in place of the body.
SocketError toSocketError(const base::Error& err);

}  // namespace hushmere::app
