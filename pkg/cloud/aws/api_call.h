// The loop every AWS JSON API call goes through: wait for the rate limiter, sign with fresh
// credentials, send, classify the answer, and retry as the call's Retryer allows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cloud/aws/api_error.h"
#include "pkg/cloud/aws/credentials.h"
#include "pkg/cloud/aws/retry.h"
#include "pkg/http/http_client.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::aws {

// Settings of one call that the caller may change through a CallOption.
struct CallOptions {
  // The retry policy of this call; shared with every other call given the same one.
  std::shared_ptr<Retryer> retryer{};
  // Error codes this call's caller takes as an answer rather than a failure (a create whose
  // client token was used already, a delete of what is gone). The call still fails with them;
  // they are only not counted in vellomir_cloud_api_errors_total, which an alert watches.
  std::vector<std::string> answer_codes{};
};

// Changes the options of one call, for example to choose its retry policy:
//   [rm](CallOptions& o) { o.retryer = rm->createAccessPointRetryer; }
using CallOption = std::function<void(CallOptions&)>;

// Reads the error out of a service's non-2xx answer. The code comes from the
// x-amzn-ErrorType header (text before ':'), else from the JSON body's "__type" (text after
// '#'), "code" or "ErrorCode"; the message from "message" or "Message"; the request ID from
// x-amzn-RequestId. Answers that are not JSON (an HTML page from a proxy, a truncated body)
// give the code "UnknownError" and a message that says what arrived instead.
ApiError ParseApiError(const http::HttpResponse& response);

// Sends signed requests to one service. Thread-safe; holds no per-call state.
class ApiCaller {
 public:
  struct Service {
    std::string id{};            // for messages: "EFS"
    std::string signing_name{};  // "elasticfilesystem"
    std::string region{};
  };

  ApiCaller(std::shared_ptr<http::HttpClient> http,
            std::shared_ptr<CredentialsProvider> credentials, Service service,
            SleepFunc sleep = nullptr);

  // Sends `request` (absolute URL, body and headers set; not yet signed) until it gets a 2xx
  // answer, a failure that is not worth retrying, or `retryer` gives up. Back-off sleeps and
  // rate-limiter waits end early when `ctx` does.
  //
  // Errors name the operation and wrap the last attempt's error, so util::As<ApiError>()
  // finds the service's answer and util::As<http::TransportError>() a transport failure;
  // util::As<UnconfirmedAttempt>() tells whether any attempt may have taken effect.
  //
  // A call that fails is counted in vellomir_cloud_api_errors_total, once, unless the
  // service's answer has one of `answer_codes`.
  util::Result<http::HttpResponse> Call(const util::Context& ctx, std::string_view operation,
                                        const http::HttpRequest& request, Retryer& retryer,
                                        const std::vector<std::string>& answer_codes = {}) const;

  const Service& service() const { return service_; }

 private:
  // One attempt: sign with the current credentials, send, classify. `*sent` tells whether
  // the request was handed to the transport.
  util::Result<http::HttpResponse> Attempt(const util::Context& ctx, http::HttpRequest request,
                                           bool* sent) const;

  std::shared_ptr<http::HttpClient> http_{};
  std::shared_ptr<CredentialsProvider> credentials_{};
  Service service_;
  SleepFunc sleep_{};
};

}  // namespace vellomir::aws
