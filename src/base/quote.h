// Quoting of texts for log values and for %q in error messages. Both quote
// with the same escapes; a log value is quoted only when it needs to be.
#pragma once

#include <string>
#include <string_view>

namespace hushmere::base {

// The text between double quotes: '"' and '\' escaped with a backslash,
// \a \b \f \n \r \t \v, other control bytes, 0x7F and bytes that are not valid
// UTF-8 as \xhh, other non-printable characters as \uhhhh or \Uhhhhhhhh.
std::string Quote(std::string_view text);

// True when a log value must be quoted: empty; a space, '=', '"' or a control
// byte below 0x20; a non-ASCII character that is invalid UTF-8, a space or
// not printable.
bool NeedsQuoting(std::string_view text);

// The text as a log value: unchanged, or quoted when it needs to be.
std::string LogText(std::string_view text);

// Printable as the quoting understands it: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t c);

// Unicode white space as the command protocol splits on it (includes \v, NEL
// and the no-break space).
bool IsSpace(char32_t c);

}  // namespace hushmere::base
