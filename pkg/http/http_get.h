// A plain HTTP GET for small metadata documents.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/http/http_client.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::http {

// Fetches `url` and returns the body of a 200 answer. `timeout` bounds the whole request
// (zero leaves the transport's default); `ctx` can end it sooner.
//
// Errors:
//   could not get data from <url> <transport error>   (the transport error stays the cause)
//   incorrect status code <status>
//   unable to read response body: unexpected EOF       (body shorter than announced)
util::Result<std::string> GetHttpResponse(HttpClient& client, const util::Context& ctx,
                                          std::string_view url, std::chrono::milliseconds timeout);

}  // namespace vellomir::http
