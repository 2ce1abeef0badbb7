/*
 * Turns a method name into a callable that sends one RPC, and drives such a callable from several
 * threads, either for a fixed time with latencies recorded or for a fixed number of calls.
 * MakeUnaryCall prepares stub and requests once; the callable then creates just a context and a
 * response per call, so threads can share it. Both drivers join their threads before reading the
 * results those threads wrote.
 */
#include "bench/csi_load/unary_load.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/csi/v1/csi.grpc.pb.h"

namespace vellomir::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The lambda owns the stub and the request, so the call outlives MakeUnaryCall. The context is
// made anew inside it because a ClientContext serves a single RPC and its deadline is an absolute
// time.
template <class Stub, class Req, class Resp>
UnaryCall Bind(std::shared_ptr<Stub> stub,
               grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), Req req) {
  return [stub = std::move(stub), method, req = std::move(req)] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    Resp resp;
    return ((*stub).*method)(&ctx, req, &resp);
  };
}

// NodeGetVolumeStats of `volumes` volumes in turn, so the server answers from a cache of that
// many entries.
UnaryCall VolumeStatsInTurn(std::shared_ptr<csi::v1::Node::Stub> node,
                            const std::string& volume_path, int volumes) {
  auto requests = std::make_shared<std::vector<csi::v1::NodeGetVolumeStatsRequest>>(volumes);
  for (int i = 0; i < volumes; ++i) {
    (*requests)[i].set_volume_id(fmt::format("fs-{:08x}", i));
    (*requests)[i].set_volume_path(VolumeStatsPath(volume_path, i));
  }
  // Shared pointers let copies of the returned std::function advance one counter and read one set
  // of requests.
  auto next = std::make_shared<std::atomic<unsigned>>(0);
  return [node = std::move(node), requests, next] {
    // Each call takes its own number, so with three volumes successive calls ask for 0, 1, 2, 0
    // whichever thread sends them. Relaxed order is enough, as the requests no longer change once
    // the callers run.
    const auto& req = (*requests)[next->fetch_add(1, std::memory_order_relaxed) % requests->size()];
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    csi::v1::NodeGetVolumeStatsResponse resp;
    return node->NodeGetVolumeStats(&ctx, req, &resp);
  };
}

}  // namespace

std::string VolumeStatsPath(const std::string& volume_path, int i) {
  return fmt::format("{}/v{}", volume_path, i);
}

util::Result<UnaryCall> MakeUnaryCall(const std::shared_ptr<grpc::Channel>& channel,
                                      const std::string& method, const std::string& volume_path,
                                      int volumes) {
  using csi::v1::Identity;
  using csi::v1::Node;
  auto identity = std::make_shared<Identity::Stub>(channel);
  auto node = std::make_shared<Node::Stub>(channel);
  if (method == "GetPluginInfo") {
    return Bind(identity, &Identity::Stub::GetPluginInfo, csi::v1::GetPluginInfoRequest());
  }
  if (method == "Probe") return Bind(identity, &Identity::Stub::Probe, csi::v1::ProbeRequest());
  if (method == "GetPluginCapabilities") {
    return Bind(identity, &Identity::Stub::GetPluginCapabilities,
                csi::v1::GetPluginCapabilitiesRequest());
  }
  if (method == "NodeGetCapabilities") {
    return Bind(node, &Node::Stub::NodeGetCapabilities, csi::v1::NodeGetCapabilitiesRequest());
  }
  if (method == "NodeGetInfo") {
    return Bind(node, &Node::Stub::NodeGetInfo, csi::v1::NodeGetInfoRequest());
  }
  // Must come before the plain NodeGetVolumeStats branch, which takes a `volumes` of 1 or less and
  // repeats one fixed request.
  if (method == "NodeGetVolumeStats" && volumes > 1) {
    return VolumeStatsInTurn(node, volume_path, volumes);
  }
  if (method == "NodeGetVolumeStats") {
    csi::v1::NodeGetVolumeStatsRequest req;
    req.set_volume_id("fs-12345678");
    req.set_volume_path(volume_path);
    return Bind(node, &Node::Stub::NodeGetVolumeStats, std::move(req));
  }
  return util::Failf(
      "unknown method \"{}\": use GetPluginInfo, Probe, GetPluginCapabilities, "
      "NodeGetCapabilities, NodeGetInfo or NodeGetVolumeStats",
      method);
}

LoadResult RunClosedLoop(const UnaryCall& call, int callers, std::chrono::nanoseconds duration) {
  // One vector per caller, so recording a latency needs no lock. The outer vector keeps its size
  // while threads hold pointers into it.
  std::vector<std::vector<Clock::duration>> latencies(callers);
  std::atomic<long> failures{0};
  std::mutex failure_mu;
  std::string first_failure;
  const auto start = Clock::now();
  const auto end = start + duration;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&, mine = &latencies[i]] {
        mine->reserve(1 << 16);
        // The end of one call is the start of the next, which takes one clock reading per call.
        // `end` is checked only between calls, so a call begun just before it still runs to its
        // answer and counts.
        for (auto now = Clock::now(); now < end;) {
          grpc::Status status = call();
          const auto done = Clock::now();
          // Latencies are kept for OK calls only, so failures affect neither the percentiles nor
          // the rate. fetch_add returns 0 to a single thread, which alone writes first_failure.
          if (status.ok()) {
            mine->push_back(done - now);
          } else if (failures.fetch_add(1) == 0) {
            std::lock_guard lock(failure_mu);
            first_failure = fmt::format("code {}: {}", static_cast<int>(status.error_code()),
                                        status.error_message());
          }
          now = done;
        }
      });
    }
  }
  // Read after the threads are joined, so the time of the last calls is included: 2,100 OK calls
  // over 10.5 s give 200 per second, even if `duration` was 10 s.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<Clock::duration> all;
  for (auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
  LoadResult result;
  result.calls = static_cast<long>(all.size());
  result.failures = failures.load();
  result.first_failure = first_failure;
  result.calls_per_second = result.calls / seconds;
  // Without an OK call, size() - 1 would wrap around; p50 and p99 stay zero instead.
  if (!all.empty()) {
    auto at = [&](double q) {
      // The rank is rounded down: of 200 latencies, 0.50 picks index 99 and 0.99 picks index 197.
      // nth_element reorders `all` but keeps its contents, so the second selection is still right.
      auto nth = all.begin() + static_cast<long>(q * (all.size() - 1));
      std::nth_element(all.begin(), nth, all.end());
      return std::chrono::duration_cast<std::chrono::nanoseconds>(*nth);
    };
    result.p50 = at(0.50);
    result.p99 = at(0.99);
  }
  return result;
}

long RunCalls(const UnaryCall& call, int callers, long total) {
  std::atomic<long> sent{0}, failures{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      // Each caller claims a number before sending: with a total of 10, the claims 0 to 9 send a
      // call. Every caller's last claim is past the end, so `sent` finishes above `total` and is
      // no count of calls.
      while (sent.fetch_add(1) < total) {
        if (!call().ok()) failures.fetch_add(1);
      }
    });
  }
  // Destroying the jthreads joins them, so `failures` is final when it is read.
  threads.clear();
  return failures.load();
}

}  // namespace vellomir::bench
