// Formatting of structured lines: a quoted message followed by key=value pairs.
// Texts are quoted with Go's escapes so that a value can never forge another pair or a
// second line; a value holding line breaks is written as an indented block instead:
//   key=<
//   	first line
//   	second line
//    >
// Numbers and bools are written bare; anything else fmt can print is quoted.
//
// With -logging-format=json the same pairs become members of the line's JSON object: texts
// are JSON strings (bytes that are not UTF-8 become U+FFFD), numbers and bools stay bare.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/util/format_to.h"

namespace vellomir::log::internal {

void AppendQuoted(std::string& out, std::string_view text);
// Quoted when on one line, the indented block otherwise.
void AppendStringValue(std::string& out, std::string_view text);

template <class T>
void AppendValue(std::string& out, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendStringValue(out, std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    util::FormatTo(out, "{}", value);
  } else {
    AppendStringValue(out, fmt::format("{}", value));
  }
}

template <class K>
void AppendKey(std::string& out, const K& key) {
  out += ' ';
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    out += std::string_view(key);
  } else {
    util::FormatTo(out, "{}", key);
  }
  out += '=';
}

inline void AppendPairs(std::string&) {}

template <class K>
void AppendPairs(std::string& out, const K& key) {
  AppendKey(out, key);
  AppendStringValue(out, "(MISSING)");  // a key without value is a caller's mistake
}

template <class K, class V, class... Rest>
void AppendPairs(std::string& out, const K& key, const V& value, const Rest&... rest) {
  AppendKey(out, key);
  AppendValue(out, value);
  AppendPairs(out, rest...);
}

template <class... KeysAndValues>
std::string FormatStructured(std::string_view msg, const KeysAndValues&... kv) {
  std::string out = "msg=";
  AppendQuoted(out, msg);
  AppendPairs(out, kv...);
  return out;
}

// `err` is anything fmt can print (util::Error is); its text goes under the key "err".
template <class E, class... KeysAndValues>
std::string FormatStructuredError(const E& err, std::string_view msg, const KeysAndValues&... kv) {
  std::string out = "msg=";
  AppendQuoted(out, msg);
  AppendPairs(out, "err", fmt::format("{}", err));
  AppendPairs(out, kv...);
  return out;
}

// ---- JSON members: ,"key":value ----

// A JSON string literal of `text`, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

template <class T>
void AppendJsonValue(std::string& out, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendJsonString(out, std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    util::FormatTo(out, "{}", value);
  } else if constexpr (std::is_floating_point_v<T>) {
    // JSON has no NaN or infinity: those are written as their text.
    if (std::isfinite(value)) {
      util::FormatTo(out, "{}", value);
    } else {
      AppendJsonString(out, fmt::format("{}", value));
    }
  } else {
    AppendJsonString(out, fmt::format("{}", value));
  }
}

template <class K>
void AppendJsonKey(std::string& out, const K& key) {
  out += ',';
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    AppendJsonString(out, std::string_view(key));
  } else {
    AppendJsonString(out, fmt::format("{}", key));
  }
  out += ':';
}

inline void AppendJsonPairs(std::string&) {}

template <class K>
void AppendJsonPairs(std::string& out, const K& key) {
  AppendJsonKey(out, key);
  AppendJsonString(out, "(MISSING)");
}

template <class K, class V, class... Rest>
void AppendJsonPairs(std::string& out, const K& key, const V& value, const Rest&... rest) {
  AppendJsonKey(out, key);
  AppendJsonValue(out, value);
  AppendJsonPairs(out, rest...);
}

// A structured line's parts for the JSON format: the message, and its pairs as members, each
// written as ,"key":value.
struct JsonParts {
  std::string msg;
  std::string members;
};

template <class... KeysAndValues>
JsonParts StructuredJson(std::string_view msg, const KeysAndValues&... kv) {
  JsonParts parts{std::string(msg), {}};
  AppendJsonPairs(parts.members, kv...);
  return parts;
}

template <class E, class... KeysAndValues>
JsonParts StructuredErrorJson(const E& err, std::string_view msg, const KeysAndValues&... kv) {
  JsonParts parts{std::string(msg), {}};
  AppendJsonPairs(parts.members, "err", fmt::format("{}", err));
  AppendJsonPairs(parts.members, kv...);
  return parts;
}

}  // namespace vellomir::log::internal
