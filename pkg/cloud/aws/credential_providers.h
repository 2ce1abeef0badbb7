// The sources of AWS credentials, each a CredentialsProvider, and the cache that sits in
// front of them.
//
// The sources do no caching of their own: every Retrieve asks again (reads the environment,
// the files, the endpoint). Wrap them in a CachingProvider, as the default chain does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/cloud/aws/credentials.h"
#include "pkg/cloud/aws/imds_client.h"
#include "pkg/cloud/aws/shared_config.h"
#include "pkg/cloud/aws/sts_client.h"
#include "pkg/http/http_client.h"

namespace vellomir::aws {

// Credentials out of the JSON document that container endpoints and the instance metadata
// service serve: "AccessKeyId", "SecretAccessKey", "Token", "Expiration" and, from the
// instance metadata service, "Code" and "Message". `source` becomes Credentials::source. A
// malformed document is an error that names the field; no error quotes the document, since
// it holds the secret key.
util::Result<Credentials> ParseCredentialsDocument(std::string_view body, std::string source);

// Always fails with the same error. In a chain it stands for a source that is not
// configured (an error made by NotConfigured(), so the chain's error can say what was
// missing) or configured wrongly (any other error, which ends the chain's search).
class UnavailableProvider : public CredentialsProvider {
 public:
  explicit UnavailableProvider(std::string reason) : error_(std::move(reason)) {}
  explicit UnavailableProvider(util::Error error) : error_(std::move(error)) {}
  util::Result<Credentials> Retrieve(const util::Context&) override { return util::Fail(error_); }

 private:
  util::Error error_;
};

// AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY) and the
// optional AWS_SESSION_TOKEN. Not configured unless both keys are set: as in the AWS SDKs, a
// lone key does not make the environment a credential source.
class EnvProvider : public CredentialsProvider {
 public:
  explicit EnvProvider(Environment env) : env_(std::move(env)) {}
  util::Result<Credentials> Retrieve(const util::Context& ctx) override;

 private:
  Environment env_;
};

// AssumeRoleWithWebIdentity with the token in `token_file`. The file is read at every
// Retrieve, since the platform rotates it in place.
class WebIdentityProvider : public CredentialsProvider {
 public:
  WebIdentityProvider(std::shared_ptr<StsClient> sts, std::string token_file, std::string role_arn,
                      std::string session_name);
  util::Result<Credentials> Retrieve(const util::Context& ctx) override;

 private:
  std::shared_ptr<StsClient> sts_;
  std::string token_file_;
  std::string role_arn_;
  std::string session_name_;
};

// A profile of the shared config and credentials files: static keys, role_arn with
// source_profile (AssumeRole, chained through as many profiles as named), or role_arn with
// web_identity_token_file. credential_process, credential_source and SSO profiles are refused
// with an error that says so. The files are read at every Retrieve.
//
// The profile is not configured as a source when it holds none of those settings (only a
// region, say), or when it is in neither file and `must_exist` is false; a profile that the
// user named (AWS_PROFILE) must exist.
class ProfileProvider : public CredentialsProvider {
 public:
  ProfileProvider(SharedConfigPaths paths, std::string profile, std::shared_ptr<StsClient> sts,
                  bool must_exist = true);
  util::Result<Credentials> Retrieve(const util::Context& ctx) override;

 private:
  util::Result<Credentials> Resolve(const util::Context& ctx, const std::string& name,
                                    std::vector<std::string>& visited);

  SharedConfigPaths paths_;
  std::string profile_;
  std::shared_ptr<StsClient> sts_;
  bool must_exist_;
};

// Where and how to ask a container credentials endpoint (ECS task roles, EKS pod identity).
struct ContainerEndpoint {
  std::string url;
  std::string token;       // AWS_CONTAINER_AUTHORIZATION_TOKEN
  std::string token_file;  // AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE; read at every Retrieve
};

// The endpoint the environment names, or an error saying why there is none: not set (an
// error made by NotConfigured()), or a full URI that is neither https nor a loopback, ECS or
// EKS pod identity address.
util::Result<ContainerEndpoint> ContainerEndpointFrom(const Environment& env);

// Asks the endpoint directly, never through a proxy: the answer holds credentials.
class ContainerProvider : public CredentialsProvider {
 public:
  ContainerProvider(std::shared_ptr<http::HttpClient> http, ContainerEndpoint endpoint);
  util::Result<Credentials> Retrieve(const util::Context& ctx) override;

 private:
  std::shared_ptr<http::HttpClient> http_;
  ContainerEndpoint endpoint_;
};

// The instance profile role's credentials from the instance metadata service.
class ImdsCredentialsProvider : public CredentialsProvider {
 public:
  explicit ImdsCredentialsProvider(std::shared_ptr<ImdsClient> imds) : imds_(std::move(imds)) {}
  util::Result<Credentials> Retrieve(const util::Context& ctx) override;

 private:
  std::shared_ptr<ImdsClient> imds_;
};

// Keeps the credentials of `inner` and asks it again only when they are about to expire.
// One refresh runs at a time: callers that arrive meanwhile wait for its outcome (until
// their own context ends). When a refresh fails while the held credentials have not expired
// yet, those are returned and the refresh is tried again after a short pause. A refresh
// that fails (an exception from `inner` included, which becomes an error) leaves nothing
// behind: the next caller without valid credentials asks `inner` again.
class CachingProvider : public CredentialsProvider {
 public:
  struct Options {
    // Credentials are renewed when they expire within this window.
    std::chrono::seconds refresh_window{std::chrono::minutes(5)};
    // After a failed refresh with credentials still valid, the next attempt waits this long.
    std::chrono::seconds retry_pause{30};
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  };
  explicit CachingProvider(std::shared_ptr<CredentialsProvider> inner);
  CachingProvider(std::shared_ptr<CredentialsProvider> inner, Options options);

  util::Result<Credentials> Retrieve(const util::Context& ctx) override;

 private:
  class RefreshInProgress;

  bool Fresh(std::chrono::system_clock::time_point now) const;
  bool Valid(std::chrono::system_clock::time_point now) const;

  const std::shared_ptr<CredentialsProvider> inner_;
  const Options options_;

  std::mutex mu_;  // guards everything below
  std::condition_variable_any refreshed_;
  std::optional<Credentials> cached_;
  std::optional<std::chrono::system_clock::time_point> retry_after_;
  bool refreshing_ = false;
  uint64_t generation_ = 0;  // counts finished refreshes
  std::optional<util::Error> last_error_;
  bool last_failure_was_leaders_context_ = false;
};

// Credentials of `role_arn`, obtained with STS AssumeRole using the credentials of `base`,
// cached and renewed before they expire. Used for facades that act in another account.
class AssumeRoleProvider : public CredentialsProvider {
 public:
  AssumeRoleProvider(std::string role_arn, std::shared_ptr<CredentialsProvider> base,
                     std::shared_ptr<StsClient> sts, std::string session_name = "");
  util::Result<Credentials> Retrieve(const util::Context& ctx) override;

 private:
  CachingProvider cache_;
};

}  // namespace vellomir::aws
