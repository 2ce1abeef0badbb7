// Turns a parsed endpoint into an address the gRPC server can listen on.
#pragma once

#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace vellomir::driver {

struct ListenAddress {
  std::string network;      // "unix" or "tcp"
  std::string path;         // unix: the socket path
  std::vector<uint8_t> ip;  // tcp: 4 or 16 bytes
  int port = 0;             // tcp: 0 until the server has chosen one
  std::string grpcAddress;  // what grpc::ServerBuilder::AddListeningPort takes
};

// Checks that the address can be listened on (so the operator gets the system's own reason,
// e.g. "listen tcp 127.0.0.1:10000: bind: address already in use") and resolves it.
util::Result<ListenAddress> PrepareListenAddress(const std::string& scheme,
                                                 const std::string& address);

// The address as a Go program prints a *net.UnixAddr or *net.TCPAddr with %#v, e.g.
// &net.UnixAddr{Name:"/tmp/csi.sock", Net:"unix"}.
std::string DescribeListenAddress(const ListenAddress& addr);

}  // namespace vellomir::driver
