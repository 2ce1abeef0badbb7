// The HTTP transport a client talks through, built from the configuration's TLS settings.
#pragma once

#include <functional>
#include <memory>

#include "pkg/http/http_client.h"
#include "pkg/kube/rest_config.h"
#include "pkg/util/error.h"

namespace vellomir::kube {

using TransportFactory =
    std::function<util::Result<std::shared_ptr<http::HttpClient>>(const TlsOptions&)>;

// Builds the transport of every client made by NewClient(config). Replaceable by tests and
// by programs that bring their own transport; the default is http::OpenSslHttpClient.
extern TransportFactory NewTransport;

}  // namespace vellomir::kube
