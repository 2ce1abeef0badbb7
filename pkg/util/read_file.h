// Reading a whole file into memory.
#pragma once

#include <string>

#include "pkg/util/error.h"

namespace vellomir::util {

// The whole content of the file at `path`, read to its end (files under /proc report a size of
// 0, so the size is never asked for). Errors read as Go's os.ReadFile words them:
// "open PATH: no such file or directory", "read PATH: ...".
Result<std::string> ReadFile(const std::string& path);

}  // namespace vellomir::util
