// Figures for the node's usage and health machinery, measured in this process (the driver's
// own code, without gRPC around it). bench/volstats_bench.sh prepares what each part needs.
//
//   volstats_bench probe DIR N INTERVAL_MS SECONDS
//       N volume paths DIR/v0... (bind mounts, made by the script) checked in the background
//       every INTERVAL_MS: CPU per check and per volume, resident memory per volume, threads.
//   volstats_bench spread DIR N LIMIT
//       N volumes of one file system (small trees DIR/v0...), waits shortened to 1-3 s, LIMIT
//       walks at once: how many have figures how soon after the last wait, memory, threads.
//   volstats_bench walkmem DIR FILES
//       FILES files with a second hard link, then as many plain files: the walk's memory
//       growth, what stays after it and after handing freed memory back, and the hard-link
//       set's own size.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/mount/mount_info.h"
#include "pkg/volstats/disk_usage.h"
#include "pkg/volstats/hard_link_set.h"
#include "pkg/volstats/vol_statter.h"
#include "pkg/volstats/volume_health.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vellomir::volstats::PathHealth;

// A field of /proc/self/status ("VmRSS", in kB; "Threads").
long Status(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}
double RssMiB() { return Status("VmRSS") / 1024.0; }

double CpuSeconds() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The highest resident memory and thread count seen while it lives.
class PeakSampler {
 public:
  PeakSampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Sample();
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  void Sample() {
    const long rss = Status("VmRSS"), threads = Status("Threads");
    for (long p = rss_.load(); rss > p && !rss_.compare_exchange_weak(p, rss);) {
    }
    for (long p = threads_.load(); threads > p && !threads_.compare_exchange_weak(p, threads);) {
    }
  }
  double RssMiB() const { return rss_.load() / 1024.0; }
  long Threads() const { return threads_.load(); }

 private:
  std::atomic<long> rss_{0}, threads_{0};
  std::jthread thread_;
};

int Probe(const std::string& dir, int n, int intervalMs, int seconds) {
  std::atomic<long> checks{0};
  vellomir::volstats::BlockingCallPool pool;
  const double rssBefore = RssMiB();
  vellomir::volstats::VolumeHealth health(
      {.interval = std::chrono::milliseconds(intervalMs),
       .hungAfter = 5s,
       .firstAnswerWait = 500ms,
       .forgetAfter = 24h,
       .check =
           [&checks](const std::string& path, const vellomir::volstats::MountTableReader& mounts) {
             ++checks;
             return vellomir::volstats::CheckVolumePath(path, mounts);
           },
       .mountPoints = []() -> vellomir::util::Result<std::vector<vellomir::volstats::MountedPath>> {
         auto table = vellomir::mount::ReadMountInfo();
         if (!table) return std::unexpected(table.error());
         std::vector<vellomir::volstats::MountedPath> points;
         for (auto& m : *table) points.push_back({std::move(m.path), std::move(m.identity)});
         return points;
       }},
      pool);

  const double cpuStart = CpuSeconds();
  const auto start = Clock::now();
  int abnormal = 0;
  for (int i = 0; i < n; ++i) {
    PathHealth h =
        health.Condition("fs-1::fsap-" + std::to_string(i), dir + "/v" + std::to_string(i));
    abnormal += h.state != PathHealth::State::kNormal ? 1 : 0;
  }
  const double firstSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double firstCpu = CpuSeconds() - cpuStart;
  const long firstChecks = checks.load();

  // Sampled once a second: a finer sampler would cost more than the checks.
  const double cpuSteady = CpuSeconds();
  const long checksSteady = checks.load();
  double peakRss = RssMiB();
  long peakThreads = Status("Threads");
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(1s);
    peakRss = std::max(peakRss, RssMiB());
    peakThreads = std::max(peakThreads, Status("Threads"));
  }
  const double cpu = CpuSeconds() - cpuSteady;
  const long steadyChecks = checks.load() - checksSteady;

  std::printf("probe: %d volumes, interval %d ms, %d s of steady checks\n", n, intervalMs, seconds);
  std::printf("  first calls: %.3f s for all, %.1f us CPU a volume (%ld checks), %d not normal\n",
              firstSeconds, firstCpu / n * 1e6, firstChecks, abnormal);
  std::printf(
      "  steady: %ld checks, %.1f us CPU a check, %.3f %% of a core, %.2f ms CPU a volume "
      "an hour\n",
      steadyChecks, steadyChecks ? cpu / steadyChecks * 1e6 : 0.0, cpu / seconds * 100,
      cpu / seconds * 3600 / n * 1e3);
  std::printf(
      "  memory: %.2f MiB for the paths (%.2f KiB a volume), peak %.2f MiB; threads "
      "peak %ld (the process's own included), now %ld\n",
      RssMiB() - rssBefore, (RssMiB() - rssBefore) * 1024 / n, peakRss, peakThreads,
      Status("Threads"));
  return abnormal == 0 ? 0 : 1;
}

int Spread(const std::string& dir, int n, int limit) {
  using vellomir::volstats::VolStatterImpl;
  const double rssBefore = RssMiB();
  const long threadsBefore = Status("Threads");
  auto statter = std::make_unique<VolStatterImpl>(vellomir::volstats::VolStatterOptions{
      .jitter = 1s,
      .health = {.check = [](const std::string&, const auto&) { return PathHealth{}; }}});
  PeakSampler peak;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    (void)statter->computeVolumeMetrics("fs-1::fsap-" + std::to_string(i),
                                        dir + "/v" + std::to_string(i), 240, limit);
  }
  // Every wait has ended 3 s after the last call.
  const auto lastWaitEnd = Clock::now() + 3s;
  std::printf("spread: %d volumes of one file system, limit %d, waits of 1 to 3 s\n", n, limit);
  std::printf("  %.3f s to ask for all; %ld threads while they wait\n",
              std::chrono::duration<double>(Clock::now() - start).count(), Status("Threads"));
  for (auto at : {0s, 1s, 2s, 5s, 10s}) {
    std::this_thread::sleep_until(lastWaitEnd + at);
    int measured = 0;
    for (int i = 0; i < n; ++i) {
      measured += statter->retrieveFromCache("fs-1::fsap-" + std::to_string(i)) ? 1 : 0;
    }
    std::printf("  %2ld s after the last wait: %d of %d measured (%.1f %%)\n",
                static_cast<long>(at.count()), measured, n, 100.0 * measured / n);
  }
  peak.Sample();
  std::printf(
      "  memory: %.2f MiB before, peak %.2f MiB, %.2f MiB after; threads: %ld before, "
      "peak %ld\n",
      rssBefore, peak.RssMiB(), RssMiB(), threadsBefore, peak.Threads());
  return 0;
}

// `files` files in directories of 1,000, each with a second name in a sibling directory when
// `linked`. Kept when it exists already.
void MakeTree(const std::string& root, int files, bool linked) {
  if (fs::exists(root + "/done")) return;
  for (int d = 0; d * 1000 < files; ++d) {
    const std::string a = root + "/d" + std::to_string(d), b = a + "-links";
    fs::create_directories(a);
    if (linked) fs::create_directories(b);
    for (int f = 0; f < 1000 && d * 1000 + f < files; ++f) {
      const std::string name = "/f" + std::to_string(f);
      std::ofstream(a + name).put('x');
      if (linked) fs::create_hard_link(a + name, b + name);
    }
  }
  std::ofstream(root + "/done");
}

void WalkMemory(const std::string& label, const std::string& root) {
  const double before = RssMiB();
  double peakRss;
  vellomir::util::Result<int64_t> total = 0;
  {
    PeakSampler peak;
    total = vellomir::volstats::DiskUsage(root);
    peak.Sample();
    peakRss = peak.RssMiB();
  }
  const double after = RssMiB();
  ::malloc_trim(0);
  std::printf(
      "  %-7s walk: %s; memory %.2f MiB before, +%.2f MiB at the peak, %.2f MiB after, "
      "%.2f MiB after malloc_trim\n",
      label.c_str(),
      total ? (std::to_string(*total) + " bytes").c_str() : total.error().message().c_str(), before,
      peakRss - before, after, RssMiB());
}

int WalkMem(const std::string& dir, int files) {
  std::printf("walkmem: %d files with a second hard link, and %d plain files\n", files, files);
  MakeTree(dir + "/linked", files, true);
  MakeTree(dir + "/plain", files, false);
  ::malloc_trim(0);
  std::printf("  idle: %.2f MiB\n", RssMiB());
  WalkMemory("linked", dir + "/linked");
  WalkMemory("plain", dir + "/plain");
  WalkMemory("linked", dir + "/linked");
  vellomir::volstats::HardLinkSet set(vellomir::volstats::DiskUsageOptions{}.hardLinkCap);
  for (int i = 0; i < files; ++i) set.Add(1, 1000 + i);
  std::printf("  hard-link set for %d files: %.2f MiB (%.1f bytes a file)\n", files,
              set.BytesAllocated() / 1048576.0, static_cast<double>(set.BytesAllocated()) / files);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only errors reach the output: the warnings of hundreds of volumes would bury the figures.
  auto sink =
      vellomir::log::SetSinkForTesting([](vellomir::log::Severity severity, std::string_view line) {
        if (severity >= vellomir::log::Severity::kError)
          std::fwrite(line.data(), 1, line.size(), stderr);
      });
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "probe" && argc == 6) {
    return Probe(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "spread" && argc == 5) return Spread(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "walkmem" && argc == 4) return WalkMem(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: volstats_bench probe DIR N INTERVAL_MS SECONDS | spread DIR N LIMIT | "
               "walkmem DIR FILES\n");
  return 2;
}
