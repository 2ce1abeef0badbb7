#include "pkg/http/http1_tcp.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace vellomir::http {
namespace {

using Kind = TransportError::Kind;

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A lookup shared between the caller and the thread that runs it: whichever finishes last
// frees it, so a caller that stops waiting leaves nothing behind.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable_any done_cv;
  bool done = false;
  int rc = 0;
  std::string error_text;
  AddrInfoPtr result;
};

// getaddrinfo cannot be interrupted, and while the resolver does not answer each lookup waits
// out its time-outs: at most kMaxLookups run at once, so an outage cannot pile up threads. A
// caller waits for a free one within its own deadline. Never destroyed: a lookup thread may
// still be running when the process exits.
constexpr int kMaxLookups = 8;

class LookupSlots {
 public:
  static LookupSlots& Get() {
    static auto* slots = new LookupSlots();
    return *slots;
  }
  // Takes a slot, waiting until `deadline` or the cancellation of `stop` at most.
  bool Acquire(const std::stop_token& stop, util::Context::Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!freed_.wait_until(lock, stop, deadline, [&] { return running_ < kMaxLookups; })) {
      return false;
    }
    ++running_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any freed_;
  int running_ = 0;
};

// Resolves `to` (an IP address at once, a name on a helper thread), so the wait can end at the
// step's deadline or cancellation even though getaddrinfo itself cannot be interrupted.
util::Result<AddrInfoPtr> Resolve(const HostPort& to, std::string_view role, const IoStep& step) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (to.host_is_ip ? AI_NUMERICHOST : 0);
  const std::string service = std::to_string(to.port);
  auto failure = [&](const std::string& text) {
    return TransportFailure(Kind::kConnect,
                            fmt::format("could not resolve {}host {}: {}", role, to.host, text));
  };
  if (to.host_is_ip) {
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(to.host.c_str(), service.c_str(), &hints, &result);
    if (rc != 0) return failure(util::ResolverErrorText(rc));
    return AddrInfoPtr(result);
  }

  auto lookup = std::make_shared<PendingLookup>();
  LookupSlots& slots = LookupSlots::Get();
  if (!slots.Acquire(step.ctx.stop_token(), step.deadline)) {
    if (step.ctx.Cancelled()) return TransportFailure(Kind::kCanceled, "context canceled");
    return TransportFailure(
        Kind::kTimeout,
        fmt::format("timed out after {} ms resolving {}host {}: {} earlier name lookups are still "
                    "waiting for the DNS resolver; check that it answers",
                    step.limit.count(), role, to.host, kMaxLookups));
  }
  try {
    std::thread([lookup, &slots, host = to.host, service, hints] {
      addrinfo* result = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      std::string text = rc != 0 ? util::ResolverErrorText(rc) : std::string();
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->error_text = std::move(text);
      lookup->result.reset(result);
      lookup->done = true;
      lookup->done_cv.notify_all();
      slots.Release();
    }).detach();
  } catch (const std::system_error& e) {
    slots.Release();
    return failure(fmt::format("cannot start the lookup: {}", e.what()));
  }
  std::unique_lock lock(lookup->mu);
  lookup->done_cv.wait_until(lock, step.ctx.stop_token(), step.deadline,
                             [&] { return lookup->done; });
  if (!lookup->done) {
    if (step.ctx.Cancelled()) return TransportFailure(Kind::kCanceled, "context canceled");
    return TransportFailure(Kind::kTimeout, fmt::format("timed out after {} ms resolving {}host {}",
                                                        step.limit.count(), role, to.host));
  }
  if (lookup->rc != 0) return failure(lookup->error_text);
  return std::move(lookup->result);
}

// TCP keep-alive as libcurl sets it by default: probes after 60 s of silence, every 60 s.
void TuneSocket(int fd) {
  const int on = 1, seconds = 60;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

util::Result<util::UniqueFd> ConnectTcp(const HostPort& to, std::string_view role,
                                        const IoStep& step) {
  auto resolved = Resolve(to, role, step);
  if (!resolved) return util::Fail(resolved.error());
  const std::string peer = fmt::format("{}{}", role, to.ToString());

  size_t count = 0;
  for (const addrinfo* ai = resolved->get(); ai != nullptr; ai = ai->ai_next) ++count;
  int last_error = 0;
  bool timed_out = false;
  for (const addrinfo* ai = resolved->get(); ai != nullptr; ai = ai->ai_next, --count) {
    // An address that does not answer must not use up the time of the ones after it.
    const auto now = util::Context::Clock::now();
    const auto share = (step.deadline - now) / static_cast<long>(count);
    IoStep attempt = step;
    attempt.deadline = count > 1 ? now + share : step.deadline;

    util::UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last_error = errno;
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last_error = errno;
      continue;
    }
    if (rc != 0) {
      const WaitResult waited = WaitFor(fd.get(), POLLOUT, attempt);
      if (waited == WaitResult::kCanceled) return WaitFailure(waited, step, peer);
      if (waited == WaitResult::kTimedOut) {
        timed_out = true;
        last_error = ETIMEDOUT;
        continue;
      }
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      if (error != 0) {
        last_error = error;
        continue;
      }
    }
    TuneSocket(fd.get());
    return fd;
  }
  if (timed_out && util::Context::Clock::now() >= step.deadline) {
    return WaitFailure(WaitResult::kTimedOut, step, peer);
  }
  return TransportFailure(
      Kind::kConnect, fmt::format("could not connect to {}: {}", peer,
                                  last_error != 0 ? util::ErrnoText(last_error) : "no address"));
}

}  // namespace vellomir::http
