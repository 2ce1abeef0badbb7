// AWS Signature Version 4 for HTTP requests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/cloud/aws/credentials.h"
#include "pkg/http/http_client.h"
#include "pkg/util/error.h"

namespace vellomir::aws {

struct SigningParams {
  std::string region;   // "us-east-1"
  std::string service;  // "elasticfilesystem", "sts"
  std::chrono::system_clock::time_point time;
};

// Signs `req` in place: sets Host (from the URL) when missing, X-Amz-Date, X-Amz-Security-Token
// when the credentials carry a session token, and Authorization. Every header present on the
// request when it is called is signed, except Authorization, User-Agent and
// X-Amzn-Trace-Id; the payload hash is the SHA-256 of `req.body`.
//
// Fails when OpenSSL cannot compute a digest; `req` then carries no Authorization header
// and must not be sent.
[[nodiscard]] util::Result<void> SignRequest(http::HttpRequest& req, const Credentials& creds,
                                             const SigningParams& params);

// Lower-case hex SHA-256 of `data`.
util::Result<std::string> Sha256Hex(std::string_view data);

}  // namespace vellomir::aws
