// Cost of logging on the hot paths: a VLOG that is off, and a line that is formatted and
// handed to a sink that drops it (header, formatting and locking, without I/O).
#include <benchmark/benchmark.h>

#include "pkg/log/log.h"

namespace {

void BM_DisabledVlog(benchmark::State& state) {
  vellomir::log::SetVerbosityForTesting(0);
  int64_t n = 0;
  for (auto _ : state) {
    VLOG(4, "request {} with {} args", n, "many");
    ++n;
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_DisabledVlog)->ThreadRange(1, 2);

void BM_InfoToNullSink(benchmark::State& state) {
  auto guard = vellomir::log::SetSinkForTesting([](vellomir::log::Severity, std::string_view) {});
  int64_t n = 0;
  for (auto _ : state) {
    LOG_INFO("NodePublishVolume: called with args {} {}", n, "volume_id:\"fs-1234\"");
    ++n;
  }
}
BENCHMARK(BM_InfoToNullSink);

void BM_StructuredToNullSink(benchmark::State& state) {
  auto guard = vellomir::log::SetSinkForTesting([](vellomir::log::Severity, std::string_view) {});
  for (auto _ : state) LOG_INFOS("Removed taint(s) from local node", "node", "node-1");
}
BENCHMARK(BM_StructuredToNullSink);

}  // namespace

BENCHMARK_MAIN();
