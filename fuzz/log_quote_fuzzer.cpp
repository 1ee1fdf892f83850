// Log value quoting and %q on arbitrary bytes: a quoted text is one line of
// printable characters, unquoting it gives the bytes back, a value is quoted
// exactly when the rules say it must be, and a whole log line reads back into
// its attributes.
#include <glib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/quote.h"
#include "base/time.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n  %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void require(bool ok, const char* what, std::string_view detail) {
  if (!ok) fail(what, detail);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // escapes use lower-case digits only
}

// Reads a quoted text starting at s[*pos] (the opening quote) up to and
// including its closing quote, by the quoting rules: \" \\ \a \b \f \n \r \t \v,
// \xhh for one byte, \uhhhh and \Uhhhhhhhh for one character. Anything else
// after a backslash, or no closing quote, is a failure.
std::optional<std::string> unquote(std::string_view s, size_t* pos) {
  size_t i = *pos;
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  ++i;
  std::string out;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') {
      *pos = i;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (s.size() - i < digits) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
          int d = hexDigit(s[i + k]);
          if (d < 0) return std::nullopt;
          v = v << 4 | static_cast<uint32_t>(d);
        }
        i += digits;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          char buf[8];
          out.append(buf, static_cast<size_t>(g_unichar_to_utf8(v, buf)));
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Printable by the quoting's rules: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool printable(gunichar c) {
  if (c == ' ') return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool isSpace(gunichar c) { return c == '\v' || c == 0x85 || g_unichar_isspace(c); }

// The rule for a log value that must be quoted, written out plainly.
bool mustQuote(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    gunichar c = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return true;
    if (isSpace(c) || !printable(c)) return true;
    i = static_cast<size_t>(g_utf8_next_char(s.data() + i) - s.data());
  }
  return false;
}

// Valid UTF-8 whose every character is printable and no control byte: what
// may stand between the quotes of a quoted text.
void requirePrintableLine(std::string_view q, std::string_view input) {
  require(g_utf8_validate(q.data(), static_cast<gssize>(q.size()), nullptr), "quoted text is valid UTF-8", input);
  for (const char* p = q.data(); p < q.data() + q.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    require(printable(c), "quoted text holds printable characters only", input);
  }
}

hushmere::base::TimePoint fixedNow() {
  return hushmere::base::TimePoint(hushmere::base::WallTime(std::chrono::seconds(1'700'000'000)),
                                   hushmere::base::MonoTime(std::chrono::hours(1)));
}

// A record without its line feed: valid UTF-8 with no line break of any kind
// and no control byte below 0x20. (0x7F may stand unquoted in a value.)
void requireOneLine(std::string_view body, std::string_view line) {
  require(g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr), "a record is valid UTF-8", line);
  for (const char* p = body.data(); p < body.data() + body.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    require(c >= 0x20 && c != 0x85 && c != 0x2028 && c != 0x2029, "a record is one line", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = hushmere::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // %q: always quoted, one line, and reversible.
  const std::string q = base::Quote(text);
  require(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted text stands between quotes", q);
  requirePrintableLine(q, text);
  size_t pos = 0;
  std::optional<std::string> back = unquote(q, &pos);
  require(back && pos == q.size(), "quoted text reads as one quoted string", q);
  require(*back == text, "unquoting gives the text back", q);

  // A log value: quoted exactly when it must be, else written unchanged.
  const bool needs = base::NeedsQuoting(text);
  require(needs == mustQuote(text), "a value is quoted exactly when the rules say so", q);
  require(base::LogText(text) == (needs ? q : std::string(text)), "a log value is the text or its quoted form", q);

  // A whole record reads back into its attributes: the value ends where the
  // next attribute starts, and the record is one line.
  std::string line;
  base::Logger logger([&line](std::string_view l) { line.assign(l); }, fixedNow);
  logger.Warn("Fuzz record", {{"value", text}, {"after", "x"}});
  require(!line.empty() && line.back() == '\n', "a record ends in a line feed", line);
  requireOneLine(std::string_view(line).substr(0, line.size() - 1), line);
  const std::string_view head = " WARN Fuzz record value=";
  size_t at = line.find(head);
  require(at != std::string::npos, "record layout", line);
  pos = at + head.size();
  std::string got;
  if (pos < line.size() && line[pos] == '"') {
    std::optional<std::string> v = unquote(line, &pos);
    require(v.has_value(), "a quoted value in a record reads back", line);
    got = *v;
  } else {
    size_t sp = line.find(' ', pos);
    require(sp != std::string::npos, "an unquoted value ends at a space", line);
    got = line.substr(pos, sp - pos);
    pos = sp;
  }
  require(got == text, "a record gives its value back", line);
  require(line.compare(pos, std::string::npos, " after=x\n") == 0, "the next attribute follows the value", line);
  return 0;
}
