// The metrics endpoint: GET /metrics over plain HTTP, answered with the registry in Prometheus
// text format. Nothing else is served, and no request content is ever echoed or logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/metrics/registry.h"
#include "pkg/util/error.h"

namespace vellomir::metrics {

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // The address actually bound, "127.0.0.1:9809" or "[::]:9809".
  virtual std::string Address() const = 0;
};

// Listens on `address` ("host:port"; an empty host is every interface, IPv4 and IPv6; a name
// is resolved and its first IPv4 address preferred) and serves `registry` from a thread of its
// own until the server is destroyed.
util::Result<std::unique_ptr<HttpServer>> StartHttpServer(std::string_view address,
                                                          const Registry& registry = Default());

}  // namespace vellomir::metrics
