// Client of the EC2 instance metadata service (IMDSv2, session tokens).
//
// Requests go to the service directly, never through a proxy: its answers hold credentials.
//
// Every call first holds a session token (PUT /latest/api/token), reused until shortly before
// it expires, then sends it with each GET. The client is built to give up quickly on machines
// without the service: a connection attempt may take 250 ms, an attempt as a whole 750 ms
// (connection plus the wait for the answer), a call as a whole 5 s, and failed attempts are
// tried again with a back-off of at most 1 s.
//
// Example:
//   ImdsClient imds(http, ImdsOptionsFrom(ProcessEnvironment()));
//   auto doc = imds.GetInstanceIdentityDocument(ctx);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/cloud/aws/shared_config.h"
#include "pkg/http/http_client.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::aws {

struct ImdsOptions {
  // AWS_EC2_METADATA_SERVICE_ENDPOINT, else the IPv4 address, or the IPv6 one when
  // AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE is "IPv6".
  std::string endpoint = "http://169.254.169.254";
  // AWS_EC2_METADATA_DISABLED is "true" in any letter case: every call fails at once.
  bool disabled = false;
  // AWS_MAX_ATTEMPTS when it is a positive number.
  int max_attempts = 3;
  std::chrono::milliseconds connect_timeout{250};
  std::chrono::milliseconds attempt_timeout{750};
  std::chrono::milliseconds call_timeout{5000};
  std::chrono::milliseconds max_backoff{1000};
  std::chrono::seconds token_ttl{21600};
};
ImdsOptions ImdsOptionsFrom(const Environment& env);

// The longest pause after failed attempt number `attempt` (1-based): one second doubled per
// failed attempt, at most `max_backoff`. Any attempt number is safe.
std::chrono::milliseconds ImdsBackoffCap(int attempt, std::chrono::milliseconds max_backoff);

// The fields of the instance identity document that the driver reads; absent ones are empty,
// and one that is present but not text fails the read.
struct InstanceIdentityDocument {
  std::string instance_id;        // "instanceId"
  std::string region;             // "region"
  std::string availability_zone;  // "availabilityZone"
  std::string account_id;         // "accountId"
  std::string instance_type;      // "instanceType"
  std::string image_id;           // "imageId"
  std::string private_ip;         // "privateIp"
};

// The identity document's JSON text, decoded.
util::Result<InstanceIdentityDocument> ParseInstanceIdentityDocument(std::string_view body);

class ImdsClient {
 public:
  ImdsClient(std::shared_ptr<http::HttpClient> http, ImdsOptions options);

  // The content of /latest/meta-data/<path> ("instance-id", "placement/region", ...).
  util::Result<std::string> GetMetadata(const util::Context& ctx, std::string_view path);

  // /latest/dynamic/instance-identity/document, decoded.
  util::Result<InstanceIdentityDocument> GetInstanceIdentityDocument(const util::Context& ctx);

  // Whether the service answers here: reads "instance-id" under the client's own limits.
  bool IsAvailable(const util::Context& ctx);

  // The name of the instance profile's role (first line of iam/security-credentials/).
  util::Result<std::string> GetIamRoleName(const util::Context& ctx);
  // The role's credentials document (JSON: Code, AccessKeyId, SecretAccessKey, Token,
  // Expiration). It holds secrets: callers must not log it.
  util::Result<std::string> GetIamCredentialsDocument(const util::Context& ctx,
                                                      std::string_view role);

  const ImdsOptions& options() const { return options_; }

 private:
  util::Result<std::string> Get(const util::Context& ctx, std::string_view path);
  // The session token, fetched anew when none is held or it is about to expire.
  util::Result<std::string> Token(const util::Context& ctx);
  void ForgetToken(const std::string& token);
  // One request, tried up to max_attempts times on transport failures and 5xx/429 answers.
  util::Result<http::HttpResponse> SendWithRetries(const util::Context& ctx, http::HttpRequest req);

  std::shared_ptr<http::HttpClient> http_;
  const ImdsOptions options_;

  std::mutex mu_;  // guards the two token fields
  std::string token_;
  std::chrono::steady_clock::time_point token_expiry_;
};

}  // namespace vellomir::aws
