// A URL parser with the rules and error texts of Go's net/url.Parse.
//
// Endpoint settings were written for a driver whose behaviour users know, including which
// texts are rejected and how; this parser keeps those rules so the same setting means the
// same socket.
#pragma once

#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vellomir::util {

struct Url {
  std::string scheme;    // lower-cased; empty when the text has none
  std::string opaque;    // set for "scheme:rest" where rest does not begin with "/"
  std::string userinfo;  // raw text before the last "@" of the authority, if any
  std::string host;      // the authority's host (and port), percent-decoded
  std::string path;      // percent-decoded
  std::string raw_query;
  std::string fragment;  // percent-decoded
};

// Splits `text` into scheme, authority, path, query and fragment. Errors read as Go's do:
//   parse "<text>": missing protocol scheme
//   parse "<text>": net/url: invalid control character in URL
//   parse "<text>": first path segment in URL cannot contain colon
//   parse "<text>": invalid character " " in host name
//   parse "<text>": invalid port ":x" after host
//   parse "<text>": invalid URL escape "%zz"
// where <text> is the input without its fragment (the whole input for fragment errors).
Result<Url> ParseUrl(std::string_view text);

}  // namespace vellomir::util
