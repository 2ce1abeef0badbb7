// Wall-clock time of the disk usage walk over existing trees: the sequential walk and the
// thread pool at several sizes. bench/disk_usage_bench.sh builds the trees (on local disk and
// behind a file system that adds a round trip to every metadata call) and runs this.
//
//   disk_usage_bench [--benchmark_* flags] [--workers=2,4,8] [--no_sequential] TREE...
//
// Every walk of a tree must find the same total; a walk that differs is reported as an error.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/volstats/disk_usage.h"

namespace {

using vellomir::util::Result;
using vellomir::volstats::DiskUsage;
using vellomir::volstats::DiskUsageSequential;

// The first total found for each tree; the benchmarks run one after another.
std::map<std::string, int64_t> first_totals;

void Walk(benchmark::State& state, const std::string& tree, int workers) {
  for (auto _ : state) {
    Result<int64_t> total = workers == 0 ? DiskUsageSequential(tree)
                                         : DiskUsage(tree, {.workers = workers, .stop = {}});
    if (!total) {
      state.SkipWithError(total.error().message().c_str());
      return;
    }
    auto [first, inserted] = first_totals.try_emplace(tree, *total);
    if (first->second != *total) {
      state.SkipWithError("the total differs from the tree's first walk");
      return;
    }
    state.counters["bytes"] = static_cast<double>(*total);
  }
}

std::vector<int> ParseWorkers(std::string_view list) {
  std::vector<int> workers;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string item(list.substr(0, comma));
    const int n = std::atoi(item.c_str());
    if (n < 1) {
      std::fprintf(stderr, "bad worker count %s\n", item.c_str());
      std::exit(2);
    }
    workers.push_back(n);
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
  }
  return workers;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<int> workers = {1, 2, 4, 8, 16};
  bool sequential = true;
  std::vector<std::string> trees;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--workers=")) {
      workers = ParseWorkers(arg.substr(std::string_view("--workers=").size()));
    } else if (arg == "--no_sequential") {
      sequential = false;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    } else {
      trees.emplace_back(arg);
    }
  }
  if (trees.empty()) {
    std::fprintf(stderr,
                 "usage: %s [benchmark flags] [--workers=N,...] [--no_sequential] TREE...\n",
                 argv[0]);
    return 2;
  }

  for (const std::string& tree : trees) {
    const std::string label = tree.substr(tree.find_last_of('/') + 1);  // npos + 1 == 0
    const auto add = [&](const std::string& name, int n) {
      benchmark::RegisterBenchmark(name.c_str(), Walk, tree, n)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MeasureProcessCPUTime();
    };
    if (sequential) add("Sequential/" + label, 0);
    for (int n : workers) add("Parallel/" + label + "/workers:" + std::to_string(n), n);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
