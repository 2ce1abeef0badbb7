// A service's answer that reports an error, kept typed so callers can classify it.
#pragma once

#include <string>

#include "pkg/util/error.h"

namespace vellomir::aws {

// Attached as the detail of the util::Error that an API call returns when the service
// answered with an error. Find it with util::As<ApiError>(err).
struct ApiError {
  int http_status = 0;
  std::string code;        // "AccessPointNotFound", "ThrottlingException", ...
  std::string message;     // the service's own message
  std::string request_id;  // x-amzn-RequestId
};

// Builds the Error for an ApiError: "api error <code>: <message>" plus status and request ID.
util::Error MakeApiError(ApiError api);

}  // namespace vellomir::aws
