// NodePublishVolume + NodeUnpublishVolume pairs per second through the driver's socket, with
// real mounts made by the test mount helper (mount(8) -> /sbin/mount.efs -> a bind mount).
// Needs root and the helper installed: tools/local-efs/install.sh install.
#include <benchmark/benchmark.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

#include "pkg/driver/node_test_support.h"
#include "pkg/log/log.h"

namespace vellomir::driver {
namespace {

// One fake cloud, one data plane and one served driver for the whole run.
struct Setup {
  Setup() {
    aws.server().SetDataPlaneDir(efs.dir());
    aws.server().AddFileSystem({.file_system_id = testing::kFs});
    efs.WatchForMounts(targets.path());
    served = std::make_unique<testing::ServedDriver>(aws.RealCloudDeps());
  }
  testing::FakeAwsEnvironment aws;
  testing::TempDir targets;
  test::LocalEfs efs;
  std::unique_ptr<testing::ServedDriver> served;
  std::atomic<int> next{0};
};
Setup* setup = nullptr;

void BM_PublishUnpublish(benchmark::State& state) {
  for (auto _ : state) {
    std::string target = setup->targets.path() + "/t" + std::to_string(setup->next++);
    grpc::ClientContext publishCtx, unpublishCtx;
    csi::v1::NodePublishVolumeResponse published;
    grpc::Status status = setup->served->node().NodePublishVolume(
        &publishCtx, testing::NewPublishRequest("fs-1", target), &published);
    if (status.ok()) {
      csi::v1::NodeUnpublishVolumeRequest req;
      req.set_volume_id("fs-1");
      req.set_target_path(target);
      csi::v1::NodeUnpublishVolumeResponse unpublished;
      status = setup->served->node().NodeUnpublishVolume(&unpublishCtx, req, &unpublished);
    }
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishUnpublish)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4);

}  // namespace
}  // namespace vellomir::driver

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (std::string why = vellomir::test::LocalEfs::Unavailable(); !why.empty()) {
    std::cerr << "node_bench: " << why << "\n";
    return 1;
  }
  vellomir::driver::Setup setup;
  vellomir::driver::setup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
