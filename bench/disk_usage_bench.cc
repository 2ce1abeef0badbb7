// Wall-clock time of the disk usage walk over existing trees: the sequential walk and the
// thread pool at several sizes. bench/disk_usage_bench.sh builds the trees (on local disk and
// behind a file system that adds a round trip to every metadata call) and runs this.
//
//   disk_usage_bench [--benchmark_* flags] [--workers=2,4,8] [--no_sequential] TREE...
//   disk_usage_bench --peak_memory TREE...
//
// Every walk of a tree must find the same total; a walk that differs is reported as an error.
// With --peak_memory, each tree is walked once sequentially and once on 16 workers, and what
// each walk added to the process's peak resident memory is printed next to the bound a walk
// must stay under (kPeakMemoryBound); the exit status is 1 when a walk went over it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// What one walk may add to the process's peak memory, whatever the directories hold: a constant
// plus the hard-link set (16 bytes a file with several links, and the table's room).
constexpr double kPeakMemoryBoundMiB = 16;

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB; -1 when missing.
long StatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// Walks each tree sequentially and on 16 workers, each after the peak was reset to the
// current use, and prints what the walk added to the peak. False when one went over the bound.
bool MeasurePeakMemory(const std::vector<std::string>& trees) {
  bool within = true;
  std::printf("%-40s %-10s %16s %14s %10s\n", "tree", "walk", "bytes", "peak (MiB)", "bound");
  for (const std::string& tree : trees) {
    for (int workers : {0, 16}) {
      // Writing 5 resets the peak ("VmHWM") to the memory now in use.
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = StatusKiB("VmRSS:");
      Result<int64_t> total = workers == 0 ? DiskUsageSequential(tree)
                                           : DiskUsage(tree, {.workers = workers, .stop = {}});
      const long peak = StatusKiB("VmHWM:");
      if (!total) {
        std::fprintf(stderr, "%s: %s\n", tree.c_str(), total.error().message().c_str());
        within = false;
        continue;
      }
      const double grown = static_cast<double>(peak - before) / 1024;
      const bool ok = before >= 0 && peak >= 0 && grown <= kPeakMemoryBoundMiB;
      within = within && ok;
      std::printf("%-40s %-10s %16lld %+14.1f %7.0f %s\n", tree.c_str(),
                  workers == 0 ? "sequential" : "16 workers", static_cast<long long>(*total), grown,
                  kPeakMemoryBoundMiB, ok ? "ok" : "OVER");
    }
  }
  return within;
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
  bool peakMemory = false;
  std::vector<std::string> trees;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--workers=")) {
      workers = ParseWorkers(arg.substr(std::string_view("--workers=").size()));
    } else if (arg == "--no_sequential") {
      sequential = false;
    } else if (arg == "--peak_memory") {
      peakMemory = true;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    } else {
      trees.emplace_back(arg);
    }
  }
  if (trees.empty()) {
    std::fprintf(stderr,
                 "usage: %s [benchmark flags] [--workers=N,...] [--no_sequential] TREE...\n"
                 "       %s --peak_memory TREE...\n",
                 argv[0], argv[0]);
    return 2;
  }
  if (peakMemory) return MeasurePeakMemory(trees) ? 0 : 1;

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
