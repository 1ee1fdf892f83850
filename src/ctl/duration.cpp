/*
 * Turns typed durations into whole seconds, and seconds back into text. ParseDuration,
 * ParseSignedDuration and ParseChoiceSeconds check sign and range around shared readers:
 * parseForms picks the "+" minutes, bare minutes, clock or unit form, while parseDigits,
 * parseClock and parseUnits read the text. All sums go through accumulate, so an overflow lands on
 * INT64_MAX and is refused as too long rather than wrapping. FormatClock and FormatSpan write
 * remaining times for status bars and sentences.
 */
#include "ctl/duration.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

namespace hushmere::ctl {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits only, no sign. Saturates at INT64_MAX, so an absurd number reads as
// "too long" rather than as a typo.
std::optional<int64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    // Once saturated, each later digit overflows again and the value stays at INT64_MAX, so twenty
    // nines read as INT64_MAX.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) v = INT64_MAX;
  }
  return v;
}

// *total += value * unit, saturating at INT64_MAX (all operands are >= 0).
void accumulate(int64_t* total, int64_t value, int64_t unit) {
  int64_t part;
  if (__builtin_mul_overflow(value, unit, &part) || __builtin_add_overflow(*total, part, total)) *total = INT64_MAX;
}

std::optional<int64_t> parseClock(std::string_view s) {
  // mm:ss or h:mm:ss; the first field may have any number of digits.
  std::string_view fields[3];
  size_t n = 0;
  size_t start = 0;
  // i runs one past the end so that the last field is cut too; a fourth field is refused before it
  // would overrun fields. "1:30:00" gives "1", "30" and "00".
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ':') {
      if (n == 3) return std::nullopt;
      fields[n++] = s.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n < 2) return std::nullopt;
  int64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    auto v = parseDigits(fields[i]);
    if (!v) return std::nullopt;
    // Fields after the first must be exactly two digits from 00 to 59, so "90:00" reads 5400 s but
    // "1:5" and "1:60" fail.
    if (i > 0 && (fields[i].size() != 2 || *v > 59)) return std::nullopt;
    // Counted from the end: the last field is seconds, the one before it minutes, and a third
    // field hours, so "1:30:00" is 3600 + 1800.
    int64_t unit = (i == n - 1) ? 1 : (i == n - 2 ? 60 : 3600);
    accumulate(&total, *v, unit);
  }
  return total;
}

// "1h30m15s", "90min", "45s", and "1h30" (a bare number after hours counts
// minutes). Units go from large to small, each at most once.
std::optional<int64_t> parseUnits(std::string_view s) {
  static constexpr struct {
    std::string_view unit;
    int64_t seconds;
  } kUnits[] = {{"h", 3600}, {"min", 60}, {"m", 60}, {"s", 1}};
  // Starts above every unit so the first may be any; each later unit must be strictly smaller,
  // which refuses repeats ("5m5m") and wrong order ("30m1h").
  int64_t smallestUsed = INT64_MAX;  // seconds of the last unit taken
  size_t i = 0;
  int64_t total = 0;
  bool any = false;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && isDigit(s[j])) ++j;
    if (j == i) return std::nullopt;
    auto v = parseDigits(s.substr(i, j - i));
    if (!v) return std::nullopt;
    if (j == s.size()) {
      // Trailing digits: minutes, and only right after hours ("1h30").
      if (smallestUsed != 3600) return std::nullopt;
      accumulate(&total, *v, 60);
      return total;
    }
    // "min" is listed before "m", so "90min" matches whole; the other way round "m" would match
    // and leave "in" as a bad next field.
    const auto* unit = std::find_if(std::begin(kUnits), std::end(kUnits),
                                    [&](const auto& u) { return s.substr(j, u.unit.size()) == u.unit; });
    if (unit == std::end(kUnits) || unit->seconds >= smallestUsed) return std::nullopt;
    accumulate(&total, *v, unit->seconds);
    smallestUsed = unit->seconds;
    any = true;
    i = j + unit->unit.size();
  }
  if (!any) return std::nullopt;
  return total;
}

base::Result<int64_t> refuse(std::string_view text, const char* why) {
  return {0, base::Error::New("invalid duration \"" + std::string(text) + "\": " + why + "; use " + kDurationForms)};
}


// The seconds a positive form stands for, unchecked; nullopt when text is
// none of the forms.
std::optional<int64_t> parseForms(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') {
    // "+30" as for shutdown: minutes only.
    auto minutes = parseDigits(text.substr(1));
    if (!minutes) return std::nullopt;
    int64_t total = 0;
    accumulate(&total, *minutes, 60);
    return total;
  }
  // Any colon means the clock form; otherwise bare digits count minutes, and only then are units
  // tried.
  if (text.find(':') != std::string_view::npos) return parseClock(text);
  if (auto minutes = parseDigits(text)) {
    int64_t total = 0;
    accumulate(&total, *minutes, 60);
    return total;
  }
  return parseUnits(text);
}

}  // namespace

base::Result<int64_t> ParseDuration(std::string_view text) {
  if (text.empty()) return refuse(text, "it is empty");
  // A leading "-" is refused before parsing, with the same message as zero.
  if (text.front() == '-') return refuse(text, "it must be greater than zero");
  std::optional<int64_t> seconds = parseForms(text);
  if (!seconds) return refuse(text, "it is not a duration");
  // "0", "0s" and "0:00" all reach here.
  if (*seconds == 0) return refuse(text, "it must be greater than zero");
  if (*seconds > kMaxDurationSeconds) return refuse(text, "it is too long");
  return {*seconds, {}};
}

base::Result<int64_t> ParseSignedDuration(std::string_view text) {
  if (text.empty() || text.front() != '-') return ParseDuration(text);
  std::optional<int64_t> seconds = parseForms(text.substr(1));
  // A sign may not follow the "-": "-+30" is refused. With "-" alone parseForms already fails, so
  // front() is never asked of an empty view.
  if (!seconds || text.substr(1).front() == '+') return refuse(text, "it is not a duration");
  if (*seconds == 0) return refuse(text, "it must not be zero");
  if (*seconds > kMaxDurationSeconds) return refuse(text, "it is too long");
  return {-*seconds, {}};
}

base::Result<int64_t> ParseChoiceSeconds(std::string_view text) {
  auto refuseChoice = [&](const char* why) -> base::Result<int64_t> {
    return {0, base::Error::New("invalid duration \"" + std::string(text) + "\": " + why + "; use " + kChoiceForms)};
  };
  if (text.empty()) return refuseChoice("it is empty");
  if (text.front() == '-') return refuseChoice("it must not be negative");
  // A bare number is seconds here, and must be tried first: parseUnits refuses trailing digits
  // unless hours came before.
  std::optional<int64_t> seconds = parseDigits(text);
  if (!seconds) seconds = text.find(':') != std::string_view::npos ? parseClock(text) : parseUnits(text);
  if (!seconds) return refuseChoice("it is not a duration");
  // Zero passes, as "off".
  if (*seconds > kMaxChoiceSeconds) return refuseChoice("it is longer than 24 h");
  return {*seconds, {}};
}

std::string FormatClock(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[48];
  // 3661 gives 1, 1, 1 and "1:01:01"; 59 gives "0:59".
  int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                  static_cast<long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(m), static_cast<long long>(s));
  }
  return buf;
}

std::string FormatSpan(int64_t seconds) {
  // Zero parts are skipped: 3603 gives "1 h 3 s".
  if (seconds <= 0) return "0 s";
  int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  std::string out;
  auto add = [&](int64_t v, const char* unit) {
    if (v == 0) return;
    if (!out.empty()) out += ' ';
    out += std::to_string(v) + ' ' + unit;
  };
  add(h, "h");
  add(m, "min");
  add(s, "s");
  return out;
}

}  // namespace hushmere::ctl
