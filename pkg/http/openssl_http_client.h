// http::HttpClient over POSIX sockets and OpenSSL: HTTP/1.1, plain or TLS.
//
// One client serves every outgoing call of the process (AWS APIs, instance metadata, the
// Kubernetes API server) or one per peer that needs its own TLS material. Connections are
// kept open and reused across calls; TLS peer and host verification cannot be turned off.
// Proxies come from the environment (http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY,
// all_proxy/ALL_PROXY, no_proxy/NO_PROXY; see http1_proxy.h) except for requests marked
// `direct`; https:// goes through a CONNECT tunnel. Redirects are never followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/http/http_client.h"

namespace vellomir::http {

class Http1Connection;
class Http1ConnectionPool;
class TlsClientContext;
struct HttpUrl;
struct HttpProxy;
struct IoStep;

class OpenSslHttpClient final : public HttpClient {
 public:
  struct Options {
    // Trusted CAs, as PEM text or else as a file. When one is set, it is the only trust
    // anchor: the system store is not consulted. The system store when both are empty.
    std::string ca_file;
    std::string ca_pem;
    // Client certificate and key, PEM (the Kubernetes API server's mutual TLS).
    std::string client_cert_pem;
    std::string client_key_pem;  // never logged
    // Per-attempt limits for requests that set none. The connect limit covers name
    // resolution, the TCP connect, a proxy tunnel and the TLS handshake.
    std::chrono::milliseconds default_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds default_connect_timeout{std::chrono::seconds(10)};
    // Take the CA file from AWS_CA_BUNDLE when it is set (for AWS endpoints); it replaces
    // ca_file.
    bool use_env_ca_bundle = false;
    // A response body larger than this is an error rather than an unbounded allocation.
    std::size_t max_body_bytes = std::size_t{64} << 20;
    // Idle connections kept for reuse.
    std::size_t max_idle_connections = 8;
  };

  OpenSslHttpClient();
  // The TLS material is read on the first https:// request; if it is unusable, every
  // https:// request fails with an error that says which part (CA, certificate, key) is bad.
  explicit OpenSslHttpClient(Options options);
  // No call may be in progress.
  ~OpenSslHttpClient() override;

  OpenSslHttpClient(const OpenSslHttpClient&) = delete;
  OpenSslHttpClient& operator=(const OpenSslHttpClient&) = delete;

  // HttpClient
  util::Result<HttpResponse> Send(const util::Context& ctx, const HttpRequest& req) override;

 private:
  // The TLS set-up, made on first use so that plain-HTTP-only clients never load a trust
  // store.
  util::Result<const TlsClientContext*> Tls();
  // A new connection for `url`: TCP to the origin or the proxy, the CONNECT tunnel for
  // https:// through a proxy, then TLS.
  util::Result<std::unique_ptr<Http1Connection>> Open(const HttpUrl& url, const HttpProxy* proxy,
                                                      const IoStep& step);

  const Options options_;
  const std::unique_ptr<Http1ConnectionPool> pool_;
  std::once_flag tls_once_;
  std::unique_ptr<TlsClientContext> tls_;  // set once under tls_once_
  std::optional<util::Error> tls_error_;   // likewise
};

}  // namespace vellomir::http
