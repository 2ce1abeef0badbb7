// The facade's implementation, its constructor and its error classification. The driver
// needs only cloud.h; this header is for the constructors and tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/cloud/aws/efs_client.h"
#include "pkg/cloud/aws/retry.h"
#include "pkg/cloud/cloud.h"
#include "pkg/cloud/retry_manager.h"
#include "pkg/http/http_client.h"
#include "pkg/kube/client.h"

namespace vellomir::cloud {

// Cloud over the EFS API. Every field is set once by the constructor; the retry policies
// in `rm` guard their own state, so one facade serves any number of concurrent calls.
class cloud final : public Cloud {
 public:
  cloud(std::shared_ptr<const MetadataService> metadata, std::shared_ptr<aws::Efs> efs,
        std::unique_ptr<retryManager> rm);

  // Cloud
  util::Result<AccessPoint> CreateAccessPoint(const util::Context& ctx,
                                              const std::string& clientToken,
                                              const AccessPointOptions& options) override;
  util::Result<void> DeleteAccessPoint(const util::Context& ctx,
                                       const std::string& accessPointId) override;
  util::Result<AccessPoint> DescribeAccessPoint(const util::Context& ctx,
                                                const std::string& accessPointId) override;
  util::Result<FileSystem> DescribeFileSystem(const util::Context& ctx,
                                              const std::string& fileSystemId) override;
  util::Result<MountTarget> DescribeMountTargets(const util::Context& ctx,
                                                 const std::string& fileSystemId,
                                                 const std::string& azName) override;
  util::Result<std::optional<AccessPoint>> FindAccessPointByClientToken(
      const util::Context& ctx, const std::string& clientToken,
      const std::string& fileSystemId) override;
  const MetadataService& GetMetadata() const override { return *metadata_; }
  util::Result<std::vector<AccessPoint>> ListAccessPoints(const util::Context& ctx,
                                                          const std::string& fileSystemId) override;

  const retryManager& rm() const { return *rm_; }

 private:
  // Reads the file system's access points page by page, handing each page to `visit` until it
  // returns false or the last page is read. Errors are the API's, unclassified.
  util::Result<void> forEachAccessPointPage(
      const util::Context& ctx, const std::string& fileSystemId,
      const std::function<bool(const aws::DescribeAccessPointsOutput&)>& visit);

  const std::shared_ptr<const MetadataService> metadata_;
  const std::shared_ptr<aws::Efs> efs_;
  const std::unique_ptr<retryManager> rm_;
};

// Whether `err`, or an error it wraps, is the service's answer with that error code.
bool isAccessDenied(const util::Error& err);              // "AccessDeniedException"
bool isAccessPointAlreadyExists(const util::Error& err);  // "AccessPointAlreadyExists"
bool isAccessPointNotFound(const util::Error& err);       // "AccessPointNotFound"
bool isFileSystemNotFound(const util::Error& err);        // "FileSystemNotFound"

// What createCloud takes from outside; empty members take the real thing. Tests hand in
// their own to shorten back-off waits or replace the cluster client.
struct cloudDependencies {
  // Carries every AWS request of the facade (instance metadata, STS, EFS). Default: a
  // http::OpenSslHttpClient that honours AWS_CA_BUNDLE.
  std::shared_ptr<http::HttpClient> http;
  // Default: kube::DefaultKubernetesAPIClient.
  kube::ClientFactory kubernetesClient;
  // Waits between EFS attempts. Default: a real sleep that ends with the call's context.
  aws::SleepFunc sleep;
};

// Builds a facade from the environment: metadata source, retry policies and EFS client;
// with a non-empty `awsRoleArn`, the client acts as that role. `ctx` bounds the metadata
// reads (the availability probe included); the facade's calls take their own contexts.
util::Result<std::shared_ptr<Cloud>> createCloud(const util::Context& ctx,
                                                 const std::string& awsRoleArn,
                                                 bool adaptiveRetryMode,
                                                 const cloudDependencies& deps = {});

}  // namespace vellomir::cloud
