// A Driver for the fuzz targets that drive CSI calls: every outside service is a recording
// fake, so a call runs the driver's own handling of its request and stops at the first
// outside effect.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cloud/cloud.h"
#include "pkg/driver/driver.h"

namespace vellomir::fuzz {

// A facade that lists no access points, knows every file system, and refuses to create an
// access point after recording what it was asked to create. Nothing reaches a cloud.
class RefusingCloud final : public cloud::Cloud {
 public:
  // The options of the last CreateAccessPoint, cleared by Reset.
  std::optional<cloud::AccessPointOptions> created;
  std::string clientToken;

  void Reset() {
    created.reset();
    clientToken.clear();
  }

  util::Result<cloud::AccessPoint> CreateAccessPoint(
      const util::Context&, const std::string& token,
      const cloud::AccessPointOptions& options) override {
    created = options;
    clientToken = token;
    return util::Failf("refused by the fuzz target");
  }
  util::Result<void> DeleteAccessPoint(const util::Context&, const std::string&) override {
    return util::Failf("refused by the fuzz target");
  }
  util::Result<cloud::AccessPoint> DescribeAccessPoint(const util::Context&,
                                                       const std::string&) override {
    return util::Fail(cloud::ErrNotFound);
  }
  util::Result<cloud::FileSystem> DescribeFileSystem(const util::Context&,
                                                     const std::string& fsId) override {
    return cloud::FileSystem{fsId};
  }
  util::Result<cloud::MountTarget> DescribeMountTargets(const util::Context&, const std::string&,
                                                        const std::string&) override {
    return util::Fail(cloud::ErrNotFound);
  }
  util::Result<std::optional<cloud::AccessPoint>> FindAccessPointByClientToken(
      const util::Context&, const std::string&, const std::string&) override {
    return std::optional<cloud::AccessPoint>();
  }
  const cloud::MetadataService& GetMetadata() const override { return metadata_; }
  util::Result<std::vector<cloud::AccessPoint>> ListAccessPoints(const util::Context&,
                                                                 const std::string&) override {
    return std::vector<cloud::AccessPoint>();
  }

 private:
  cloud::metadata metadata_{"i-0123456789abcdef0", "us-east-1", "us-east-1a"};
};

// Records mounts instead of running mount(8); every target is an empty directory to it.
class RecordingMounter final : public mount::Mounter {
 public:
  struct MountCall {
    std::string source, target, fstype;
    std::vector<std::string> options;
  };
  std::vector<MountCall> mounts;

  bool CanSafelySkipMountPointCheck() override { return true; }
  util::Result<std::pair<std::string, int>> GetDeviceName(const std::string&) override {
    return std::pair<std::string, int>{"", 0};
  }
  util::Result<std::vector<std::string>> GetMountRefs(const std::string&) override {
    return std::vector<std::string>();
  }
  util::Result<bool> IsLikelyNotMountPoint(const std::string&) override { return true; }
  util::Result<bool> IsMountPoint(const std::string&) override { return false; }
  util::Result<std::vector<mount::MountPoint>> List() override {
    return std::vector<mount::MountPoint>();
  }
  util::Result<void> MakeDir(const std::string&) override { return {}; }
  util::Result<void> Mount(const std::string& source, const std::string& target,
                           const std::string& fstype,
                           const std::vector<std::string>& options) override {
    mounts.push_back({source, target, fstype, options});
    return {};
  }
  util::Result<void> MountSensitive(const std::string& source, const std::string& target,
                                    const std::string& fstype,
                                    const std::vector<std::string>& options,
                                    const std::vector<std::string>&) override {
    return Mount(source, target, fstype, options);
  }
  util::Result<void> MountSensitiveWithoutSystemd(const std::string& source,
                                                  const std::string& target,
                                                  const std::string& fstype,
                                                  const std::vector<std::string>& options,
                                                  const std::vector<std::string>&) override {
    return Mount(source, target, fstype, options);
  }
  util::Result<void> MountSensitiveWithoutSystemdWithMountFlags(
      const std::string& source, const std::string& target, const std::string& fstype,
      const std::vector<std::string>& options, const std::vector<std::string>&,
      const std::vector<std::string>&) override {
    return Mount(source, target, fstype, options);
  }
  util::Result<struct stat> Stat(const std::string&) override {
    return util::Failf("no such file or directory");
  }
  util::Result<void> Unmount(const std::string&) override { return {}; }
  util::Result<void> UnmountWithForce(const std::string&, std::chrono::nanoseconds) override {
    return {};
  }
};

class NoWatchdog final : public efsutils::Watchdog {
 public:
  util::Result<void> start() override { return {}; }
  void stop() override {}
};

// One Driver over the fakes for the whole run (a driver is built once per process, as in
// production). Role facades are the same refusing facade.
struct FakeDriver {
  std::shared_ptr<RefusingCloud> cloud = std::make_shared<RefusingCloud>();
  std::shared_ptr<RecordingMounter> mounter = std::make_shared<RecordingMounter>();
  std::unique_ptr<driver::Driver> driver;

  static FakeDriver& Get() {
    static FakeDriver* fake = [] {
      auto* f = new FakeDriver();
      driver::DriverDeps deps;
      deps.cloud = f->cloud;
      deps.newCloudWithRole = [f](const util::Context&, const std::string&,
                                  bool) -> util::Result<std::shared_ptr<cloud::Cloud>> {
        return std::shared_ptr<cloud::Cloud>(f->cloud);
      };
      deps.mounter = f->mounter;
      deps.watchdog = std::make_unique<NoWatchdog>();
      deps.kubeClient = [] { return util::Fail(util::Error("no cluster in the fuzz target")); };
      f->driver = driver::NewDriver(driver::DriverOptions{}, std::move(deps));
      return f;
    }();
    return *fake;
  }
};

}  // namespace vellomir::fuzz
