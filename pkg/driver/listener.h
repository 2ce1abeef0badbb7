// Turns a parsed endpoint into an address the gRPC server can listen on.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace vellomir::driver {

struct ListenAddress {
  std::string network;      // "unix" or "tcp"
  std::string path;         // unix: the socket path
  std::vector<uint8_t> ip;  // tcp: 4 or 16 bytes, the address the server binds
  int port = 0;             // tcp: 0 until the server has chosen one
  std::string grpcAddress;  // what grpc::ServerBuilder::AddListeningPort takes
};

// Checks that the address can be listened on (so the operator gets the system's own reason,
// e.g. "listen tcp 127.0.0.1:10000: bind: address already in use") and resolves it.
//
// A TCP host name is bound at its first IPv4 address, or its first address when it has none,
// so "localhost" serves IPv4 clients wherever the hosts file lists ::1 first. An empty host or
// a wildcard address listens on the dual-stack wildcard [::], which takes IPv4 clients too.
util::Result<ListenAddress> PrepareListenAddress(const std::string& scheme,
                                                 const std::string& address);

// The address as a Go program prints a *net.UnixAddr or *net.TCPAddr with %#v, e.g.
// &net.UnixAddr{Name:"/tmp/csi.sock", Net:"unix"}.
std::string DescribeListenAddress(const ListenAddress& addr);

}  // namespace vellomir::driver
