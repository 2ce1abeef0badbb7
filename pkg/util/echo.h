// Values from requests and cloud answers as messages and log lines echo them.
//
// A value is cut to a short prefix followed by its full length, so a huge parameter cannot
// make a status message that a client's header limit refuses, and characters that are not
// printable are escaped as Go's %q escapes them, so a value can never start a log line of its
// own. A short, printable value comes back unchanged.
//
// Example:
//   EchoValue("dyn") == "dyn"
//   EchoValue(std::string(100000, 'a')) == "aaa...a... (100000 bytes)"  // 128 "a" first
//   EchoValue("x\nE1215 forged") == "x\\nE1215 forged"
//   EchoQuoted("keep\0", 5) == "\"keep\\x00\""
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vellomir::util {

// How much of a value a message shows.
inline constexpr size_t kEchoedValueBytes = 128;
// How much of an error's text a message shows: room for the cloud's own explanation.
inline constexpr size_t kEchoedErrorBytes = 1024;

// The value escaped (without quotes), cut after `maxBytes` bytes of the original with
// "... (N bytes)" appended. The cut never splits a UTF-8 sequence.
std::string EchoValue(std::string_view value, size_t maxBytes = kEchoedValueBytes);

// As EchoValue, in double quotes with `"` and `\` escaped (for messages that use %q); the
// length note follows the closing quote.
std::string EchoQuoted(std::string_view value, size_t maxBytes = kEchoedValueBytes);

// The error's text as EchoValue shows it, with the longer error bound.
std::string EchoError(const Error& err);

}  // namespace vellomir::util
