// Small helpers shared by the node mounter's files.
#pragma once

#include <string.h>

#include <string>

namespace vellomir::driver {

// The system's text for an errno value, in the lower-case form operators know from Go tools
// ("no such file or directory").
inline std::string ErrnoText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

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

}  // namespace vellomir::driver
