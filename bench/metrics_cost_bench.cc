// What counting and timing every CSI call costs: quick Identity and Node calls per second
// through the driver's socket, with the metrics interceptor off and on (-metrics-address set).
// The goal is a difference within 3 %; compare the two rows of each call and thread count.
#include <benchmark/benchmark.h>

#include <memory>

#include "pkg/driver/controller_test_support.h"
#include "pkg/log/log.h"

namespace vellomir::driver {
namespace {

struct Setup {
  Setup() {
    for (bool metrics : {false, true}) {
      DriverOptions options;
      options.metricsEnabled = metrics;
      served[metrics] = std::make_unique<testing::ServedDriver>(aws.RealCloudDeps(), options);
    }
  }
  testing::FakeAwsEnvironment aws;
  std::unique_ptr<testing::ServedDriver> served[2];
};
Setup* setup = nullptr;

void BM_GetPluginInfo(benchmark::State& state) {
  auto identity = csi::v1::Identity::NewStub(setup->served[state.range(0)]->channel());
  for (auto _ : state) {
    grpc::ClientContext ctx;
    csi::v1::GetPluginInfoResponse resp;
    if (!identity->GetPluginInfo(&ctx, {}, &resp).ok()) {
      state.SkipWithError("GetPluginInfo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "metrics on" : "metrics off");
}

void BM_NodeGetCapabilities(benchmark::State& state) {
  auto& node = setup->served[state.range(0)]->node();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    csi::v1::NodeGetCapabilitiesResponse resp;
    if (!node.NodeGetCapabilities(&ctx, {}, &resp).ok()) {
      state.SkipWithError("NodeGetCapabilities failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "metrics on" : "metrics off");
}

BENCHMARK(BM_GetPluginInfo)->Arg(0)->Arg(1)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_NodeGetCapabilities)->Arg(0)->Arg(1)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
}  // namespace vellomir::driver

int main(int argc, char** argv) {
  vellomir::log::SetVerbosityForTesting(0);
  benchmark::Initialize(&argc, argv);
  vellomir::driver::Setup setup;
  vellomir::driver::setup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
