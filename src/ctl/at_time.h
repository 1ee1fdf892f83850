// "set --at 23:30": a local wall-clock time turned into a delay from now.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace hushmere::ctl {

// A time that comes round again only more than this far ahead has passed
// just now: in a sleep timer it is far more likely a slip ("23:55" typed at
// 23:58) than a wish for tomorrow night, so it is refused and the duration it
// would give is suggested instead.
inline constexpr int64_t kMaxAtAheadSeconds = 20 * 3600;

// The seconds from nowUnix to the next occurrence of the local time text,
// "HH:MM" or "HH:MM:SS" on the 24-hour clock (the hour may have one digit),
// in the zone of TZ. Refused, with the reason in words: anything else (24:00,
// "11pm", seconds out of range), a time the clocks skip or pass twice on that
// day (daylight saving time), a time more than kMaxAtAheadSeconds away, and
// 12:MM when 00:MM comes first (noon for half past midnight).
base::Result<int64_t> SecondsUntilLocalTime(std::string_view text, int64_t nowUnix);

}  // namespace hushmere::ctl
