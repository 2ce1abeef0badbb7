// util::HttpClient over libcurl.
//
// One client serves every outgoing call of the process (AWS APIs, instance metadata, the
// Kubernetes API server) or one per peer that needs its own TLS material. Connections are
// kept open and reused across calls; TLS peer and host verification cannot be turned off.
// Proxies come from the environment (http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY,
// no_proxy/NO_PROXY) except for requests marked `direct`; redirects are never followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/util/http_client.h"

namespace vellomir::util {

class CurlHttpClient final : public HttpClient {
 public:
  struct Options {
    // Trusted CAs, as PEM text or else as a file. When one is set, it is the only trust
    // anchor: the system store is not consulted. The system store when both are empty.
    std::string ca_file;
    std::string ca_pem;
    // Client certificate and key, PEM (the Kubernetes API server's mutual TLS).
    std::string client_cert_pem;
    std::string client_key_pem;  // never logged
    // Per-attempt limits for requests that set none.
    std::chrono::milliseconds default_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds default_connect_timeout{std::chrono::seconds(10)};
    // Take the CA file from AWS_CA_BUNDLE when it is set (for AWS endpoints); it replaces
    // ca_file.
    bool use_env_ca_bundle = false;
    // A response body larger than this is an error rather than an unbounded allocation.
    std::size_t max_body_bytes = std::size_t{64} << 20;
    // Idle connections kept for reuse (one per pooled handle).
    std::size_t max_idle_handles = 8;
  };

  CurlHttpClient();
  explicit CurlHttpClient(Options options);
  // No call may be in progress.
  ~CurlHttpClient() override;

  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // HttpClient
  Result<HttpResponse> Send(const Context& ctx, const HttpRequest& req) override;

 private:
  struct Handle;  // a curl multi handle with its one easy handle and connection cache
  struct HandleDeleter {
    void operator()(Handle* h) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

  HandlePtr Acquire();
  void Release(HandlePtr handle);

  const Options options_;
  std::mutex mu_;
  // Most recently used last, so sequential calls get the handle with a warm connection.
  std::vector<HandlePtr> idle_;  // guarded by mu_
};

}  // namespace vellomir::util
