// Shared by the controller's tests and benchmarks: a Driver served on a Unix socket in a
// private directory, and the fake AWS server reached through the environment as in production.
#pragma once

#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "pkg/cloud/test_env.h"
#include "pkg/driver/driver.h"
#include "test/fakes/fake_aws_server.h"
#include "test/support/create_volume_request.h"
#include "test/support/temp_dir.h"

namespace vellomir::driver::testing {

using TempDir = vellomir::test::TempDir;

// A watchdog that prepares nothing and runs nothing: in-process drivers leave the host's mount
// helper files alone (the supervisor has tests of its own, and the binary's start-up its e2e).
class NoWatchdog final : public efsutils::Watchdog {
 public:
  util::Result<void> start() override { return {}; }
  void stop() override {}
};

// A Driver serving on a Unix socket from a background thread; stopped on destruction.
// `address()` is empty when it did not come up.
class ServedDriver {
 public:
  explicit ServedDriver(DriverDeps deps, DriverOptions options = {}) {
    options.endpoint = "unix://" + dir_.path() + "/csi.sock";
    if (!deps.watchdog) deps.watchdog = std::make_unique<NoWatchdog>();
    driver_ = NewDriver(options, std::move(deps));
    thread_ = std::thread([this] { result_ = driver_->Run(); });
    address_ = driver_->WaitUntilServing(std::chrono::seconds(30));
    if (!address_.empty()) {
      channel_ = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
      controller_ = csi::v1::Controller::NewStub(channel_);
      node_ = csi::v1::Node::NewStub(channel_);
    }
  }
  ~ServedDriver() {
    driver_->Shutdown();
    thread_.join();
  }
  ServedDriver(const ServedDriver&) = delete;
  ServedDriver& operator=(const ServedDriver&) = delete;

  const std::string& address() const { return address_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  csi::v1::Controller::Stub& controller() { return *controller_; }
  csi::v1::Node::Stub& node() { return *node_; }
  Driver& driver() { return *driver_; }

  grpc::Status CreateVolume(const csi::v1::CreateVolumeRequest& req,
                            csi::v1::CreateVolumeResponse* resp) {
    grpc::ClientContext ctx;
    return controller_->CreateVolume(&ctx, req, resp);
  }
  grpc::Status DeleteVolume(const std::string& volumeId) {
    grpc::ClientContext ctx;
    csi::v1::DeleteVolumeRequest req;
    req.set_volume_id(volumeId);
    csi::v1::DeleteVolumeResponse resp;
    return controller_->DeleteVolume(&ctx, req, &resp);
  }

 private:
  TempDir dir_;
  std::unique_ptr<Driver> driver_;
  std::thread thread_;
  util::Result<void> result_;
  std::string address_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<csi::v1::Controller::Stub> controller_;
  std::unique_ptr<csi::v1::Node::Stub> node_;
};

using test::NewAccessPointRequest;
using test::NewCreateVolumeRequest;

using Edit = std::function<void(csi::v1::CreateVolumeRequest&)>;

// The parameters of a storage class that makes access points on `fileSystemId` (directories of
// mode 0755, named without a unique suffix), `params` added to them or overriding them.
inline std::map<std::string, std::string> AccessPointClass(
    const std::string& fileSystemId, std::map<std::string, std::string> params = {}) {
  params.insert({{"provisioningMode", "efs-ap"},
                 {"fileSystemId", fileSystemId},
                 {"directoryPerms", "0755"},
                 {"ensureUniqueDirectory", "false"}});
  return params;
}
// A parameter override that removes the key instead of setting it.
inline constexpr char kUnset[] = "<unset>";

// Applies parameter and secret overrides (kUnset removes a key) and a free-form edit.
inline void Apply(csi::v1::CreateVolumeRequest& req,
                  const std::map<std::string, std::string>& params,
                  const std::map<std::string, std::string>& secrets, const Edit& edit) {
  for (const auto& [key, value] : params) {
    if (value == kUnset) {
      req.mutable_parameters()->erase(key);
    } else {
      (*req.mutable_parameters())[key] = value;
    }
  }
  for (const auto& [key, value] : secrets) (*req.mutable_secrets())[key] = value;
  if (edit) edit(req);
}

// The fake AWS server, found by the driver through the environment as in production: a key
// pair, the EFS and STS endpoints and the instance metadata endpoint. Everything else that
// could reach a real cloud or cluster is cleared, and put back afterwards.
class FakeAwsEnvironment {
 public:
  static constexpr char kAccessKeyId[] = "AKIDCONTROLLERTEST";

  FakeAwsEnvironment() {
    env_.Isolate();
    server_.AddAccessKey(kAccessKeyId, "controller-test-secret");
    env_.Set("AWS_ACCESS_KEY_ID", kAccessKeyId);
    env_.Set("AWS_SECRET_ACCESS_KEY", "controller-test-secret");
    env_.Set("AWS_REGION", server_.Region());
    env_.Set("AWS_ENDPOINT_URL_EFS", server_.Url());
    env_.Set("AWS_ENDPOINT_URL_STS", server_.Url());
    env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", server_.Url());
  }

  fakes::FakeAwsServer& server() { return server_; }
  cloud::testing::ScopedEnv& env() { return env_; }

  // A driver whose own facade, and the facades it builds for roles, are the real ones (the
  // role facades as the driver keeps them by default: one per role).
  DriverDeps RealCloudDeps() const {
    DriverDeps deps;
    if (auto made = cloud::NewCloud(/*adaptiveRetryMode=*/true)) deps.cloud = std::move(*made);
    return deps;
  }

 private:
  // Declared first so the variables are put back only after the server has stopped.
  cloud::testing::ScopedEnv env_;
  fakes::FakeAwsServer server_;
};

}  // namespace vellomir::driver::testing
