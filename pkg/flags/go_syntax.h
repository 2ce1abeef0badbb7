// Value syntaxes of Go's standard library, which the command line follows so that flags
// read exactly as operators know them from Go programs (strconv and time.ParseDuration).
// Booleans and quoting come from pkg/util, which the driver shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellomir::flags {

enum class NumError { kSyntax, kRange };

// A signed integer of `bits` bits (8..64) in Go's base-0 syntax: an optional sign, then
// decimal, "0x" hex, "0o" or leading-"0" octal, or "0b" binary, with "_" between digits.
std::expected<int64_t, NumError> ParseInt(std::string_view text, int bits = 64);

// A 64-bit float: decimal or hex ("0x1p-2") notation, "inf", "infinity", "nan".
std::expected<double, NumError> ParseFloat(std::string_view text);

// A sequence of decimal numbers, each with an optional fraction and a unit among ns, us,
// µs, ms, s, m, h ("1m30s", "-1.5h"); "0" alone is allowed, a number without unit is not.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The forms Go prints: "1m30s", "1.5ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Shortest text that reads back as the same value; "+Inf", "-Inf", "NaN" as Go prints them.
std::string FormatFloat(double value);

}  // namespace vellomir::flags
