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

// Attached to the error of a call when one of its attempts went out and got no answer (the
// connection broke or timed out, the caller's deadline passed) or a server error: the service
// may have carried that attempt out although the call failed. Find it with
// util::As<UnconfirmedAttempt>(err); its absence means every attempt was refused or never sent.
struct UnconfirmedAttempt {};

// Builds the Error for an ApiError: "api error <code>: <message>" plus status and request ID.
util::Error MakeApiError(ApiError api);

}  // namespace vellomir::aws
