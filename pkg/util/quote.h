// Double-quoted text for messages, escaped the way Go's %q prints a string.
//
// Operators see paths and parameter values from requests inside error messages; quoting makes
// blanks, control characters and broken UTF-8 visible instead of letting them garble the line.
//
// Example:
//   Quote("a\tb\xff") == "\"a\\tb\\xff\""
#pragma once

#include <string>
#include <string_view>

namespace vellomir::util {

// `text` in double quotes: \a \b \f \n \r \t \v \\ \" by name, other ASCII control bytes and
// bytes that are not valid UTF-8 as \xNN, printable characters as they are, and any other
// character as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view text);

// `text` without quotes, with what is not printable escaped as Quote escapes it; `"` and `\`
// stay as they are, so a text without control characters comes back unchanged.
//
// Example:
//   Escape("a\nb \"c\"") == "a\\nb \"c\""
std::string Escape(std::string_view text);

// Whether the code point is a letter, mark, number, punctuation, symbol or the ASCII space.
bool IsPrint(char32_t rune);

}  // namespace vellomir::util
