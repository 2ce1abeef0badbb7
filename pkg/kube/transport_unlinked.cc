// Used when this build has no HTTP transport: every client creation says so.
#include "pkg/kube/transport.h"

namespace vellomir::kube {

TransportFactory NewTransport =
    [](const TlsOptions&) -> util::Result<std::shared_ptr<http::HttpClient>> {
  return util::Failf("no HTTP transport is built into this program (vellomir_http is missing)");
};

}  // namespace vellomir::kube
