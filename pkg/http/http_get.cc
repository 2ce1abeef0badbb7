#include "pkg/http/http_get.h"

#include <charconv>

namespace vellomir::http {
namespace {

// Whether the body is shorter than its Content-Length says. A transport that decodes a
// content encoding changes the length, so only bodies sent as they are can be checked.
bool Truncated(const HttpResponse& response) {
  const std::string* length = response.Header("content-length");
  if (length == nullptr || response.Header("content-encoding") != nullptr) return false;
  uint64_t expected = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), expected);
  if (ec != std::errc() || end != length->data() + length->size()) return false;
  return response.body.size() < expected;
}

}  // namespace

util::Result<std::string> GetHttpResponse(HttpClient& client, const util::Context& ctx,
                                          std::string_view url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.timeout = timeout;
  auto response = client.Send(ctx, request);
  if (!response) {
    return util::Fail(
        util::Wrapf(response.error(), "could not get data from {} {}", url, response.error()));
  }
  if (response->status != 200) return util::Failf("incorrect status code {}", response->status);
  if (Truncated(*response)) return util::Failf("unable to read response body: unexpected EOF");
  return std::move(response->body);
}

}  // namespace vellomir::http
