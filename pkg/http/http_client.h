// pkg/http: the HTTP client seam and our HTTP/1.1 transport over OpenSSL, shared by pkg/cloud/aws
// and pkg/kube. Depends only on pkg/log and pkg/util.
//
// The HTTP transport seam.
//
// Every outgoing call (EFS, STS, instance metadata, container credentials, task metadata)
// goes through an HttpClient, so tests can point the driver at loopback fakes and unit tests
// can swap in a recording fake. The real implementation is http::OpenSslHttpClient.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/strings.h"

namespace vellomir::http {

struct HttpRequest {
  std::string method = "GET";  // GET, PUT, POST, DELETE
  std::string url;             // absolute, already percent-encoded
  // Sent in this order; names as given. The signer adds its own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limits for this one attempt; zero means the transport's default. The caller's
  // context deadline applies on top of these.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // Connect to the URL's host itself, never through a proxy (credential endpoints).
  bool direct = false;

  // The value of the first header named `name` (case-insensitive), or nullptr.
  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualsIgnoreCase(k, name)) return &v;
    return nullptr;
  }
  // Replaces every header named `name` (case-insensitive) with one of `value`.
  void SetHeader(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
  }

  static bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
  }
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The header's value (name matched case-insensitively), or nullptr.
  const std::string* Header(std::string_view name) const {
    auto it = headers.find(util::AsciiLower(name));
    return it == headers.end() ? nullptr : &it->second;
  }
};

// Why a request got no HTTP answer; carried as the detail of the transport's Error so
// retry policies can tell time-outs and connection failures apart.
struct TransportError {
  enum class Kind {
    kTimeout,
    kConnect,         // no connection: DNS, refused, TLS handshake
    kConnectionLost,  // the connection broke: reset, broken pipe, closed without an answer
    kCanceled,
    kOther,
  };
  Kind kind = Kind::kOther;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one request. Any HTTP status is a response; only a failure to get one (DNS,
  // connect, TLS, time-out, cancellation, truncated body) is an Error, whose detail is
  // a TransportError. Thread-safe.
  virtual util::Result<HttpResponse> Send(const util::Context& ctx, const HttpRequest& req) = 0;
};

}  // namespace vellomir::http
