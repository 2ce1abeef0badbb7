// CreateVolume calls per second, through gRPC and the real facade, against the fake AWS server
// with a file system that already holds a full page (1000) of access points; and getNextGid
// over access point lists of growing length, to show its cost grows linearly. Throughput at
// the service's limits and throttles is controller_scale_bench.cc's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pkg/driver/controller_test_support.h"
#include "pkg/log/log.h"
#include "pkg/provision/gid_allocator.h"

namespace vellomir::driver {
namespace {

constexpr char kFs[] = "fs-0123456789abcdef0";

// One fake cloud and one served driver for the whole run.
struct Setup {
  Setup() {
    // Half of the existing access points hold the low end of the default GID range, so every
    // allocation scans past them; the other half lie outside it and leave room for
    // concurrent creations.
    aws.server().AddFileSystem({.file_system_id = kFs});
    for (int i = 0; i < 1000; ++i) {
      int64_t gid = i < 500 ? 50000 + i : 40000 + i;
      aws.server().AddAccessPoint(
          {.file_system_id = kFs,
           .client_token = "existing-" + std::to_string(i),
           .posix_user = fakes::FakePosixUser{.uid = gid, .gid = gid},
           .root_directory = fakes::FakeRootDirectory{.path = "/existing-" + std::to_string(i)}});
    }
    served = std::make_unique<testing::ServedDriver>(aws.RealCloudDeps());
  }

  testing::FakeAwsEnvironment aws;
  std::unique_ptr<testing::ServedDriver> served;
  std::atomic<int> next{0};
};
Setup* setup = nullptr;

void BM_CreateVolume(benchmark::State& state) {
  for (auto _ : state) {
    csi::v1::CreateVolumeRequest req = testing::NewCreateVolumeRequest(
        "pvc-bench-" + std::to_string(setup->next++),
        {{"provisioningMode", "efs-ap"}, {"fileSystemId", kFs}, {"directoryPerms", "700"}});
    csi::v1::CreateVolumeResponse resp;
    grpc::Status status = setup->served->CreateVolume(req, &resp);
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateVolume)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);

// A full list: every GID from 50000 on is taken, so the answer is the first one after them
// (the range is as wide as the service's limit).
void BM_GetNextGid(benchmark::State& state) {
  auto accessPoints = std::make_shared<std::vector<cloud::AccessPoint>>(state.range(0));
  for (size_t i = 0; i < accessPoints->size(); ++i) {
    int64_t gid = provision::DefaultGidMin + static_cast<int64_t>(i);
    (*accessPoints)[i].PosixUser = cloud::PosixUser{.Gid = gid, .Uid = gid};
  }
  provision::GidAllocator allocator;
  for (auto _ : state) {
    provision::GidAllocator::Allocation allocation = allocator.Start(kFs);
    provision::AccessPointListing listing{.accessPoints = accessPoints,
                                          .started = allocator.StartListing()};
    auto gid = allocator.getNextGid(allocation, kFs, listing, provision::DefaultGidMin,
                                    provision::DefaultGidMin + cloud::AccessPointPerFsLimit);
    benchmark::DoNotOptimize(gid);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GetNextGid)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

}  // namespace
}  // namespace vellomir::driver

int main(int argc, char** argv) {
  // The controller logs a few lines per call; they would only measure the terminal.
  auto quiet = vellomir::log::SetSinkForTesting([](vellomir::log::Severity, std::string_view) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vellomir::driver::Setup setup;
  if (setup.served->address().empty()) return 1;
  vellomir::driver::setup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vellomir::driver::setup = nullptr;
  return 0;
}
