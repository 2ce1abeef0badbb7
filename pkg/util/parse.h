// Parsing of boolean and integer texts from requests, flags and the environment.
//
// The accepted forms and the error texts are those of Go's strconv package, because the texts
// reach operators inside messages such as "Failed to parse invalid uid: <error>".
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/util/error.h"

namespace vellomir::util {

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False"
// are false; anything else, the empty text included, fails with
//   strconv.ParseBool: parsing "<text>": invalid syntax
// where <text> is escaped and cut as EchoQuoted (echo.h) shows it; so in ParseInt64.
Result<bool> ParseBool(std::string_view text);

// Base 10, an optional leading "+" or "-", then digits only. Fails with
//   strconv.ParseInt: parsing "<text>": invalid syntax
// or, for a value outside the signed 64-bit range,
//   strconv.ParseInt: parsing "<text>": value out of range
// The text is scanned from the left and the first problem found decides, so an overflowing
// run of digits followed by a letter is out of range rather than invalid.
Result<int64_t> ParseInt64(std::string_view text);

}  // namespace vellomir::util
