// Lexical handling of slash-separated paths, with no look at any file system (Go's path
// package rules), so the same text always gives the same result on every host.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vellomir::util {

// The shortest path that names the same place as `path`, by pure text processing:
//   1. runs of "/" become one "/";
//   2. "." elements go;
//   3. a ".." element goes together with the non-".." element before it;
//   4. ".." elements right after the root of a rooted path go;
//   5. a trailing "/" goes unless the result is "/";
//   6. an empty result becomes ".".
// A relative path stays relative.
//
// Example:
//   CleanPath("/a//b/./c/..") == "/a/b"
//   CleanPath("a/../..") == ".."
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
//
// Example:
//   JoinPath({"/", "csi//x", "../a.sock"}) == "/csi/a.sock"
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace vellomir::util
