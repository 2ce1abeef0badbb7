// The default AWS credential chain, in the order of the AWS SDKs.
//
//   1. environment keys         AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN
//   2. web identity             AWS_WEB_IDENTITY_TOKEN_FILE, AWS_ROLE_ARN, AWS_ROLE_SESSION_NAME
//   3. shared config files      AWS_PROFILE in AWS_CONFIG_FILE / AWS_SHARED_CREDENTIALS_FILE
//   4. container credentials    AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI
//   5. EC2 instance role        the instance metadata service
//
// Example:
//   auto provider = NewDefaultCredentialsProvider({.http = http, .region = region});
//   auto creds = (*provider)->Retrieve(ctx);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cloud/aws/credential_providers.h"
#include "pkg/cloud/aws/credentials.h"
#include "pkg/cloud/aws/imds_client.h"
#include "pkg/cloud/aws/shared_config.h"
#include "pkg/cloud/aws/sts_client.h"
#include "pkg/http/http_client.h"

namespace vellomir::aws {

// Asks its sources in order and takes the first that gives credentials. Only a source that
// is not configured (its error is made by NotConfigured()) passes the question on: the
// failure of a configured one is the chain's failure, and once a source has given
// credentials, later calls ask only that one. So a passing failure of (say) the web identity
// never switches the driver to another identity. The last source is the fallback: when it
// fails too, the error names every source and why it gave nothing. Thread-safe.
class CredentialChain : public CredentialsProvider {
 public:
  struct Source {
    std::string name;  // for messages: "environment variables", "EC2 instance role", ...
    std::shared_ptr<CredentialsProvider> provider;
  };
  explicit CredentialChain(std::vector<Source> sources);

  util::Result<Credentials> Retrieve(const util::Context& ctx) override;

 private:
  const std::vector<Source> sources_;
  std::mutex mu_;
  std::optional<size_t> chosen_;  // guarded by mu_
};

struct DefaultChainOptions {
  std::shared_ptr<http::HttpClient> http;
  Environment env = ProcessEnvironment();
  // Region of the STS calls (web identity, profile roles); see NewStsClient.
  std::string region;
  // Optional: the STS and instance metadata clients to use; made from the above when absent.
  std::shared_ptr<StsClient> sts;
  std::shared_ptr<ImdsClient> imds;
};

// The five sources of the chain, configured from the environment; a source that the
// environment does not configure stands in the list with the reason. What configures each:
// both environment keys; AWS_WEB_IDENTITY_TOKEN_FILE; a profile that holds credential
// settings (a profile named by AWS_PROFILE must also exist); either container credentials
// variable. The instance role comes last and needs nothing.
util::Result<std::vector<CredentialChain::Source>> DefaultCredentialSources(
    const DefaultChainOptions& options);

// The chain behind a CachingProvider: what the driver's own AWS clients use.
util::Result<std::shared_ptr<CredentialsProvider>> NewDefaultCredentialsProvider(
    DefaultChainOptions options);

}  // namespace vellomir::aws
