// csi_load: the project's load client for unary CSI calls.
//
// Starts the server (the command after "--") or attaches to a running one (-pid), times its
// start-up to the first answered Probe, reads its idle memory and its memory after -rss-calls
// calls (at once and -settle later), then sends one method from 1, 4, 16 and 64 callers over
// one connection and prints, per caller count, calls per second, the median and 99th
// percentile latency, the server's CPU time per call and its resident memory before and after.
// NodeGetVolumeStats can ask for -volumes volumes in turn, so the server answers from a cache
// that large. With -held-mounts it also measures quick calls alone and while that many
// NodePublishVolume calls are held back in the test mount helper, in turn. The machine and its
// load averages head and close the report: figures taken while other work shared the cores say
// so. bench/csi_load.sh runs it against the driver and against a bare gRPC server on this
// machine.
//
//   csi_load -endpoint unix:///tmp/csi.sock -- vellomir -endpoint unix:///tmp/csi.sock ...
//   csi_load -endpoint unix:///tmp/csi.sock -pid 1234 -method NodeGetCapabilities
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "bench/csi_load/held_mounts.h"
#include "bench/csi_load/machine.h"
#include "bench/csi_load/proc_stats.h"
#include "bench/csi_load/served_process.h"
#include "bench/csi_load/unary_load.h"
#include "pkg/flags/flag_set.h"
#include "pkg/util/strings.h"

namespace vellomir::bench {
namespace {

using namespace std::chrono_literals;

struct Options {
  std::string endpoint;
  std::string server_log;
  std::string label;
  std::string method;
  std::string callers;
  std::chrono::nanoseconds duration{};
  int runs = 0;
  int pid = 0;
  int startups = 0;
  std::chrono::nanoseconds idle{};
  std::string volume_path;
  int held_mounts = 0;
  std::string held_volume;
  std::string held_target_dir;
  std::string hold_file;
  std::string quick_methods;
  int quick_callers = 0;
  int volumes = 0;
  int64_t rss_calls = 0;
  std::chrono::nanoseconds settle{};
};

[[noreturn]] void Die(const std::string& message) {
  std::cerr << "csi_load: " << message << "\n";
  std::exit(1);
}

template <class T>
T OrDie(util::Result<T> result) {
  if (!result) Die(result.error().message());
  return std::move(*result);
}

std::string Thousands(double value) {
  const std::string digits = fmt::format("{:.0f}", value);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

std::string Micros(std::chrono::nanoseconds d) { return fmt::format("{:.0f} µs", d.count() / 1e3); }

template <class T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<int> ParseCallers(const std::string& list) {
  std::vector<int> callers;
  for (const auto& part : util::Split(list, ',')) {
    int n = std::atoi(std::string(util::TrimSpace(part)).c_str());
    if (n < 1 || n > 1024) Die(fmt::format("-callers: \"{}\" is not a count from 1 to 1024", part));
    callers.push_back(n);
  }
  if (callers.empty()) Die("-callers: give at least one count");
  return callers;
}

long RssOrDie(pid_t pid) { return OrDie(ReadMemoryUse(pid)).rss_kib; }

// One caller count: `runs` runs, each figure the median over the runs.
struct LevelResult {
  double calls_per_second;
  std::chrono::nanoseconds p50, p99;
  double cpu_us_per_call;
  long rss_before, rss_after;
  long calls;
};

LevelResult MeasureLevel(const UnaryCall& call, int callers, const Options& o, pid_t pid) {
  std::vector<double> rates, cpu;
  std::vector<std::chrono::nanoseconds> p50s, p99s;
  LevelResult level{};
  level.rss_before = RssOrDie(pid);
  for (int run = 0; run < o.runs; ++run) {
    const auto cpu_before = OrDie(ReadCpuTime(pid));
    LoadResult r = RunClosedLoop(call, callers, o.duration);
    const auto cpu_after = OrDie(ReadCpuTime(pid));
    if (r.failures > 0) {
      Die(fmt::format("{} of the calls failed; the first: {}", r.failures, r.first_failure));
    }
    if (r.calls == 0) Die("no call was answered");
    rates.push_back(r.calls_per_second);
    p50s.push_back(r.p50);
    p99s.push_back(r.p99);
    cpu.push_back(static_cast<double>((cpu_after - cpu_before).count()) / r.calls);
    level.calls += r.calls;
  }
  level.rss_after = RssOrDie(pid);
  level.calls_per_second = Median(rates);
  level.p50 = Median(p50s);
  level.p99 = Median(p99s);
  level.cpu_us_per_call = Median(cpu);
  return level;
}

void ReportStartups(const Options& o, const std::vector<std::string>& command) {
  std::vector<std::chrono::nanoseconds> times;
  for (int i = 0; i < o.startups; ++i) {
    auto process = OrDie(ServedProcess::Start(command, o.endpoint, o.server_log, 30s));
    times.push_back(process->startup());
    process->Stop();
  }
  auto [min, max] = std::minmax_element(times.begin(), times.end());
  fmt::print(
      "{}: start-up to the first answered Probe {:.1f} ms (median of {}; min {:.1f}, "
      "max {:.1f})\n",
      o.label, Median(times).count() / 1e6, times.size(), min->count() / 1e6, max->count() / 1e6);
}

// Makes the volume directories NodeGetVolumeStats asks for, then asks for each volume until a
// whole round is answered OK (the server learns the paths in the background), at most 30 s.
void PrepareVolumes(const Options& o, const std::shared_ptr<grpc::Channel>& channel) {
  if (o.method != "NodeGetVolumeStats" || o.volumes <= 1) return;
  for (int i = 0; i < o.volumes; ++i) {
    const std::string path = VolumeStatsPath(o.volume_path, i);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      Die(fmt::format("cannot make {}: {}", path, std::strerror(errno)));
    }
  }
  const UnaryCall call = OrDie(MakeUnaryCall(channel, o.method, o.volume_path, o.volumes));
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (RunCalls(call, 1, o.volumes) != 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      Die(fmt::format("NodeGetVolumeStats of {} volumes still fails after 30 s", o.volumes));
    }
    std::this_thread::sleep_for(500ms);
  }
}

void ReportLoad(const Options& o, const std::shared_ptr<grpc::Channel>& channel, pid_t pid) {
  const UnaryCall call = OrDie(MakeUnaryCall(channel, o.method, o.volume_path, o.volumes));
  const MemoryUse idle = OrDie(ReadMemoryUse(pid));
  fmt::print("{}: idle RSS {} (own {}, mapped files {})\n", o.label, FormatMiB(idle.rss_kib),
             FormatMiB(idle.anon_kib), FormatMiB(idle.file_kib));
  if (o.rss_calls > 0) {
    if (long failed = RunCalls(call, 16, o.rss_calls); failed > 0) {
      Die(fmt::format("{} of {} calls failed", failed, o.rss_calls));
    }
    const long rss = RssOrDie(pid);
    fmt::print("{}: RSS after {} calls from 16 callers {} ({:+.1f} MiB over idle)\n", o.label,
               Thousands(o.rss_calls), FormatMiB(rss), (rss - idle.rss_kib) / 1024.0);
    // What the server keeps: a server that gives memory back now and then has had its chance.
    std::this_thread::sleep_for(o.settle);
    const long kept = RssOrDie(pid);
    fmt::print("{}: RSS {:.0f} s after those calls {} ({:+.1f} MiB over idle)\n", o.label,
               std::chrono::duration<double>(o.settle).count(), FormatMiB(kept),
               (kept - idle.rss_kib) / 1024.0);
  }
  const std::string volumes = o.method == "NodeGetVolumeStats" && o.volumes > 1
                                  ? fmt::format(" of {} volumes", o.volumes)
                                  : "";
  fmt::print("\n{} {}{}, one connection, median of {} runs of {:.0f} s\n\n", o.label, o.method,
             volumes, o.runs, std::chrono::duration<double>(o.duration).count());
  fmt::print("| callers | calls/s | p50 | p99 | server CPU per call | RSS before | RSS after |\n");
  fmt::print("|---|---|---|---|---|---|---|\n");
  long calls = 0;
  for (int callers : ParseCallers(o.callers)) {
    LevelResult l = MeasureLevel(call, callers, o, pid);
    calls += l.calls;
    fmt::print("| {} | {} | {} | {} | {:.0f} µs | {} | {} |\n", callers,
               Thousands(l.calls_per_second), Micros(l.p50), Micros(l.p99), l.cpu_us_per_call,
               FormatMiB(l.rss_before), FormatMiB(l.rss_after));
  }
  const long after = RssOrDie(pid);
  fmt::print("\n{}: RSS after {} more calls {} ({:+.1f} MiB over idle)\n", o.label,
             Thousands(calls), FormatMiB(after), (after - idle.rss_kib) / 1024.0);
}

// Quick calls alone and beside the held NodePublishVolume calls, in turn: -runs rounds of
// (alone, hold, beside, release) and a last measure alone. Each round's "kept" is its rate beside
// the held calls over the mean of the rates alone just before and just after, so a machine that
// others share, whose speed drifts over minutes, slows or speeds up both sides alike; the report
// gives the median over the rounds.
void ReportHeldMounts(const Options& o, const std::shared_ptr<grpc::Channel>& channel, pid_t pid) {
  std::vector<std::pair<std::string, UnaryCall>> quick;
  for (const auto& method : util::Split(o.quick_methods, ',')) {
    std::string name(util::TrimSpace(method));
    quick.emplace_back(name, OrDie(MakeUnaryCall(channel, name, o.volume_path)));
  }
  Options one_run = o;
  one_run.runs = 1;
  one_run.volumes = 1;
  auto measure_all = [&] {
    std::vector<LevelResult> results;
    for (const auto& [name, call] : quick) {
      results.push_back(MeasureLevel(call, o.quick_callers, one_run, pid));
    }
    return results;
  };
  // [round][method]; `alone` has one more round than `beside`.
  std::vector<std::vector<LevelResult>> alone, beside;
  for (int round = 0; round < o.runs; ++round) {
    alone.push_back(measure_all());
    auto held = OrDie(
        HeldMounts::Start(channel, o.held_mounts, o.held_volume, o.held_target_dir, o.hold_file));
    // Give every held call time to reach the mount helper.
    std::this_thread::sleep_for(2s);
    beside.push_back(measure_all());
    const int answered_early = held->answered();
    if (auto released = held->Release(); !released) Die(released.error().message());
    if (answered_early != 0) {
      Die(fmt::format(
          "{} of the {} held NodePublishVolume calls were answered while held: is the test "
          "mount helper installed and -hold-file its hold file?",
          answered_early, o.held_mounts));
    }
  }
  alone.push_back(measure_all());

  fmt::print(
      "\n{}: quick calls from {} callers, alone and while {} NodePublishVolume calls are held in "
      "the mount helper, in turn ({} rounds, runs of {:.0f} s; medians over the rounds)\n\n",
      o.label, o.quick_callers, o.held_mounts, o.runs,
      std::chrono::duration<double>(o.duration).count());
  fmt::print(
      "| method | alone: calls/s | p50 | p99 | server CPU per call | beside held mounts: calls/s "
      "| p50 | p99 | server CPU per call | kept | kept per round |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < quick.size(); ++i) {
    std::vector<double> alone_rates, beside_rates, alone_cpu, beside_cpu, kept;
    std::vector<std::chrono::nanoseconds> alone_p50, alone_p99, beside_p50, beside_p99;
    for (const auto& round : alone) {
      alone_rates.push_back(round[i].calls_per_second);
      alone_cpu.push_back(round[i].cpu_us_per_call);
      alone_p50.push_back(round[i].p50);
      alone_p99.push_back(round[i].p99);
    }
    std::string per_round;
    for (size_t r = 0; r < beside.size(); ++r) {
      beside_rates.push_back(beside[r][i].calls_per_second);
      beside_cpu.push_back(beside[r][i].cpu_us_per_call);
      beside_p50.push_back(beside[r][i].p50);
      beside_p99.push_back(beside[r][i].p99);
      const double around = (alone[r][i].calls_per_second + alone[r + 1][i].calls_per_second) / 2;
      kept.push_back(100 * beside[r][i].calls_per_second / around);
      per_round += fmt::format("{}{:.0f} %", r == 0 ? "" : ", ", kept.back());
    }
    fmt::print("| {} | {} | {} | {} | {:.0f} µs | {} | {} | {} | {:.0f} µs | {:.0f} % | {} |\n",
               quick[i].first, Thousands(Median(alone_rates)), Micros(Median(alone_p50)),
               Micros(Median(alone_p99)), Median(alone_cpu), Thousands(Median(beside_rates)),
               Micros(Median(beside_p50)), Micros(Median(beside_p99)), Median(beside_cpu),
               Median(kept), per_round);
  }
}

int Main(int argc, char** argv) {
  Options o;
  flags::FlagSet fs("csi_load");
  fs.StringVar(&o.endpoint, "endpoint", "", "the server's CSI endpoint (unix:///path, tcp://h:p)");
  fs.StringVar(&o.server_log, "server-log", "",
               "file the started server's output is appended to (default: this terminal)");
  fs.StringVar(&o.label, "label", "server", "the server's name in the report");
  fs.StringVar(&o.method, "method", "GetPluginInfo", "the unary CSI method to send");
  fs.StringVar(&o.callers, "callers", "1,4,16,64", "comma-separated numbers of concurrent callers");
  fs.DurationVar(&o.duration, "duration", 5s, "length of one run");
  fs.IntVar(&o.runs, "runs", 3, "runs per caller count; each figure is the median");
  fs.IntVar(&o.pid, "pid", 0, "PID of a running server (instead of a command after --)");
  fs.IntVar(&o.startups, "startups", 5, "start-ups to time when a command is given");
  fs.DurationVar(&o.idle, "idle", 2s, "wait after start-up before the idle RSS is read");
  fs.StringVar(&o.volume_path, "volume-path", "/",
               "NodeGetVolumeStats' volume path, or with -volumes the directory of theirs");
  fs.IntVar(&o.volumes, "volumes", 1,
            "volumes NodeGetVolumeStats asks for in turn; above 1, directories v0, v1, ... are "
            "made in -volume-path");
  fs.Int64Var(&o.rss_calls, "rss-calls", 100000,
              "calls sent before the memory after load is read (0: none)");
  fs.DurationVar(&o.settle, "settle", 6s,
                 "wait after the -rss-calls before the memory kept is read again");
  fs.IntVar(&o.held_mounts, "held-mounts", 0,
            "NodePublishVolume calls to hold in the test mount helper while quick calls run");
  fs.StringVar(&o.held_volume, "held-volume", "fs-12345678", "the held calls' volume ID");
  fs.StringVar(&o.held_target_dir, "held-target-dir", "", "directory for the held calls' targets");
  fs.StringVar(&o.hold_file, "hold-file", "", "the test mount helper's hold file");
  fs.StringVar(&o.quick_methods, "quick-methods", "Probe,NodeGetCapabilities,NodeGetVolumeStats",
               "the quick methods measured beside the held calls");
  fs.IntVar(&o.quick_callers, "quick-callers", 4, "callers of each quick method");
  std::vector<std::string> command = fs.ParseOrExit(argc, argv);

  if (o.endpoint.empty()) Die("-endpoint is required");
  if ((o.pid != 0) == !command.empty()) Die("give either -pid or a command after --");
  if (o.runs < 1 || o.startups < 1) Die("-runs and -startups must be at least 1");
  if (o.volumes < 1) Die("-volumes must be at least 1");
  if (o.rss_calls < 0) Die("-rss-calls must not be negative");
  if (o.held_mounts > 0 && (o.held_target_dir.empty() || o.hold_file.empty())) {
    Die("-held-mounts needs -held-target-dir and -hold-file");
  }

  fmt::print("machine: {}\nload average at the start: {}\n\n", DescribeMachine(), LoadAverage());
  std::unique_ptr<ServedProcess> process;
  pid_t pid = o.pid;
  if (!command.empty()) {
    ReportStartups(o, command);
    process = OrDie(ServedProcess::Start(command, o.endpoint, o.server_log, 30s));
    pid = process->pid();
  }
  std::this_thread::sleep_for(o.idle);
  auto channel = OrDie(DialEndpoint(o.endpoint));
  PrepareVolumes(o, channel);
  ReportLoad(o, channel, pid);
  if (o.held_mounts > 0) ReportHeldMounts(o, channel, pid);
  if (process) fmt::print("\n{}: stopped with {}\n", o.label, process->Stop());
  fmt::print("load average at the end: {}\n", LoadAverage());
  return 0;
}

}  // namespace
}  // namespace vellomir::bench

int main(int argc, char** argv) { return vellomir::bench::Main(argc, argv); }
