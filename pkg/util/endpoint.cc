#include "pkg/util/endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/util/path.h"
#include "pkg/util/posix.h"
#include "pkg/util/quote.h"
#include "pkg/util/url.h"

namespace vellomir::util {
namespace {

// What a file of this type is called in a message to the operator.
std::string_view FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a file of unknown type";
}

// Removes a socket left at `path` by an earlier run. Anything else there is somebody's data or a
// mistyped setting, so it stays and the error says what it is.
Result<void> RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return Failf("could not remove unix domain socket {}: lstat {}: {}", Quote(path), path,
                 ErrnoText(err));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return Failf(
        "could not remove unix domain socket {}: it exists and is {}, not a socket; remove it or "
        "choose another -endpoint",
        Quote(path), FileKind(st.st_mode));
  }
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};  // gone meanwhile: just as good
    return Failf("could not remove unix domain socket {}: remove {}: {}", Quote(path), path,
                 ErrnoText(err));
  }
  return {};
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view endpoint) {
  auto url = ParseUrl(endpoint);
  if (!url) return Fail(Wrapf(url.error(), "could not parse endpoint: {}", url.error()));

  std::string address = JoinPath({url->host, url->path});
  // ParseUrl already lower-cases the scheme.
  const std::string& scheme = url->scheme;
  if (scheme == "tcp") return Endpoint{scheme, std::move(address)};
  if (scheme != "unix") return Failf("unsupported protocol: {}", scheme);

  address = JoinPath({"/", address});
  if (auto removed = RemoveStaleSocket(address); !removed) return Fail(removed.error());
  return Endpoint{scheme, std::move(address)};
}

}  // namespace vellomir::util
