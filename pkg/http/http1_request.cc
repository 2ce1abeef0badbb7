/*
 * Builds the text that goes ahead of a request body on an HTTP/1.1 connection, and the CONNECT
 * request that opens a tunnel. WriteRequestHead checks the method and headers before it builds any
 * text, so a failure never yields a partial head. The functions share no state and do no I/O;
 * RequestAsksToClose only reports what the headers say and leaves acting on it to the caller.
 */
#include "pkg/http/http1_request.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/util/format_to.h"
#include "pkg/util/http1_syntax.h"
#include "pkg/util/strings.h"

namespace vellomir::http {
namespace {

// Header text must not be able to end the header section or add headers of its own.
bool ValidHeader(std::string_view name, std::string_view value) {
  if (!util::IsHttpToken(name)) return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end before the NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidMethod(std::string_view method) {
  // all_of is true for an empty range, so emptiness needs its own test. Lower case fails too:
  // "get" is rejected.
  return !method.empty() &&
         std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

util::Result<std::string> WriteRequestHead(const HttpRequest& req, const HttpUrl& url,
                                           const HttpProxy* proxy) {
  if (!ValidMethod(req.method)) return util::Failf("invalid HTTP method {:?}", req.method);
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeader(name, value))
      return util::Failf("invalid header name or value for {:?}", name);
    // The body's framing is the transport's: a second, different length would let the
    // server read the body and the next request differently from how they were written.
    if (HttpRequest::EqualsIgnoreCase(name, "Content-Length") ||
        HttpRequest::EqualsIgnoreCase(name, "Transfer-Encoding")) {
      return util::Failf("header {} is set by the transport", name);
    }
  }

  std::string head;
  head.reserve(256 + req.url.size());
  const std::string target = proxy != nullptr ? "http://" + url.authority + url.target : url.target;
  util::FormatTo(head, "{} {} HTTP/1.1\r\n", req.method, target);
  if (req.Header("Host") == nullptr) util::FormatTo(head, "Host: {}\r\n", url.authority);
  if (req.Header("Accept") == nullptr) head += "Accept: */*\r\n";
  for (const auto& [name, value] : req.headers) {
    util::FormatTo(head, "{}: {}\r\n", name, value);
  }
  if (proxy != nullptr && !proxy->authorization.empty()) {
    util::FormatTo(head, "Proxy-Authorization: {}\r\n", proxy->authorization);
  }
  // A POST with an empty body still sends "Content-Length: 0", while a GET without a body sends no
  // length.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    util::FormatTo(head, "Content-Length: {}\r\n", req.body.size());
  }
  head += "\r\n";
  return head;
}

std::string WriteConnectRequest(const HostPort& origin, const HttpProxy& proxy) {
  const std::string authority = origin.ToString();
  std::string head = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", authority, authority);
  if (!proxy.authorization.empty()) {
    util::FormatTo(head, "Proxy-Authorization: {}\r\n", proxy.authorization);
  }
  head += "\r\n";
  return head;
}

bool RequestAsksToClose(const HttpRequest& req) {
  for (const auto& [name, value] : req.headers) {
    if (!HttpRequest::EqualsIgnoreCase(name, "Connection")) continue;
    // "keep-alive, Close" splits into "keep-alive" and " Close"; trimmed and lower-cased, the
    // second matches. Whole elements are compared, so "closed" does not.
    for (std::string_view element : util::Split(value, ',')) {
      if (util::AsciiLower(util::TrimSpace(element)) == "close") return true;
    }
  }
  return false;
}

}  // namespace vellomir::http
