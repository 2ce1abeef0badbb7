// A cloud facade whose every call fails with "not used" and whose machine is a fixed one. A
// test double derives from it and overrides only the calls its test scripts, so a call the
// test did not expect fails loudly instead of reaching a cloud.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/metadata.h"

namespace vellomir::test {

class UnusedCloud : public cloud::Cloud {
 public:
  explicit UnusedCloud(cloud::metadata machine = {"i-0123456789abcdef0", "us-east-1", "us-east-1a"})
      : machine_(std::move(machine)) {}

  util::Result<cloud::AccessPoint> CreateAccessPoint(const util::Context&, const std::string&,
                                                     const cloud::AccessPointOptions&) override {
    return NotUsed();
  }
  util::Result<void> DeleteAccessPoint(const util::Context&, const std::string&) override {
    return NotUsed();
  }
  util::Result<cloud::AccessPoint> DescribeAccessPoint(const util::Context&,
                                                       const std::string&) override {
    return NotUsed();
  }
  util::Result<cloud::FileSystem> DescribeFileSystem(const util::Context&,
                                                     const std::string&) override {
    return NotUsed();
  }
  util::Result<cloud::MountTarget> DescribeMountTargets(const util::Context&, const std::string&,
                                                        const std::string&) override {
    return NotUsed();
  }
  util::Result<std::optional<cloud::AccessPoint>> FindAccessPointByClientToken(
      const util::Context&, const std::string&, const std::string&) override {
    return NotUsed();
  }
  util::Result<std::vector<cloud::AccessPoint>> ListAccessPoints(const util::Context&,
                                                                 const std::string&) override {
    return NotUsed();
  }
  const cloud::MetadataService& GetMetadata() const override { return machine_; }

 private:
  static std::unexpected<util::Error> NotUsed() { return util::Failf("not used"); }

  cloud::metadata machine_;
};

}  // namespace vellomir::test
