#include "pkg/http/openssl_http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "pkg/http/http1_connection.h"
#include "pkg/http/http1_connection_pool.h"
#include "pkg/http/http1_exchange.h"
#include "pkg/http/http1_proxy.h"
#include "pkg/http/http1_request.h"
#include "pkg/http/http1_response_parser.h"
#include "pkg/http/http1_tcp.h"
#include "pkg/http/http1_tls_context.h"
#include "pkg/http/http1_url.h"
#include "pkg/log/log.h"
#include "pkg/util/format_to.h"

namespace vellomir::http {
namespace {

using Kind = TransportError::Kind;
using std::chrono::milliseconds;

const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// `url` as messages show it: credentials written into it are replaced.
std::string Shown(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const size_t start = scheme_end + 3;
  const size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', authority_end);
  if (at == std::string::npos || at < start || at >= authority_end) return url;
  return url.substr(0, start) + "REDACTED" + url.substr(at);
}

// Where a connection leads; connections are reused only for the same place.
std::string PoolKey(const HttpUrl& url, const HttpProxy* proxy) {
  std::string key = fmt::format("{}://{}", url.https ? "https" : "http", url.origin.ToString());
  if (proxy != nullptr) {
    util::FormatTo(key, " via {} {}", proxy->address.ToString(), proxy->authorization);
  }
  return key;
}

// Asks the proxy at the other end of `connection` for a tunnel to `origin`. Every failure but
// the call's own limits is kConnect: no connection to the origin came about.
util::Result<void> OpenTunnel(Http1Connection& connection, const HostPort& origin,
                              const HttpProxy& proxy, const IoStep& step) {
  const std::string proxy_name = proxy.address.ToString();
  Http1ResponseParser parser(Http1ResponseParser::Request::kConnect, {});
  auto end = Exchange(connection, WriteConnectRequest(origin, proxy), "", parser, step,
                      /*header_only=*/true);
  if (!end) {
    const Kind kind = KindOf(end.error());
    if (kind == Kind::kTimeout || kind == Kind::kCanceled) return util::Fail(end.error());
    return TransportFailure(Kind::kConnect,
                            fmt::format("no tunnel through proxy {}: {}", proxy_name, end.error()));
  }
  const int status = parser.response().status;
  if (status < 200 || status > 299) {
    return TransportFailure(Kind::kConnect,
                            fmt::format("proxy {} refused the tunnel to {}: status {}", proxy_name,
                                        origin.ToString(), status));
  }
  if (end->more_follows) {
    return TransportFailure(Kind::kConnect,
                            fmt::format("proxy {} sent data into the tunnel to {} before TLS",
                                        proxy_name, origin.ToString()));
  }
  return {};
}

}  // namespace

OpenSslHttpClient::OpenSslHttpClient() : OpenSslHttpClient(Options{}) {}

OpenSslHttpClient::OpenSslHttpClient(Options options)
    : options_([&] {
        if (options.use_env_ca_bundle) {
          if (const char* bundle = EnvOrNull("AWS_CA_BUNDLE")) options.ca_file = bundle;
        }
        return std::move(options);
      }()),
      pool_(std::make_unique<Http1ConnectionPool>(options_.max_idle_connections)) {}

OpenSslHttpClient::~OpenSslHttpClient() = default;

util::Result<const TlsClientContext*> OpenSslHttpClient::Tls() {
  std::call_once(tls_once_, [this] {
    auto created = TlsClientContext::Create({.ca_file = options_.ca_file,
                                             .ca_pem = options_.ca_pem,
                                             .client_cert_pem = options_.client_cert_pem,
                                             .client_key_pem = options_.client_key_pem});
    if (created) {
      tls_ = std::move(*created);
    } else {
      tls_error_ = created.error();
    }
  });
  if (tls_error_) return util::Fail(*tls_error_);
  return tls_.get();
}

util::Result<std::unique_ptr<Http1Connection>> OpenSslHttpClient::Open(const HttpUrl& url,
                                                                       const HttpProxy* proxy,
                                                                       const IoStep& step) {
  auto fd = ConnectTcp(proxy != nullptr ? proxy->address : url.origin,
                       proxy != nullptr ? "proxy " : "", step);
  if (!fd) return util::Fail(fd.error());
  std::string peer = url.origin.ToString();
  if (proxy != nullptr) peer += " via proxy " + proxy->address.ToString();
  auto connection = std::make_unique<Http1Connection>(std::move(*fd), std::move(peer));
  if (!url.https) return connection;
  if (proxy != nullptr) {
    if (auto tunnel = OpenTunnel(*connection, url.origin, *proxy, step); !tunnel) {
      return util::Fail(tunnel.error());
    }
  }
  auto tls = Tls();
  if (!tls) return TransportFailure(Kind::kOther, tls.error().message());
  if (auto started = connection->StartTls(**tls, url.origin, step); !started) {
    return util::Fail(started.error());
  }
  return connection;
}

util::Result<HttpResponse> OpenSslHttpClient::Send(const util::Context& ctx,
                                                   const HttpRequest& req) {
  // Headers and bodies carry credentials, so no message below ever includes them.
  const std::string what = fmt::format("{} {}", req.method, Shown(req.url));
  auto fail = [&](Kind kind, std::string_view text) {
    return TransportFailure(kind, fmt::format("{}: {}", what, text));
  };
  if (ctx.Cancelled()) return fail(Kind::kCanceled, "context canceled");
  if (ctx.Done()) return fail(Kind::kTimeout, "context deadline exceeded");

  auto url = ParseHttpUrl(req.url);
  if (!url) return fail(Kind::kOther, fmt::format("invalid URL: {}", url.error()));
  if (!url->userinfo.empty()) return fail(Kind::kOther, "credentials in the URL are not supported");
  std::optional<HttpProxy> proxy;
  if (!req.direct) {
    auto chosen = ProxyForUrl(*url);
    if (!chosen) return fail(Kind::kOther, chosen.error().message());
    proxy = std::move(*chosen);
  }
  const HttpProxy* via = proxy ? &*proxy : nullptr;
  // Plain HTTP goes to the proxy as a request for the absolute URL; https:// in a tunnel.
  auto head = WriteRequestHead(req, *url, url->https ? nullptr : via);
  if (!head) return fail(Kind::kOther, head.error().message());
  if (url->https) {
    if (auto tls = Tls(); !tls) return fail(Kind::kOther, tls.error().message());
  }

  const milliseconds timeout =
      req.timeout > milliseconds::zero() ? req.timeout : options_.default_timeout;
  const milliseconds connect_timeout = req.connect_timeout > milliseconds::zero()
                                           ? req.connect_timeout
                                           : options_.default_connect_timeout;
  const auto start = util::Context::Clock::now();
  auto deadline = start + timeout;
  const bool deadline_caps = ctx.HasDeadline() && ctx.deadline() <= deadline;
  if (deadline_caps) deadline = ctx.deadline();
  // The limit that applies, for messages: the request's, or what the caller's deadline left.
  const milliseconds limit =
      deadline_caps ? std::chrono::ceil<milliseconds>(deadline - start) : timeout;
  const IoStep connect_step{ctx, std::min(start + connect_timeout, deadline),
                            std::min(limit, connect_timeout), "connecting to"};
  const IoStep exchange_step{ctx, deadline, limit, ""};
  auto failed = [&](const util::Error& error) {
    const Kind kind = KindOf(error);
    if (kind == Kind::kTimeout && deadline_caps && ctx.Done()) {
      return fail(kind, fmt::format("context deadline exceeded ({})", error));
    }
    return fail(kind, error.message());
  };

  const auto answers = req.method == "HEAD" ? Http1ResponseParser::Request::kHead
                                            : Http1ResponseParser::Request::kOther;
  const std::string key = PoolKey(*url, via);
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Http1Connection> connection = attempt == 0 ? pool_->Take(key) : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) {
      auto opened = Open(*url, via, connect_step);
      if (!opened) return failed(opened.error());
      connection = std::move(*opened);
    }
    Http1ResponseParser parser(answers, {.max_body_bytes = options_.max_body_bytes});
    auto end = Exchange(*connection, *head, req.body, parser, exchange_step);
    if (end) {
      if (end->reusable && !RequestAsksToClose(req)) pool_->Put(key, std::move(connection));
      return parser.TakeResponse();
    }
    // A kept-alive connection that the server closed just as it was reused fails before any
    // answer arrives; the request then goes once more on a new connection, as libcurl does.
    if (reused && attempt == 0 && !parser.started() &&
        KindOf(end.error()) == Kind::kConnectionLost) {
      VLOG(4, "{}: the reused connection to {} failed ({}); retrying on a new connection", what,
           connection->peer(), end.error());
      continue;
    }
    return failed(end.error());
  }
}

}  // namespace vellomir::http
