// The instance metadata service as a source of the machine's facts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/cloud/aws/imds_client.h"
#include "pkg/cloud/metadata.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::cloud {

// The two reads of the instance metadata service that the sources make. Thread-safe.
class EC2Metadata {
 public:
  virtual ~EC2Metadata() = default;
  virtual util::Result<aws::InstanceIdentityDocument> GetInstanceIdentityDocument(
      const util::Context& ctx) = 0;
  // The content of one path under meta-data/ ("instance-id", ...).
  virtual util::Result<std::string> GetMetadata(const util::Context& ctx,
                                                std::string_view path) = 0;
};

// The real service, through the IMDSv2 client (session tokens, short time-outs, the
// AWS_EC2_METADATA_DISABLED switch).
std::shared_ptr<EC2Metadata> newEC2Metadata(std::shared_ptr<aws::ImdsClient> client);

// Reads the instance identity document and insists on its instance ID, region and zone.
class ec2MetadataProvider final : public MetadataProvider {
 public:
  explicit ec2MetadataProvider(std::shared_ptr<EC2Metadata> ec2MetadataService)
      : ec2MetadataService_(std::move(ec2MetadataService)) {}

  // MetadataProvider
  util::Result<std::shared_ptr<const MetadataService>> getMetadata(
      const util::Context& ctx) override;

 private:
  std::shared_ptr<EC2Metadata> ec2MetadataService_;
};

}  // namespace vellomir::cloud
