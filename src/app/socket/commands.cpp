/*
 * Turns one line from a socket client into one response. The line is split into words at Unicode
 * white space, and the first word is lower-cased and looked up among the command spellings. The
 * matching case then calls the Operations method and wraps its result or base::Error in a
 * SocketResponse. Protocol rejections (empty line, unknown command, bad arguments) go through
 * commandError, which logs them; engine errors go through engineResult, which does not. create
 * takes positional arguments, while arm takes an optional leading seconds count and then key=value
 * pairs that fill an ArmRequest whose missing choices come from settings.
 */
#include "app/socket/commands.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/quote.h"

namespace hushmere::app {

using wire::Json;
using wire::SocketResponse;

namespace {

// The operations a command word can name; kCommands maps every accepted spelling to one of these.
enum class Command { Get, Has, Cancel, Create, Arm, Status, Reload };

struct CommandWord {
  std::string_view word;
  Command command;
};

// Compared after Unicode lower-casing, so "GetTimer", "GET" and "get_timer" all reach
// Command::Get; every spelling is distinct, so order does not matter.
constexpr CommandWord kCommands[] = {
    {"get", Command::Get},       {"gettimer", Command::Get},       {"get_timer", Command::Get},
    {"has", Command::Has},       {"hastimer", Command::Has},       {"has_timer", Command::Has},
    {"cancel", Command::Cancel}, {"canceltimer", Command::Cancel}, {"cancel_timer", Command::Cancel},
    {"create", Command::Create}, {"createtimer", Command::Create}, {"create_timer", Command::Create},
    {"arm", Command::Arm},       {"status", Command::Status},      {"reload", Command::Reload},
};

const char* const kUsage = "usage: create <fireInSeconds> [waitForTrackFinish] [maxWaitSeconds]";

// The length of the character at text[i] and whether it is white space; an
// invalid byte counts as one character that is not.
size_t nextChar(std::string_view text, size_t i, bool* space) {
  // ASCII bytes are one character each and need no decoding.
  unsigned char b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    *space = base::IsSpace(b);
    return 1;
  }
  // GLib returns (gunichar)-1 for an invalid sequence and -2 for one cut short by the end of the
  // text; both count as a one-byte non-space character, so the scan still advances.
  gunichar c = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    *space = false;
    return 1;
  }
  *space = base::IsSpace(c);
  // For a valid character the step is its encoded length, e.g. 2 bytes for U+00A0.
  return static_cast<size_t>(g_utf8_next_char(text.data() + i) - (text.data() + i));
}

// Unicode lower case; a word that is not valid UTF-8 names no command.
std::optional<std::string> lowerWord(const std::string& word) {
  // Validated first because g_utf8_strdown expects valid UTF-8.
  if (!g_utf8_validate(word.data(), static_cast<gssize>(word.size()), nullptr)) return std::nullopt;
  gchar* lower = g_utf8_strdown(word.data(), static_cast<gssize>(word.size()));
  std::string out = lower ? lower : "";
  g_free(lower);
  return out;
}

std::optional<Command> lookup(const std::string& word) {
  std::optional<std::string> lower = lowerWord(word);
  if (!lower) return std::nullopt;
  for (const CommandWord& c : kCommands) {
    if (c.word == *lower) return c.command;
  }
  return std::nullopt;
}

// Whole seconds from 0 to one day, digits only.
std::optional<int64_t> parseChoiceSeconds(std::string_view word) {
  // Six digits at most keeps the running value far below overflow and rules out signs, so "-5" and
  // "+5" fail while "000060" gives 60.
  if (word.empty() || word.size() > 6) return std::nullopt;
  int64_t seconds = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  // 86400 is one day; "100000" passes the length check but fails here.
  if (seconds > 86400) return std::nullopt;
  return seconds;
}

double unixSeconds(const base::TimePoint& t) {
  return std::chrono::duration<double>(t.Wall().time_since_epoch()).count();
}

// duration_cast truncates, so a 1.9 s choice shows as 1.
int64_t wholeSeconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

SocketResponse engineResult(const base::Error& err) {
  // A success carries no result value, only ok.
  if (!err) return SocketResponse{true, std::nullopt, std::nullopt};
  return SocketResponse{false, std::nullopt, toSocketError(err)};
}

}  // namespace

// Scans by character, so a multi-byte space splits words, and invalid bytes stay inside the word
// around them; wordStart is npos between words. E.g. "  arm\t30 " gives ["arm", "30"].
std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  size_t wordStart = std::string_view::npos;
  while (i < line.size()) {
    bool space = false;
    size_t len = nextChar(line, i, &space);
    if (space) {
      if (wordStart != std::string_view::npos) {
        words.emplace_back(line.substr(wordStart, i - wordStart));
        wordStart = std::string_view::npos;
      }
    } else if (wordStart == std::string_view::npos) {
      wordStart = i;
    }
    i += len;
  }
  // The last word when the line does not end in white space.
  if (wordStart != std::string_view::npos) words.emplace_back(line.substr(wordStart));
  return words;
}

std::optional<int64_t> ParseInteger(std::string_view word) {
  std::string_view digits = word;
  // The sign is stripped before the emptiness check, so "+" or "-" alone is refused.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Digits only, so " 5", "1e3" and "0x10", which from_chars would take in part or reject
  // differently, all fail here.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // from_chars takes a "-" but no "+".
  std::string_view text = word[0] == '+' ? digits : word;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars reports out-of-range past int64, e.g. "9223372036854775808", which gives nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> ParseBool(std::string_view word) {
  // Exact spellings only; "yes" or "TrUe" gives nullopt.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), word) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), word) != std::end(kFalse)) return false;
  return std::nullopt;
}

SocketResponse commandError(base::Logger& logger, std::string_view name, std::string message) {
  logger.Warn("Rejected socket command", {{"error", name}, {"message", message}});
  return SocketResponse{false, std::nullopt, SocketError{std::string(kErrorPrefix) + std::string(name), message}};
}

SocketResponse handleCreateCommand(Operations& operations, base::Logger& logger,
                                   const std::vector<std::string>& words) {
  // words[0] is the command, so 2 to 4 words allow seconds, then wait, then max wait; "create 60
  // true 120" calls CreateTimer(60, true, 120).
  if (words.size() < 2 || words.size() > 4) return commandError(logger, kInvalidArguments, kUsage);
  std::optional<int64_t> fireInSeconds = ParseInteger(words[1]);
  if (!fireInSeconds) return commandError(logger, kInvalidArguments, "fireInSeconds must be an integer");
  bool waitForTrackFinish = false;
  if (words.size() >= 3) {
    std::optional<bool> wait = ParseBool(words[2]);
    if (!wait) return commandError(logger, kInvalidArguments, "waitForTrackFinish must be a boolean");
    waitForTrackFinish = *wait;
  }
  // Left out, the max wait is 0, as is the wait flag above.
  int64_t maxWaitSeconds = 0;
  if (words.size() == 4) {
    std::optional<int64_t> maxWait = ParseInteger(words[3]);
    if (!maxWait) return commandError(logger, kInvalidArguments, "maxWaitSeconds must be an integer");
    maxWaitSeconds = *maxWait;
  }
  return engineResult(operations.CreateTimer(*fireInSeconds, waitForTrackFinish, maxWaitSeconds));
}

SocketResponse handleArmCommand(Operations& operations, base::Logger& logger, const std::vector<std::string>& words) {
  ArmRequest request;
  size_t i = 1;
  // Only a first argument without '=' is taken as the seconds; "arm fade=30" leaves fireInSeconds
  // empty, so the settings' default duration applies.
  if (i < words.size() && words[i].find('=') == std::string::npos) {
    request.fireInSeconds = ParseInteger(words[i]);
    if (!request.fireInSeconds) {
      return commandError(logger, kInvalidArguments, "invalid value for seconds: " + base::Quote(words[i]));
    }
    i++;
  }
  // Keys given so far; a key given twice is refused rather than overriding the first.
  std::vector<std::string> seen;
  for (; i < words.size(); i++) {
    const std::string& word = words[i];
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return commandError(logger, kInvalidArguments, "unknown key " + base::Quote(word));
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    auto invalid = [&] {
      return commandError(logger, kInvalidArguments, "invalid value for " + key + ": " + base::Quote(value));
    };
    static constexpr std::string_view kKeys[] = {"track_end", "max_wait", "tracks", "fade",
                                                 "warn",      "rearm",    "rewind", "then"};
    // Unknown keys are reported before repeats, so "x=1 x=1" says unknown.
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return commandError(logger, kInvalidArguments, "unknown key " + base::Quote(key));
    }
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return commandError(logger, kInvalidArguments, "repeated key " + base::Quote(key));
    }
    seen.push_back(key);
    if (key == "track_end") {
      std::optional<bool> on = ParseBool(value);
      if (!on) return invalid();
      request.waitForTrackFinish = on;
    } else if (key == "tracks") {
      // Reuses the digits-only parser, then narrows the count to 1 through 1000.
      std::optional<int64_t> n = parseChoiceSeconds(value);  // digits only, like the lengths
      if (!n || *n < 1 || *n > 1000) return invalid();
      request.tracks = n;
    } else if (key == "then") {
      std::optional<dto::AfterAction> action = dto::ParseAfterAction(value);
      if (!action) return invalid();
      request.then = action;
    } else {
      std::optional<int64_t> seconds = parseChoiceSeconds(value);
      if (!seconds) return invalid();
      if (key == "max_wait") {
        request.maxWaitSeconds = seconds;
      } else {
        // Keys reaching this point are only fade, warn, rearm or rewind, so rewind is the
        // remaining case.
        std::optional<base::Duration>* field = key == "fade"    ? &request.fade
                                               : key == "warn"  ? &request.warn
                                               : key == "rearm" ? &request.rearm
                                                                : &request.rewind;
        *field = base::Seconds(*seconds);
      }
    }
  }
  // A count of tracks is a wait for the track end: turning that off with it
  // makes no sense.
  if (request.tracks && request.waitForTrackFinish == false) {
    // An unset optional does not equal false, so "tracks=3" alone passes; only an explicit
    // track_end=false with tracks is refused.
    return commandError(logger, kInvalidArguments, "tracks needs track_end=true");
  }
  return engineResult(operations.Arm(request));
}

Json StatusJson(const TimerStatus& status) {
  Json out = Json::object();
  out["phase"] = PhaseName(status.phase);
  // An idle timer has no config, so the object holds only the phase.
  if (!status.config) return out;
  const dto::TimerConfig& c = *status.config;
  // Times and the wait settings come from the client form, so they match what get returns.
  const dto::DBusTimerConfig flat = ToDBusTimerConfig(&c);
  out["fireAtUnix"] = flat.FireAtUnix;
  out["createdAtUnix"] = flat.CreatedAtUnix;
  out["waitForTrackFinish"] = flat.WaitForTrackFinish;
  out["maxWaitSeconds"] = flat.MaxWaitSeconds;
  out["tracks"] = c.Choices.tracks;
  out["fade"] = wholeSeconds(c.Choices.fade);
  out["warn"] = wholeSeconds(c.Choices.warn);
  out["rearm"] = wholeSeconds(c.Choices.rearm);
  out["rewind"] = wholeSeconds(c.Choices.rewind);
  out["then"] = dto::AfterActionName(c.Choices.then);
  // The estimated track end is shown only while waiting for it.
  if (status.phase == TimerStatus::Phase::kWaiting && status.trackEnd) {
    out["trackEndUnix"] = unixSeconds(*status.trackEnd);
  }
  return out;
}

SocketResponse handleCommand(Operations& operations, base::Logger& logger, std::string_view line) {
  std::vector<std::string> words = SplitWords(line);
  // Also reached for a line of only white space, since SplitWords then gives no words.
  if (words.empty()) return commandError(logger, kEmptyCommand, "command cannot be empty");
  std::optional<Command> command = lookup(words[0]);
  if (!command) return commandError(logger, kUnknownCommand, "unknown command " + base::Quote(words[0]));
  switch (*command) {
    case Command::Get:
      // Get, Has and Status only read the timer and always succeed.
      return SocketResponse{true, wire::ToJson(operations.GetTimer()), std::nullopt};
    case Command::Has:
      return SocketResponse{true, Json(operations.HasTimer()), std::nullopt};
    case Command::Cancel:
      return engineResult(operations.CancelTimer());
    case Command::Create:
      return handleCreateCommand(operations, logger, words);
    case Command::Arm:
      return handleArmCommand(operations, logger, words);
    case Command::Status:
      return SocketResponse{true, StatusJson(operations.Status()), std::nullopt};
    case Command::Reload:
      // A settings error is answered under its own error name and not through commandError;
      // ReloadSettings logs the outcome itself.
      if (base::Error err = operations.ReloadSettings()) {
        return SocketResponse{false, std::nullopt, SocketError{kErrInvalidSettingsName, err.Message()}};
      }
      return SocketResponse{true, std::nullopt, std::nullopt};
  }
  // Reached only if command holds a value outside the enum's cases.
  return commandError(logger, kUnknownCommand, "unknown command " + base::Quote(words[0]));
}

}  // namespace hushmere::app
