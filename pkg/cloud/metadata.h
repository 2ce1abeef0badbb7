// What the driver knows about the machine it runs on, and the sources it learns it from.
#pragma once

#include <memory>
#include <string>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::kube {
class Client;
}  // namespace vellomir::kube

namespace vellomir::cloud {

class EC2Metadata;  // ec2_metadata.h

// Fixed when a facade is built; read by any number of tasks.
class MetadataService {
 public:
  virtual ~MetadataService() = default;
  virtual std::string GetAvailabilityZone() const = 0;
  virtual std::string GetInstanceID() const = 0;
  virtual std::string GetRegion() const = 0;
};

// The plain record every source fills.
class metadata final : public MetadataService {
 public:
  metadata(std::string instanceID, std::string region, std::string availabilityZone)
      : instanceID_(std::move(instanceID)),
        region_(std::move(region)),
        availabilityZone_(std::move(availabilityZone)) {}
  std::string GetAvailabilityZone() const override { return availabilityZone_; }
  std::string GetInstanceID() const override { return instanceID_; }
  std::string GetRegion() const override { return region_; }

 private:
  std::string instanceID_;
  std::string region_;
  std::string availabilityZone_;
};

// One source of the machine's facts. Asked once per facade; its answer is never refreshed.
// `ctx` bounds the reads: a facade built for a request is built within the request's deadline.
class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;
  virtual util::Result<std::shared_ptr<const MetadataService>> getMetadata(
      const util::Context& ctx) = 0;
};

// Chooses the source, first match wins: the container task metadata endpoint when the driver
// runs as a container task, the instance metadata service when it answers, the Node object
// through `clientset` when there is one. The choice is final: if the chosen source later
// fails, no other is tried. `svc` is not used for a container task; `clientset` may be null.
// `ctx` bounds the availability probe of the instance metadata service.
util::Result<std::unique_ptr<MetadataProvider>> GetNewMetadataProvider(
    std::shared_ptr<EC2Metadata> svc, std::shared_ptr<kube::Client> clientset,
    const util::Context& ctx);

// Whether the instance metadata service answers a read of "instance-id" within the limits
// of its client (which give up within seconds on machines without one), or before `ctx` ends.
bool isIMDSAvailable(EC2Metadata& svc, const util::Context& ctx);

// Whether ECS_CONTAINER_METADATA_URI_V4 is set to a non-empty value.
bool isDriverBootedInECS();

}  // namespace vellomir::cloud
