// Time and peak memory of the tree removal (DeleteVolume's root directory removal) over the
// shapes a volume's owner can build: a chain of nested directories and one wide directory.
// Each iteration builds the tree (not timed), then removes it; `peak_rss_growth_KiB` is how far
// the process's peak resident memory rose above its size before the removal.
//
//   remove_tree_bench [--benchmark_* flags] [--dir=DIR]   (default DIR: /tmp)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "pkg/util/posix.h"
#include "pkg/util/remove_tree.h"

namespace {

using vellomir::util::Context;
using vellomir::util::UniqueFd;

std::string work_dir = "/tmp";

int64_t StatusKib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// `depth` nested directories below `base`/tree, with `files` empty files in the deepest.
bool MakeTree(const std::string& base, int depth, int files) {
  if (::mkdir((base + "/tree").c_str(), 0755) != 0) return false;
  UniqueFd cur(::open((base + "/tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && cur.valid(); ++i) {
    if (::mkdirat(cur.get(), "d", 0755) != 0) return false;
    cur.Reset(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  for (int i = 0; i < files && cur.valid(); ++i) {
    UniqueFd f(::openat(cur.get(), ("file-" + std::to_string(i)).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!f.valid()) return false;
  }
  return cur.valid();
}

void Remove(benchmark::State& state, int depth, int files) {
  std::string base = work_dir + "/remove-tree-bench-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) {
    state.SkipWithError("cannot make the work directory");
    return;
  }
  int64_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!MakeTree(base, depth, files)) {
      state.SkipWithError("cannot build the tree");
      break;
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // peak resident memory starts again here
    const int64_t before = StatusKib("VmRSS");
    state.ResumeTiming();
    auto removed = vellomir::util::RemoveTree(base, "tree", Context::Background());
    state.PauseTiming();
    growth = std::max(growth, StatusKib("VmHWM") - before);
    state.ResumeTiming();
    if (!removed || !*removed) {
      state.SkipWithError(removed ? "nothing removed" : removed.error().message().c_str());
      break;
    }
  }
  ::rmdir(base.c_str());
  state.counters["entries"] = depth + files;
  state.counters["entries_per_s"] = benchmark::Counter(
      static_cast<double>(depth + files) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(growth);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--dir=")) {
      work_dir = std::string(arg.substr(6));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  const struct {
    const char* name;
    int depth, files;
  } shapes[] = {
      {"chain/20000", 20000, 0},
      {"wide/100000", 0, 100000},
      {"chain_then_wide/20000+100000", 20000, 100000},
  };
  for (const auto& s : shapes) {
    benchmark::RegisterBenchmark(s.name, Remove, s.depth, s.files)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
