// Building a facade: configuration from the environment, the machine's metadata, the retry
// policies and the EFS client.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/cloud/aws/credential_chain.h"
#include "pkg/cloud/aws/credential_providers.h"
#include "pkg/cloud/aws/endpoints.h"
#include "pkg/cloud/aws/imds_client.h"
#include "pkg/cloud/aws/region.h"
#include "pkg/cloud/aws/shared_config.h"
#include "pkg/cloud/aws/sts_client.h"
#include "pkg/cloud/cloud_impl.h"
#include "pkg/cloud/ec2_metadata.h"
#include "pkg/http/openssl_http_client.h"
#include "pkg/log/log.h"

namespace vellomir::cloud {
namespace {

// What the facade takes from the environment's AWS configuration. Default-constructed, it
// is the empty configuration: no region, no credentials, no endpoint override.
struct awsConfig {
  std::string region;
  std::shared_ptr<aws::CredentialsProvider> credentials;
  std::optional<std::string> endpointOverride;
};

bool isTrue(const std::string& value) {
  return value.size() == 4 && http::HttpRequest::EqualsIgnoreCase(value, "true");
}

// The EFS endpoint the operator configured, if any (the same variables the endpoint
// resolver honours).
std::optional<std::string> efsEndpointOverride(const aws::Environment& env) {
  if (isTrue(env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))) return std::nullopt;
  for (const char* name : {"AWS_ENDPOINT_URL_EFS", "AWS_ENDPOINT_URL"}) {
    if (std::string url = env(name); !url.empty()) return url;
  }
  return std::nullopt;
}

// The default configuration, with `region` preferred over the environment's own region
// setting when it is not empty. Fails when the shared config files cannot be read or the
// credential chain cannot be set up.
util::Result<awsConfig> loadDefaultConfig(const std::shared_ptr<http::HttpClient>& http,
                                          const std::shared_ptr<aws::ImdsClient>& imds,
                                          std::string_view region) {
  aws::Environment env = aws::ProcessEnvironment();
  auto profile = aws::LoadProfile(aws::SharedConfigPathsFrom(env), aws::ProfileNameFrom(env));
  if (!profile) return util::Fail(profile.error());

  awsConfig config;
  config.region = aws::ResolveRegion(region, env);
  config.endpointOverride = efsEndpointOverride(env);
  aws::DefaultChainOptions chain;
  chain.http = http;
  chain.env = env;
  chain.region = config.region;
  chain.imds = imds;
  auto credentials = aws::NewDefaultCredentialsProvider(std::move(chain));
  if (!credentials) return util::Fail(credentials.error());
  config.credentials = std::move(*credentials);
  return config;
}

// Stands in for the client when no endpoint can be worked out (no region known, a malformed
// override): every call reports why, as the client would at call time.
class unresolvedEfs final : public aws::Efs {
 public:
  explicit unresolvedEfs(util::Error reason) : reason_(std::move(reason)) {}

  // aws::Efs
  util::Result<aws::CreateAccessPointOutput> CreateAccessPoint(
      const util::Context&, const aws::CreateAccessPointInput&,
      const std::vector<aws::CallOption>&) override {
    return fail("CreateAccessPoint");
  }
  util::Result<aws::DeleteAccessPointOutput> DeleteAccessPoint(
      const util::Context&, const aws::DeleteAccessPointInput&,
      const std::vector<aws::CallOption>&) override {
    return fail("DeleteAccessPoint");
  }
  util::Result<aws::DescribeAccessPointsOutput> DescribeAccessPoints(
      const util::Context&, const aws::DescribeAccessPointsInput&,
      const std::vector<aws::CallOption>&) override {
    return fail("DescribeAccessPoints");
  }
  util::Result<aws::DescribeFileSystemsOutput> DescribeFileSystems(
      const util::Context&, const aws::DescribeFileSystemsInput&,
      const std::vector<aws::CallOption>&) override {
    return fail("DescribeFileSystems");
  }
  util::Result<aws::DescribeMountTargetsOutput> DescribeMountTargets(
      const util::Context&, const aws::DescribeMountTargetsInput&,
      const std::vector<aws::CallOption>&) override {
    return fail("DescribeMountTargets");
  }

 private:
  std::unexpected<util::Error> fail(std::string_view operation) const {
    return util::Fail(util::Wrapf(reason_,
                                  "operation error EFS: {}, failed to resolve service endpoint, {}",
                                  operation, reason_));
  }

  util::Error reason_;
};

std::shared_ptr<aws::Efs> createEfsClient(const std::string& awsRoleArn,
                                          const MetadataService& metadata,
                                          const std::shared_ptr<http::HttpClient>& http,
                                          const std::shared_ptr<aws::ImdsClient>& imds,
                                          const aws::SleepFunc& sleep) {
  // A failed load is not reported: the client is built from what could be resolved, and a
  // missing credential source shows up, with its reason, in the first call's error.
  aws::Environment env = aws::ProcessEnvironment();
  auto loaded = loadDefaultConfig(http, imds, metadata.GetRegion());
  awsConfig config = loaded ? std::move(*loaded) : awsConfig{};
  if (!loaded) {
    config.region = aws::ResolveRegion(metadata.GetRegion(), env);
    config.credentials = std::make_shared<aws::UnavailableProvider>(
        fmt::format("no AWS credentials: {}", loaded.error()));
  }

  if (!awsRoleArn.empty()) {
    auto sts = aws::NewStsClient(http, config.region);
    if (sts) {
      config.credentials =
          std::make_shared<aws::AssumeRoleProvider>(awsRoleArn, config.credentials, *sts);
    } else {
      config.credentials = std::make_shared<aws::UnavailableProvider>(
          fmt::format("cannot assume role {}: {}", awsRoleArn, sts.error()));
    }
  }

  auto endpoint = aws::ResolveEndpoint("EFS", config.region);
  if (!endpoint) return std::make_shared<unresolvedEfs>(endpoint.error());
  return std::make_shared<aws::EfsClient>(http, config.credentials, config.region, *endpoint,
                                          sleep);
}

std::shared_ptr<http::HttpClient> newAwsHttpClient() {
  http::OpenSslHttpClient::Options options;
  options.use_env_ca_bundle = true;
  return std::make_shared<http::OpenSslHttpClient>(options);
}

}  // namespace

util::Result<std::shared_ptr<Cloud>> createCloud(const util::Context& ctx,
                                                 const std::string& awsRoleArn,
                                                 bool adaptiveRetryMode,
                                                 const cloudDependencies& deps) {
  std::shared_ptr<http::HttpClient> http = deps.http ? deps.http : newAwsHttpClient();
  // The instance metadata client is made first because the credential chain's last source
  // (the instance role) goes through it too.
  auto imds =
      std::make_shared<aws::ImdsClient>(http, aws::ImdsOptionsFrom(aws::ProcessEnvironment()));

  auto loaded = loadDefaultConfig(http, imds, "");
  if (!loaded) LOG_WARNING("Could not load config: {}", loaded.error());
  awsConfig config = loaded ? std::move(*loaded) : awsConfig{};

  const kube::ClientFactory& factory =
      deps.kubernetesClient ? deps.kubernetesClient : kube::DefaultKubernetesAPIClient;
  std::shared_ptr<kube::Client> clientset;
  if (auto made = factory(); made) {
    clientset = std::move(*made);
  } else if (!isDriverBootedInECS()) {
    // A container task has no cluster to ask, so its missing client is expected.
    LOG_WARNING("Could not create Kubernetes Client: {}", made.error());
  }

  auto provider = GetNewMetadataProvider(newEC2Metadata(imds), std::move(clientset), ctx);
  if (!provider) {
    return util::Fail(
        util::Wrapf(provider.error(), "error creating MetadataProvider: {}", provider.error()));
  }
  auto metadata = (*provider)->getMetadata(ctx);
  if (!metadata) {
    return util::Fail(
        util::Wrapf(metadata.error(), "could not get metadata: {}", metadata.error()));
  }

  auto rm = newRetryManager(adaptiveRetryMode);
  auto efs = createEfsClient(awsRoleArn, **metadata, http, imds, deps.sleep);
  VLOG(5, "EFS Client created using the following endpoint: {}",
       config.endpointOverride.value_or("<nil>"));
  return std::make_shared<cloud>(std::move(*metadata), std::move(efs), std::move(rm));
}

util::Result<std::shared_ptr<Cloud>> NewCloud(bool adaptiveRetryMode) {
  return createCloud(util::Context::Background(), "", adaptiveRetryMode);
}

util::Result<std::shared_ptr<Cloud>> NewCloudWithRole(const util::Context& ctx,
                                                      const std::string& awsRoleArn,
                                                      bool adaptiveRetryMode) {
  return createCloud(ctx, awsRoleArn, adaptiveRetryMode);
}

}  // namespace vellomir::cloud
