// Internals of FakeAwsServer shared by its per-service source files.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test/fakes/fake_aws_server.h"
#include "test/support/loopback_http_server.h"

namespace vellomir::fakes {

using Clock = std::chrono::system_clock;

// How a service words its errors on the wire.
enum class Shape { kEfs, kSts, kPlain };

struct Failure {
  int status = 0;
  std::string code;
  std::string message;
};

struct IssuedCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  Clock::time_point expiration;
};

class FakeAwsServer::Impl {
 public:
  Impl();
  ~Impl();

  // Runs one routed request: counts it, waits the op's latency, drops the connection when
  // told to, checks the signature when `signed_with` names a signing service, applies
  // injected faults, then calls `handle` with mu_ held. The access key that signed the
  // request is passed to `handle`.
  template <class F>
  void Serve(std::string_view op, Shape shape, std::string_view signed_with,
             const httplib::Request& req, httplib::Response& res, F&& handle);

  // Writes an error in the service's shape (mu_ held: it draws a request ID).
  void WriteError(Shape shape, const Failure& f, httplib::Response& res);

  // The rest runs with mu_ held.
  Clock::time_point Now() const { return Clock::now() + clock_skew_; }
  std::string RandomString(std::string_view alphabet, size_t n);
  std::string NewRequestId();
  IssuedCredentials Issue(std::optional<std::chrono::seconds> requested,
                          std::chrono::seconds fallback);
  // The access key ID that signed `req`, or why the signature is refused.
  std::expected<std::string, Failure> Verify(const httplib::Request& req, Shape shape,
                                             std::string_view service);

  // Appends an access point, giving it the next position in listings.
  void StoreAccessPoint(const FakeAccessPoint& ap);
  // Takes one request of `op` out of its rate limit; false when the limit is used up.
  bool TakeRateToken(std::string_view op);

  // The data plane directory (see SetDataPlaneDir); each is a no-op while none is set.
  void SyncFileSystemDir(const FakeFileSystem& fs);
  void WriteAccessPointFile(const FakeAccessPoint& ap);
  void RemoveAccessPointFile(std::string_view access_point_id);

  // Route registration, one function per service family.
  void RouteEfs();
  void RouteSts();
  void RouteMetadata();

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;  // wakes latency sleeps at shutdown
  bool stopping_ = false;

  // State below is guarded by mu_.
  std::string region_ = "us-east-1";
  std::string account_id_ = "123456789012";
  std::chrono::seconds clock_skew_{0};
  std::map<std::string, std::string> access_keys_;  // long-term: id -> secret
  std::map<std::string, IssuedCredentials> issued_;
  std::optional<std::chrono::seconds> issued_lifetime_;
  std::set<std::string> roles_;
  std::set<std::string> web_identity_tokens_;
  std::string last_web_identity_token_;

  std::vector<FakeFileSystem> file_systems_;
  std::vector<FakeAccessPoint> access_points_;  // creation order
  // Each access point's position in listings, so a NextToken stays valid while access
  // points are created and deleted between pages, as the service's tokens do.
  std::map<std::string, uint64_t, std::less<>> listing_position_;
  uint64_t next_listing_position_ = 1;
  size_t access_point_limit_ = 10000;
  std::set<std::string> denied_;
  std::string data_plane_dir_;  // empty: no data plane

  FakeInstanceIdentity identity_;
  ImdsMode imds_mode_ = ImdsMode::kAvailable;
  std::string instance_role_;
  std::map<std::string, Clock::time_point> imds_tokens_;
  std::optional<std::pair<std::string, int>> task_metadata_;
  std::optional<std::string> container_token_;

  struct InjectedFault {
    Failure failure;
    int remaining = 0;
  };
  std::map<std::string, InjectedFault, std::less<>> faults_;
  std::map<std::string, int, std::less<>> connection_drops_;  // op -> calls left to drop
  std::map<std::string, int, std::less<>> lost_answers_;      // op -> answers left to lose
  // How long after its creation an access point stays out of listings by file system.
  std::chrono::milliseconds listing_lag_{0};
  std::map<std::string, Clock::time_point, std::less<>> created_at_;  // by access point ID
  std::map<std::string, double, std::less<>> throttle_;
  // Requests per second an op accepts before it throttles, as a token bucket holding one
  // second's worth.
  struct RateLimit {
    double per_second = 0;
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled{};
  };
  std::map<std::string, RateLimit, std::less<>> rate_limits_;
  std::map<std::string, std::chrono::milliseconds, std::less<>> latency_;
  std::map<std::string, int, std::less<>> calls_;
  std::vector<RecordedRequest> requests_;
  std::mt19937_64 throttle_rng_{1};
  // Resource IDs differ between servers, as the service's do: tests in parallel processes
  // use them in host paths (temporary mount directories named after access points).
  std::mt19937_64 id_rng_{std::random_device{}()};
};

// Helpers shared by the service files.
std::string FormatIso8601(Clock::time_point t);  // "2024-01-02T03:04:05Z"
std::string XmlEscape(std::string_view s);
// application/x-www-form-urlencoded body -> first value of each name.
std::map<std::string, std::string> ParseForm(std::string_view body);
Failure ThrottleFailure(Shape shape);

template <class F>
void FakeAwsServer::Impl::Serve(std::string_view op, Shape shape, std::string_view signed_with,
                                const httplib::Request& req, httplib::Response& res, F&& handle) {
  std::unique_lock lock(mu_);
  ++calls_[std::string(op)];
  if (auto it = latency_.find(op); it != latency_.end() && it->second.count() > 0) {
    // Waits with mu_ released, so slow answers of one op do not hold up the others.
    auto latency = it->second;
    stop_cv_.wait_for(lock, latency, [&] { return stopping_; });
  }

  if (auto it = connection_drops_.find(op); it != connection_drops_.end()) {
    if (--it->second <= 0) connection_drops_.erase(it);
    if (test::DropConnection(req)) {
      requests_.push_back({std::string(op), req.method, req.target, "", 0});
      return;
    }
    // Never let the test go on as if the call had been answered.
    res.status = 500;
    res.set_content("fake AWS server: could not drop the connection", "text/plain");
    requests_.push_back({std::string(op), req.method, req.target, "", res.status});
    return;
  }

  std::string key;
  std::optional<Failure> failure;
  if (!signed_with.empty()) {
    auto verified = Verify(req, shape, signed_with);
    if (verified) {
      key = *verified;
    } else {
      failure = verified.error();
    }
  }
  if (!failure) {
    if (auto it = faults_.find(op); it != faults_.end() && it->second.remaining > 0) {
      failure = it->second.failure;
      if (--it->second.remaining == 0) faults_.erase(it);
    } else if (auto t = throttle_.find(op);
               t != throttle_.end() &&
               std::uniform_real_distribution<double>(0, 1)(throttle_rng_) < t->second) {
      failure = ThrottleFailure(shape);
    } else if (!TakeRateToken(op)) {
      failure = ThrottleFailure(shape);
    }
  }
  if (failure) {
    WriteError(shape, *failure, res);
  } else {
    handle(key);
    if (auto it = lost_answers_.find(op); it != lost_answers_.end()) {
      // Carried out, but the answer never reaches the client.
      if (--it->second <= 0) lost_answers_.erase(it);
      if (test::DropConnection(req)) {
        requests_.push_back({std::string(op), req.method, req.target, key, 0});
        return;
      }
    }
  }
  requests_.push_back({std::string(op), req.method, req.target, key, res.status});
}

}  // namespace vellomir::fakes
