#include "pkg/util/endpoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/util/path.h"
#include "pkg/util/quote.h"
#include "pkg/util/url.h"

namespace vellomir::util {
namespace {

// The system's text for an errno value, in the lower-case form Go's messages use.
std::string ErrnoText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Removes a file or an empty directory at `path`. Returns 0 on success, else the errno that
// explains the failure: unlink's, unless the path is a directory that rmdir could not remove.
int RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 0;
  const int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return 0;
  const int rmdir_err = errno;
  // rmdir fails with ENOTDIR on anything but a directory, so then unlink's error is the real one.
  return rmdir_err == ENOTDIR ? unlink_err : rmdir_err;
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
  if (int err = RemovePath(address); err != 0 && err != ENOENT) {
    return Failf("could not remove unix domain socket {}: remove {}: {}", Quote(address), address,
                 ErrnoText(err));
  }
  return Endpoint{scheme, std::move(address)};
}

}  // namespace vellomir::util
