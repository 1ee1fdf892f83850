// The socket's command protocol: one line to one timer operation and one
// response. It takes the operations, not the transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors.h"
#include "app/operations.h"
#include "base/error.h"
#include "base/log.h"
#include "wire/json.h"
#include "wire/names.h"

namespace hushmere::app {

// Short names of the protocol's own errors; clients see them after kErrorPrefix.
inline constexpr const char* kEmptyCommand = "EmptyCommand";
inline constexpr const char* kUnknownCommand = "UnknownCommand";
inline constexpr const char* kInvalidArguments = "InvalidArguments";

// Words split at runs of Unicode white space; bytes that are not valid UTF-8
// belong to words.
std::vector<std::string> SplitWords(std::string_view line);
// An optional sign and decimal digits only, within int64.
std::optional<int64_t> ParseInteger(std::string_view word);
// 1 t T TRUE true True / 0 f F FALSE false False, exactly.
std::optional<bool> ParseBool(std::string_view word);

// One line to one response. Rejections of the protocol itself are logged
// through commandError; engine refusals are logged by the timer operations.
wire::SocketResponse handleCommand(Operations& operations, base::Logger& logger, std::string_view line);
// words includes the command word.
wire::SocketResponse handleCreateCommand(Operations& operations, base::Logger& logger,
                                         const std::vector<std::string>& words);
// arm [seconds] [key=value ...]: words includes the command word.
wire::SocketResponse handleArmCommand(Operations& operations, base::Logger& logger,
                                      const std::vector<std::string>& words);
// The `status` result: {"phase":"idle"} or the timer with its choices.
wire::Json StatusJson(const TimerStatus& status);
// Logs WARN "Rejected socket command" and gives the failed response with the
// full error name.
wire::SocketResponse commandError(base::Logger& logger, std::string_view name, std::string message);

}  // namespace hushmere::app
