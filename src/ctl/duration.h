// Durations as people type and read them: parsing command-line durations and
// writing remaining times for sentences and status bars. Whole seconds only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hushmere::ctl {

// The longest duration the daemon can represent (its clock counts int64
// nanoseconds); anything longer is refused rather than wrapped.
inline constexpr int64_t kMaxDurationSeconds = INT64_MAX / 1000000000;

// The accepted forms, for error messages and help.
inline constexpr const char* kDurationForms =
    "a number of minutes (30), units (45s, 90m, 90min, 1h30m, 1h30, 1h30m15s) or a clock time (90:00, 1:30:00)";

// Parses "30" (minutes, an optional leading "+" as for shutdown), units h,
// m or min, and s in this order, each at most once ("45s", "90min",
// "1h30m15s"), "1h30" (digits after hours are minutes), "mm:ss" or "h:mm:ss"
// (minutes and seconds after the first field in 00..59). Zero, negative,
// over-long and unparsable durations are errors whose message names the
// accepted forms.
base::Result<int64_t> ParseDuration(std::string_view text);

// ParseDuration, or a leading "-" before any of its forms for a negative
// count ("-10m"): how far to move a timer.
base::Result<int64_t> ParseSignedDuration(std::string_view text);

// The longest fade, warning, re-arm window or rewind the daemon takes.
inline constexpr int64_t kMaxChoiceSeconds = 86400;

// The accepted forms of a choice's length (--fade, --warn, --rearm, --rewind),
// for error messages and help.
inline constexpr const char* kChoiceForms =
    "a number of seconds (90), units (45s, 2m, 1m30s) or a clock time (1:30)";

// A choice's length: a bare number is seconds here (as in the settings file
// and the HUSHMERE_*_SECONDS variables), not minutes; units and clock forms
// as ParseDuration. 0 (off) up to kMaxChoiceSeconds.
base::Result<int64_t> ParseChoiceSeconds(std::string_view text);

// "m:ss" below an hour, "h:mm:ss" from an hour on; negative counts as zero.
std::string FormatClock(int64_t seconds);

// "29 min 41 s", "5 min", "1 h 3 s", "45 s", "0 s": zero parts left out.
std::string FormatSpan(int64_t seconds);

}  // namespace hushmere::ctl
