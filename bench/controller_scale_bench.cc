// CreateVolume throughput at the service's limits, through gRPC and the real facade against the
// fake AWS server throttling as the service does: CreateAccessPoint at 10 calls a second and
// DescribeAccessPoints at 20 for the account.
//
//   large: two file systems holding 9,000 access points each (GIDs 50000-58999, ten pages of
//          1,000), a storage class with gidRangeStart 50000 and gidRangeEnd 60000, 100 calls
//          from 50 callers. Ideal: 10 s, the creations' throttle.
//   small: two file systems holding 700 access points each (one page), the default GID
//          range, 300 calls from 100 callers. Ideal: 30 s.
//
// Each scenario runs once and reports its wall time against the ideal, the calls that failed,
// GIDs handed out twice, DescribeAccessPoints calls and throttled answers, and the callers'
// p50/p99 latency. Correctness has its tests (pkg/driver/controller_scale_test.cc); this
// measures time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/driver/controller_test_support.h"
#include "pkg/log/log.h"

namespace vellomir::driver {
namespace {

using fakes::FakeAwsServer;
using Clock = std::chrono::steady_clock;

struct Scenario {
  int fileSystems;
  int accessPointsEach;
  int calls;
  int callers;
  std::map<std::string, std::string> range;  // storage class GID range; empty: the default
};

void Run(benchmark::State& state, const Scenario& s) {
  for (auto _ : state) {
    testing::FakeAwsEnvironment aws;
    std::vector<std::string> fileSystems;
    for (int f = 0; f < s.fileSystems; ++f) {
      fileSystems.push_back("fs-0000000000000200" + std::to_string(f));
      aws.server().AddFileSystem({.file_system_id = fileSystems.back()});
      for (int i = 0; i < s.accessPointsEach; ++i) {
        int64_t gid = 50000 + i;
        aws.server().AddAccessPoint(
            {.file_system_id = fileSystems.back(),
             .client_token = "existing-" + std::to_string(i),
             .posix_user = fakes::FakePosixUser{.uid = gid, .gid = gid},
             .root_directory = fakes::FakeRootDirectory{.path = "/existing-" + std::to_string(i)}});
      }
    }
    aws.server().SetRateLimit(FakeAwsServer::kCreateAccessPoint, 10);
    aws.server().SetRateLimit(FakeAwsServer::kDescribeAccessPoints, 20);
    testing::ServedDriver served(aws.RealCloudDeps());
    if (served.address().empty()) {
      state.SkipWithError("the driver did not start");
      return;
    }

    std::atomic<int> next{0}, failed{0};
    std::vector<std::vector<double>> latencies(s.callers);
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int c = 0; c < s.callers; ++c) {
      callers.emplace_back([&, c] {
        for (int i = next++; i < s.calls; i = next++) {
          std::map<std::string, std::string> params{
              {"provisioningMode", "efs-ap"},
              {"fileSystemId", fileSystems[i % fileSystems.size()]},
              {"directoryPerms", "700"}};
          params.insert(s.range.begin(), s.range.end());
          auto req = testing::NewCreateVolumeRequest("pvc-scale-" + std::to_string(i), params);
          csi::v1::CreateVolumeResponse resp;
          const auto begun = Clock::now();
          if (!served.CreateVolume(req, &resp).ok()) ++failed;
          latencies[c].push_back(std::chrono::duration<double>(Clock::now() - begun).count());
        }
      });
    }
    for (auto& t : callers) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);

    std::map<std::string, std::map<int64_t, int>> gidUse;
    for (const auto& ap : aws.server().AccessPoints()) {
      if (ap.posix_user) ++gidUse[ap.file_system_id][ap.posix_user->gid];
    }
    int duplicates = 0;
    for (const auto& [fs, use] : gidUse) {
      for (const auto& [gid, n] : use) duplicates += n - 1;
    }
    int throttled = 0;
    for (const auto& r : aws.server().Requests()) throttled += r.status == 429;
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::ranges::sort(all);
    auto quantile = [&](double q) {
      return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))];
    };

    const double ideal = s.calls / 10.0;
    state.counters["seconds"] = seconds;
    state.counters["x_ideal"] = seconds / ideal;
    state.counters["errors"] = failed.load();
    state.counters["dup_gids"] = duplicates;
    state.counters["describe_calls"] = aws.server().CallCount(FakeAwsServer::kDescribeAccessPoints);
    state.counters["create_calls"] = aws.server().CallCount(FakeAwsServer::kCreateAccessPoint);
    state.counters["throttled"] = throttled;
    state.counters["p50_s"] = quantile(0.5);
    state.counters["p99_s"] = quantile(0.99);
  }
}

void BM_CreateVolumeLargeFileSystems(benchmark::State& state) {
  Run(state, {.fileSystems = 2,
              .accessPointsEach = 9000,
              .calls = 100,
              .callers = 50,
              .range = {{"gidRangeStart", "50000"}, {"gidRangeEnd", "60000"}}});
}
BENCHMARK(BM_CreateVolumeLargeFileSystems)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_CreateVolumeSmallFileSystems(benchmark::State& state) {
  Run(state,
      {.fileSystems = 2, .accessPointsEach = 700, .calls = 300, .callers = 100, .range = {}});
}
BENCHMARK(BM_CreateVolumeSmallFileSystems)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vellomir::driver

int main(int argc, char** argv) {
  // The controller logs a few lines per call; they would only measure the terminal.
  auto quiet = vellomir::log::SetSinkForTesting([](vellomir::log::Severity, std::string_view) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
