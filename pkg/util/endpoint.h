// The CSI endpoint setting turned into a listening address.
#pragma once

#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vellomir::util {

struct Endpoint {
  std::string scheme;   // "unix" or "tcp"
  std::string address;  // socket path for "unix", host:port for "tcp"
};

// Parses an endpoint URL such as "unix:///csi/csi.sock" or "tcp://127.0.0.1:10000".
//
// The address is the URL's host joined with its path and cleaned, so "unix://tmp/csi.sock"
// names /tmp/csi.sock. For "unix" the address is made absolute and a socket left there by an
// earlier run is removed, so the listener can bind; any other file there (a symbolic link
// included) is left alone and reported. The scheme is matched without regard to case.
//
// Errors:
//   could not parse endpoint: <URL parser error>
//   could not remove unix domain socket "<path>": remove <path>: <system error>
//   could not remove unix domain socket "<path>": lstat <path>: <system error>
//   could not remove unix domain socket "<path>": it exists and is a directory, not a socket;
//     remove it or choose another -endpoint
//   unsupported protocol: <scheme>
Result<Endpoint> ParseEndpoint(std::string_view endpoint);

}  // namespace vellomir::util
