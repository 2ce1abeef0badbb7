// What the driver knows about the machine it runs on, and the sources it learns it from.
#pragma once

#include <string>

namespace vellomir::cloud {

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

}  // namespace vellomir::cloud
