#include "pkg/cloud/aws/api_error.h"

#include <fmt/format.h>

#include <utility>

namespace vellomir::aws {

// Worded as the AWS SDKs word a service's error, so operators can search for it as they know
// it: "https response error StatusCode: 403, RequestID: 1234, api error AccessDenied: msg".
// Callers add the operation in front ("operation error STS: AssumeRole, ...").
util::Error MakeApiError(ApiError api) {
  std::string text = fmt::format("api error {}: {}", api.code, api.message);
  if (api.http_status != 0) {
    text = fmt::format("https response error StatusCode: {}, RequestID: {}, {}", api.http_status,
                       api.request_id, text);
  }
  return util::Error::WithDetail(std::move(text), std::move(api));
}

}  // namespace vellomir::aws
