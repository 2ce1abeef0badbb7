/*
 * Collects a file in chunks of up to 16384 bytes until read returns 0; once opened, the descriptor
 * belongs to a UniqueFd, which closes it on both error and success.
 */
#include "pkg/util/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/util/posix.h"

namespace vellomir::util {

Result<std::string> ReadFile(const std::string& path) {
  int opened;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return Failf("open {}: {}", path, ErrnoText(errno));
  UniqueFd fd(opened);
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // Interrupted before any data was transferred, so repeating the read loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("read {}: {}", path, ErrnoText(errno));
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vellomir::util
