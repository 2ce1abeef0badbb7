// Small helpers shared by the node mounter's files.
#pragma once

#include <string>

#include "pkg/util/posix.h"

namespace vellomir::mount {

using util::ErrnoText;

// The directory that holds `path`, by text alone: trailing slashes ignored, "/" for "/"
// itself and "." for a bare name.
inline std::string ParentDirectory(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

}  // namespace vellomir::mount
