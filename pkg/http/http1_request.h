// The head of an HTTP/1.1 request as this client writes it.
#pragma once

#include <string>

#include "pkg/http/http1_proxy.h"
#include "pkg/http/http1_url.h"
#include "pkg/http/http_client.h"
#include "pkg/util/error.h"

namespace vellomir::http {

// Checks the method and every header and writes the request line and header section:
// Host (unless the caller gives one), Accept (likewise), the caller's headers in their order,
// Proxy-Authorization when `proxy` carries the request, and Content-Length for a body and for
// every POST, PUT and PATCH. With a `proxy`, the request target is the absolute URL; `proxy`
// is only for http:// URLs (https:// goes through a tunnel and needs none). The body is not
// included. Header values are never quoted in errors: they carry credentials.
util::Result<std::string> WriteRequestHead(const HttpRequest& req, const HttpUrl& url,
                                           const HttpProxy* proxy);

// The request that asks `proxy` for a tunnel to `origin`.
std::string WriteConnectRequest(const HostPort& origin, const HttpProxy& proxy);

// Whether the caller's headers ask for the connection to be closed after the answer.
bool RequestAsksToClose(const HttpRequest& req);

}  // namespace vellomir::http
