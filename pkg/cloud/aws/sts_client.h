// The two STS operations that turn one identity into temporary role credentials.
//
// STS speaks the Query protocol: a form-encoded POST, answered with XML. AssumeRole is signed
// with the caller's credentials; AssumeRoleWithWebIdentity carries its own proof (the token)
// and is sent unsigned.
//
// Example:
//   auto sts = NewStsClient(http, "eu-west-1");
//   auto creds = (*sts)->AssumeRole(ctx, base, "arn:aws:iam::1:role/efs", "vellomir-1");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/cloud/aws/credentials.h"
#include "pkg/http/http_client.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::aws {

class StsClient {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `endpoint` is the service's base URL ("https://sts.eu-west-1.amazonaws.com"); requests are
  // signed for `region`. Attempts that fail for a transient reason (no connection, time-out,
  // throttling, a 5xx answer) are tried up to three times in all.
  StsClient(std::shared_ptr<http::HttpClient> http, std::string endpoint, std::string region,
            Clock now = std::chrono::system_clock::now);

  // Temporary credentials for `role_arn`, asked for with `base`. Thread-safe.
  util::Result<Credentials> AssumeRole(const util::Context& ctx, const Credentials& base,
                                       std::string_view role_arn,
                                       std::string_view session_name) const;

  // Temporary credentials for `role_arn`, proven by the OIDC `token`. Thread-safe.
  util::Result<Credentials> AssumeRoleWithWebIdentity(const util::Context& ctx,
                                                      std::string_view role_arn,
                                                      std::string_view session_name,
                                                      std::string_view token) const;

 private:
  util::Result<Credentials> Call(const util::Context& ctx, std::string_view action,
                                 std::string body, const Credentials* signer) const;

  std::shared_ptr<http::HttpClient> http_;
  std::string endpoint_;
  std::string region_;
  Clock now_;
};

// An StsClient for `region` at its regional endpoint (or the AWS_ENDPOINT_URL_STS override).
// With no region known, STS's home region us-east-1 is used, which serves every account of
// the standard partition.
util::Result<std::shared_ptr<StsClient>> NewStsClient(std::shared_ptr<http::HttpClient> http,
                                                      std::string region);

// The longest pause after failed attempt number `attempt` (1-based): one second doubled per
// failed attempt, at most 20 seconds. Any attempt number is safe.
std::chrono::nanoseconds StsBackoffCap(int attempt);

// Reads an STS answer of `action` ("AssumeRole", ...) into credentials; any other answer
// becomes an error (an aws::ApiError detail when the service reported one). A malformed body
// is an error naming the element that is missing or unreadable, never a crash.
util::Result<Credentials> ParseStsResponse(std::string_view action,
                                           const http::HttpResponse& response);

// A time in ISO 8601 / RFC 3339 form ("2024-05-01T12:00:00Z", fractions and "+hh:mm" offsets
// allowed), as STS, the container endpoint and the instance metadata service write them.
util::Result<std::chrono::system_clock::time_point> ParseIso8601(std::string_view text);

// A fresh session name for an assumed role: "vellomir-" followed by the current time in ns.
std::string DefaultRoleSessionName();

}  // namespace vellomir::aws
