#include "base/quote.h"

#include <glib.h>

#include <cstdio>

namespace hushmere::base {
namespace {

// Decodes one character at text[i]; returns its length, or 0 for an invalid byte.
size_t decode(std::string_view text, size_t i, char32_t* out) {
  gunichar c = g_utf8_get_char_validated(text.data() + i, static_cast<gssize>(text.size() - i));
  // GLib returns (gunichar)-1 for an invalid sequence and -2 for one cut off by the end of the
  // buffer; both count as invalid, so a truncated trailing sequence is escaped one byte at a time.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
  const char* next = g_utf8_next_char(text.data() + i);
  *out = c;
  // The length comes from the lead byte via g_utf8_next_char, which is sound only because
  // validation above succeeded.
  return static_cast<size_t>(next - (text.data() + i));
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  // The digits are zero-padded to the given width, e.g. value 0x1b with 2 digits gives \x1b; 16
  // bytes hold a two-character prefix, 8 digits and the terminator.
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

bool IsPrintable(char32_t c) {
  if (c == U' ') return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
    case G_UNICODE_CONNECT_PUNCTUATION:
    case G_UNICODE_DASH_PUNCTUATION:
    case G_UNICODE_OPEN_PUNCTUATION:
    case G_UNICODE_CLOSE_PUNCTUATION:
    case G_UNICODE_INITIAL_PUNCTUATION:
    case G_UNICODE_FINAL_PUNCTUATION:
    case G_UNICODE_OTHER_PUNCTUATION:
    case G_UNICODE_MATH_SYMBOL:
    case G_UNICODE_CURRENCY_SYMBOL:
    case G_UNICODE_MODIFIER_SYMBOL:
    case G_UNICODE_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool IsSpace(char32_t c) {
  // \v and NEL are tested explicitly, so they count as space whatever g_unichar_isspace answers
  // for them.
  return c == U'\v' || c == 0x85 || g_unichar_isspace(c);
}

std::string Quote(std::string_view text) {
  std::string out;
  // This is a lower bound only; every escape grows the string past it.
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // These are the control bytes without a short escape, plus DEL, e.g. ESC (0x1b) becomes
          // \x1b.
          if (b < 0x20 || b == 0x7f) {
            appendHex(out, "\\x", b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t c = 0;
    size_t len = decode(text, i, &c);
    if (len == 0) {
      // Only the lead byte is escaped and i moves by one, so the bytes after it are judged again
      // on their own, e.g. C3 28 becomes \xc3( .
      appendHex(out, "\\x", b, 2);
      ++i;
      continue;
    }
    if (IsPrintable(c)) {
      out.append(text.substr(i, len));
    } else if (c < 0x10000) {
      appendHex(out, "\\u", c, 4);
    } else {
      appendHex(out, "\\U", c, 8);
    }
    i += len;
  }
  out += '"';
  return out;
}

bool NeedsQuoting(std::string_view text) {
  // Quoting an empty value yields "" so that it still shows up.
  if (text.empty()) return true;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    char32_t c = 0;
    size_t len = decode(text, i, &c);
    // This catches non-ASCII spaces such as NEL and U+00A0, and every character Quote would escape
    // or copy byte-wise.
    if (len == 0 || IsSpace(c) || !IsPrintable(c)) return true;
    i += len;
  }
  return false;
}

std::string LogText(std::string_view text) {
  return NeedsQuoting(text) ? Quote(text) : std::string(text);
}

}  // namespace hushmere::base
