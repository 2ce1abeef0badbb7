// The HTTP transport, one per client so each carries its own TLS material.
#include "pkg/http/openssl_http_client.h"
#include "pkg/kube/transport.h"

namespace vellomir::kube {

TransportFactory NewTransport =
    [](const TlsOptions& tls) -> util::Result<std::shared_ptr<http::HttpClient>> {
  http::OpenSslHttpClient::Options options;
  options.ca_file = tls.ca_file;
  options.ca_pem = tls.ca_pem;
  options.client_cert_pem = tls.client_cert_pem;
  options.client_key_pem = tls.client_key_pem;
  return std::make_shared<http::OpenSslHttpClient>(std::move(options));
};

}  // namespace vellomir::kube
