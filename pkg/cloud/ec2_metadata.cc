/*
 * Reads the machine's facts from the instance metadata service. An adapter forwards the two reads
 * of the EC2Metadata interface to the shared client, which lets the provider work against any
 * other implementation. The provider then turns one identity document into a metadata record, or
 * into an error when a fact is missing.
 */
#include "pkg/cloud/ec2_metadata.h"

#include <utility>

namespace vellomir::cloud {
namespace {

class imdsEC2Metadata final : public EC2Metadata {
 public:
  explicit imdsEC2Metadata(std::shared_ptr<aws::ImdsClient> client) : client_(std::move(client)) {}

  // EC2Metadata
  util::Result<aws::InstanceIdentityDocument> GetInstanceIdentityDocument(
      const util::Context& ctx) override {
    return client_->GetInstanceIdentityDocument(ctx);
  }
  util::Result<std::string> GetMetadata(const util::Context& ctx, std::string_view path) override {
    return client_->GetMetadata(ctx, path);
  }

 private:
  std::shared_ptr<aws::ImdsClient> client_;
};

}  // namespace

std::shared_ptr<EC2Metadata> newEC2Metadata(std::shared_ptr<aws::ImdsClient> client) {
  return std::make_shared<imdsEC2Metadata>(std::move(client));
}

util::Result<std::shared_ptr<const MetadataService>> ec2MetadataProvider::getMetadata(
    const util::Context& ctx) {
  // The client's own limits bound the read, and `ctx` when it ends sooner.
  auto doc = ec2MetadataService_->GetInstanceIdentityDocument(ctx);
  // The cause is dropped here; callers see only this fixed text.
  if (!doc) return util::Failf("could not get EC2 instance identity metadata");
  // The first empty field decides the message: with both ID and region empty, only the ID is
  // reported.
  if (doc->instance_id.empty()) return util::Failf("could not get valid EC2 instance ID");
  if (doc->region.empty()) return util::Failf("could not get valid EC2 region");
  // The misspelling is the message operators already search for.
  if (doc->availability_zone.empty()) {
    return util::Failf("could not get valid EC2 availavility zone");
  }
  return std::make_shared<metadata>(doc->instance_id, doc->region, doc->availability_zone);
}

}  // namespace vellomir::cloud
