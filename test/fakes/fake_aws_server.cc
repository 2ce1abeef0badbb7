// FakeAwsServer: server life cycle, the test-facing setters and the shared helpers.
#include "test/fakes/fake_aws_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "test/fakes/fake_aws_server_impl.h"

namespace vellomir::fakes {

// The routes are registered before the accept thread starts, so no request can meet a half-built
// table. The constructor returns only once the server is running and port_ is known.
FakeAwsServer::Impl::Impl() {
  // Clients keep connections alive and every live connection holds a pool thread, so the
  // pool is sized for load tests rather than for the machine's cores.
  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_.set_keep_alive_max_count(1000);
  // An idle connection gives its pool thread back after one second, which keeps quiet clients from
  // using up the 64 threads.
  server_.set_keep_alive_timeout(1);
  // Answers go out in several writes; without this, delayed ACKs add ~40 ms to every call.
  server_.set_tcp_nodelay(true);
  // An exception in a handler becomes a plain 500 whose text names the fake, so a broken fake is
  // not mistaken for an injected AWS error.
  server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("fake AWS server: handler failed", "text/plain");
      });
  RouteEfs();
  RouteSts();
  RouteMetadata();

  // Binding happens here and not in the thread, so the port is fixed before any caller can ask for
  // Url().
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake AWS server: cannot bind a loopback port\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so the destructor could otherwise hang;
  // the socket already listens, so clients may connect before this returns anyway.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Sets the flag under the mutex, so a handler about to wait on stop_cv_ cannot miss the wake-up.
// Waiters are woken before the join because the accept loop finishes its pool's running handlers
// before it returns.
FakeAwsServer::Impl::~Impl() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.stop();
  thread_.join();
}

// The distribution includes both ends, hence size() - 1; an empty alphabet would make that wrap
// around. Drawing from id_rng_ leaves throttle_rng_, the generator SetSeed resets, where it was.
std::string FakeAwsServer::Impl::RandomString(std::string_view alphabet, size_t n) {
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out(n, '\0');
  for (char& c : out) c = alphabet[pick(id_rng_)];
  return out;
}

// Joins groups of 8, 4, 4, 4 and 12 hex digits, 36 characters with the dashes. It has the look of
// a UUID, but no version bits are set.
std::string FakeAwsServer::Impl::NewRequestId() {
  constexpr std::string_view kHex = "0123456789abcdef";
  return fmt::format("{}-{}-{}-{}-{}", RandomString(kHex, 8), RandomString(kHex, 4),
                     RandomString(kHex, 4), RandomString(kHex, 4), RandomString(kHex, 12));
}

IssuedCredentials FakeAwsServer::Impl::Issue(std::optional<std::chrono::seconds> requested,
                                             std::chrono::seconds fallback) {
  constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  constexpr std::string_view kSecret =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A lifetime set by the test wins over the requested one, which wins over the fallback. With a
  // fallback of 3600 s and a request for 900 s the result is 900 s; after
  // SetIssuedCredentialsLifetime(5 s) it is 5 s.
  std::chrono::seconds lifetime = issued_lifetime_.value_or(requested.value_or(fallback));
  IssuedCredentials c{
      .access_key_id = "ASIA" + RandomString(kUpper, 16),
      .secret_access_key = RandomString(kSecret, 40),
      .session_token = "FwoGZX" + RandomString(kSecret, 120),
      .expiration = std::chrono::time_point_cast<std::chrono::seconds>(Now() + lifetime),
  };
  // The stored copy is the one ExpireIssuedCredentials changes. The caller's copy keeps its
  // original expiration, so a client can hold credentials that look valid while the server's
  // record has expired.
  issued_[c.access_key_id] = c;
  return c;
}

// Writes one failure in the form the calling protocol expects: JSON with an error-type header for
// EFS, XML for STS, bare JSON otherwise. The request id always goes into a header, and the STS
// body repeats the same one.
void FakeAwsServer::Impl::WriteError(Shape shape, const Failure& f, httplib::Response& res) {
  res.status = f.status;
  std::string request_id = NewRequestId();
  res.set_header("x-amzn-RequestId", request_id);
  switch (shape) {
    case Shape::kEfs:
      // The error code stands before the first colon, followed by a namespace. It is also in the
      // body, so a client may read it from either place.
      res.set_header("x-amzn-ErrorType",
                     f.code + ":http://internal.amazon.com/coral/com.amazonaws.magnolia/");
      res.set_content(nlohmann::json{{"ErrorCode", f.code}, {"Message", f.message}}.dump(),
                      "application/json");
      break;
    case Shape::kSts:
      res.set_content(
          fmt::format("<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n"
                      "  <Error>\n    <Type>{}</Type>\n    <Code>{}</Code>\n"
                      "    <Message>{}</Message>\n  </Error>\n"
                      "  <RequestId>{}</RequestId>\n</ErrorResponse>\n",
                      f.status >= 500 ? "Receiver" : "Sender", XmlEscape(f.code),
                      XmlEscape(f.message), request_id),
          "text/xml");
      break;
    case Shape::kPlain:
      res.set_content(nlohmann::json{{"code", f.code}, {"message", f.message}}.dump(),
                      "application/json");
      break;
  }
}

// The same condition looks different per protocol: EFS answers 429 with ThrottlingException, STS
// answers 400 with Throttling. A client therefore has to go by the code as well as the status.
Failure ThrottleFailure(Shape shape) {
  switch (shape) {
    case Shape::kEfs:
      return {429, "ThrottlingException", "Rate exceeded"};
    case Shape::kSts:
      return {400, "Throttling", "Rate exceeded"};
    case Shape::kPlain:
      break;
  }
  return {429, "Throttling", "Rate exceeded"};
}

std::string FormatIso8601(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r writes into the local `tm`, whereas gmtime shares one static buffer between threads.
  // The result is in UTC with whole seconds, so the epoch gives 1970-01-01T00:00:00Z.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Works through the input once, character by character, so the ampersand of an inserted entity is
// not escaped a second time.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Decodes a form-encoded body. "a=1&b=x%20y&a=2&c" gives a = "1", b = "x y" and an empty c.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  auto decode = [](std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      // A percent sign without two hex digits after it is kept as it is, so "100%" and "%zz" come
      // through unchanged.
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size() &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
        // Skips the two digits just read; the loop's own step passes the percent sign.
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the whole body
    // again and the loop would never end.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an encoded "=" or "&" inside a value stays part of that
    // value. Only the first "=" separates, so "a=b=c" gives a the value "b=c".
    size_t eq = pair.find('=');
    std::string name = decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    // try_emplace keeps the first value when a name is repeated.
    form.try_emplace(std::move(name), std::move(value));
  }
  return form;
}

// --- FakeAwsServer ---

FakeAwsServer::FakeAwsServer() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
FakeAwsServer::~FakeAwsServer() = default;

// Reads port_ without the lock, since it is set while Impl is being built, before the object can
// be shared.
std::string FakeAwsServer::Url() const { return fmt::format("http://127.0.0.1:{}", impl_->port_); }
int FakeAwsServer::Port() const { return impl_->port_; }
std::string FakeAwsServer::TaskMetadataUri() const { return Url() + "/task-metadata"; }
std::string FakeAwsServer::ContainerCredentialsUri() const {
  return Url() + "/container-credentials";
}

// Like the other setters, this takes mu_ because requests are handled on the server's threads
// while the test changes the state.
void FakeAwsServer::SetRegion(std::string region) {
  std::lock_guard lock(impl_->mu_);
  impl_->region_ = std::move(region);
}
std::string FakeAwsServer::Region() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->region_;
}
std::string FakeAwsServer::AccountId() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->account_id_;
}

void FakeAwsServer::AddAccessKey(std::string access_key_id, std::string secret_access_key) {
  std::lock_guard lock(impl_->mu_);
  // Adding an id that is already known replaces its secret.
  impl_->access_keys_[std::move(access_key_id)] = std::move(secret_access_key);
}
void FakeAwsServer::AddRole(std::string role_arn) {
  std::lock_guard lock(impl_->mu_);
  impl_->roles_.insert(std::move(role_arn));
}
void FakeAwsServer::AddWebIdentityToken(std::string token) {
  std::lock_guard lock(impl_->mu_);
  impl_->web_identity_tokens_.insert(std::move(token));
}
std::string FakeAwsServer::LastWebIdentityToken() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->last_web_identity_token_;
}
void FakeAwsServer::SetIssuedCredentialsLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(impl_->mu_);
  impl_->issued_lifetime_ = lifetime;
}
// Moves the stored expirations to one second before the fake's current time. Credentials issued
// later are not affected and get a normal lifetime.
void FakeAwsServer::ExpireIssuedCredentials() {
  std::lock_guard lock(impl_->mu_);
  for (auto& [id, creds] : impl_->issued_)
    creds.expiration = impl_->Now() - std::chrono::seconds(1);
}
void FakeAwsServer::SetClockSkew(std::chrono::seconds skew) {
  std::lock_guard lock(impl_->mu_);
  impl_->clock_skew_ = skew;
}

// Adds a file system or replaces the one with the same id, so adding "fs-1" twice leaves the
// second version only. Mount targets without an id get a random one first.
void FakeAwsServer::AddFileSystem(FakeFileSystem fs) {
  std::lock_guard lock(impl_->mu_);
  for (auto& mt : fs.mount_targets) {
    if (mt.mount_target_id.empty()) {
      mt.mount_target_id = "fsmt-" + impl_->RandomString("0123456789abcdef", 17);
    }
  }
  std::erase_if(impl_->file_systems_,
                [&](const FakeFileSystem& f) { return f.file_system_id == fs.file_system_id; });
  // Has to come before the move below, which leaves `fs` without its contents.
  impl_->SyncFileSystemDir(fs);
  impl_->file_systems_.push_back(std::move(fs));
}

// Returns the id, since the caller cannot know one that was generated here. The id is settled
// before the ARN because a generated ARN contains it, along with the region set at that time.
std::string FakeAwsServer::AddAccessPoint(FakeAccessPoint ap) {
  std::lock_guard lock(impl_->mu_);
  if (ap.access_point_id.empty()) {
    ap.access_point_id = "fsap-" + impl_->RandomString("0123456789abcdef", 17);
  }
  if (ap.access_point_arn.empty()) {
    ap.access_point_arn = fmt::format("arn:aws:elasticfilesystem:{}:{}:access-point/{}",
                                      impl_->region_, impl_->account_id_, ap.access_point_id);
  }
  impl_->StoreAccessPoint(ap);
  return ap.access_point_id;
}

// Takes no lock itself; AddAccessPoint calls it with mu_ held. The rising position number records
// the order in which access points were stored.
void FakeAwsServer::Impl::StoreAccessPoint(const FakeAccessPoint& ap) {
  WriteAccessPointFile(ap);
  access_points_.push_back(ap);
  listing_position_[ap.access_point_id] = next_listing_position_++;
}

// A token bucket that holds at most one second's worth of calls; an operation without a limit
// always passes. At 2 per second with 0.5 tokens left, half a second adds 1, the call takes 1 of
// the 1.5, and 0.5 remains.
bool FakeAwsServer::Impl::TakeRateToken(std::string_view op) {
  auto it = rate_limits_.find(op);
  if (it == rate_limits_.end()) return true;
  RateLimit& limit = it->second;
  auto now = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed = now - limit.refilled;
  limit.tokens = std::min(limit.per_second, limit.tokens + elapsed.count() * limit.per_second);
  // Updated even when the call is refused, because the elapsed time has already been turned into
  // tokens and must not be counted twice.
  limit.refilled = now;
  if (limit.tokens < 1) return false;
  limit.tokens -= 1;
  return true;
}

std::vector<FakeAccessPoint> FakeAwsServer::AccessPoints() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->access_points_;
}

// Returns a copy, because a pointer into the vector could dangle as soon as the lock is released.
std::optional<FakeAccessPoint> FakeAwsServer::GetAccessPoint(
    std::string_view access_point_id) const {
  std::lock_guard lock(impl_->mu_);
  for (const auto& ap : impl_->access_points_) {
    if (ap.access_point_id == access_point_id) return ap;
  }
  return std::nullopt;
}

void FakeAwsServer::SetAccessPointLimit(size_t limit) {
  std::lock_guard lock(impl_->mu_);
  impl_->access_point_limit_ = limit;
}
void FakeAwsServer::DenyAccess(std::string resource_id) {
  std::lock_guard lock(impl_->mu_);
  impl_->denied_.insert(std::move(resource_id));
}
void FakeAwsServer::SetDataPlaneDir(std::string dir) {
  std::lock_guard lock(impl_->mu_);
  impl_->data_plane_dir_ = std::move(dir);
  // Both exist even while empty, so the helper can tell "not found" from "no data plane".
  for (const char* sub : {"/fs", "/access-points"}) {
    std::error_code ec;
    std::filesystem::create_directories(impl_->data_plane_dir_ + sub, ec);
  }
  // Writes out what was added before the directory was set, so a test may call this before or
  // after AddFileSystem and AddAccessPoint.
  for (const auto& fs : impl_->file_systems_) impl_->SyncFileSystemDir(fs);
  for (const auto& ap : impl_->access_points_) impl_->WriteAccessPointFile(ap);
}

void FakeAwsServer::SetInstanceIdentity(FakeInstanceIdentity identity) {
  std::lock_guard lock(impl_->mu_);
  impl_->identity_ = std::move(identity);
}
void FakeAwsServer::SetImdsMode(ImdsMode mode) {
  std::lock_guard lock(impl_->mu_);
  impl_->imds_mode_ = mode;
}
void FakeAwsServer::SetInstanceRole(std::string role_name) {
  std::lock_guard lock(impl_->mu_);
  impl_->instance_role_ = std::move(role_name);
}
void FakeAwsServer::SetTaskMetadata(std::string document, int http_status) {
  std::lock_guard lock(impl_->mu_);
  impl_->task_metadata_.emplace(std::move(document), http_status);
}
void FakeAwsServer::SetContainerCredentialsToken(std::string authorization) {
  std::lock_guard lock(impl_->mu_);
  impl_->container_token_ = std::move(authorization);
}

// A new call for the same operation replaces the pending fault and its count instead of adding to
// them. A count of zero or less removes the fault.
void FakeAwsServer::InjectErrors(std::string_view op, std::string code, int http_status,
                                 int count) {
  std::lock_guard lock(impl_->mu_);
  if (count <= 0) {
    impl_->faults_.erase(std::string(op));
    return;
  }
  // Built before `code` is moved into the map entry below; afterwards the string could be empty.
  std::string message = fmt::format("{} injected by the test", code);
  impl_->faults_[std::string(op)] = {{http_status, std::move(code), std::move(message)}, count};
}
void FakeAwsServer::InjectConnectionDrops(std::string_view op, int count) {
  std::lock_guard lock(impl_->mu_);
  if (count <= 0) {
    impl_->connection_drops_.erase(std::string(op));
    return;
  }
  // Kept apart from faults_ and lost_answers_, so a test can set several kinds of trouble for one
  // operation and clear each without touching the others.
  impl_->connection_drops_[std::string(op)] = count;
}
void FakeAwsServer::InjectLostAnswers(std::string_view op, int count) {
  std::lock_guard lock(impl_->mu_);
  if (count <= 0) {
    impl_->lost_answers_.erase(std::string(op));
    return;
  }
  impl_->lost_answers_[std::string(op)] = count;
}
void FakeAwsServer::SetListingLag(std::chrono::milliseconds lag) {
  std::lock_guard lock(impl_->mu_);
  impl_->listing_lag_ = lag;
}
void FakeAwsServer::SetThrottleRate(std::string_view op, double fraction) {
  std::lock_guard lock(impl_->mu_);
  impl_->throttle_[std::string(op)] = fraction;
}
void FakeAwsServer::SetRateLimit(std::string_view op, double per_second) {
  std::lock_guard lock(impl_->mu_);
  if (per_second <= 0) {
    impl_->rate_limits_.erase(std::string(op));
    return;
  }
  // The rate is raised to at least 1, because the bucket holds no more than one second's worth: at
  // 0.5 it could never reach the whole token a call needs. It starts full, so a limit of 5 lets
  // five calls through at once.
  impl_->rate_limits_[std::string(op)] = {.per_second = std::max(per_second, 1.0),
                                          .tokens = std::max(per_second, 1.0),
                                          .refilled = std::chrono::steady_clock::now()};
}
void FakeAwsServer::SetSeed(uint64_t seed) {
  std::lock_guard lock(impl_->mu_);
  // Restarts only the generator for throttling; ids and secrets come from id_rng_ and are not made
  // repeatable by this.
  impl_->throttle_rng_.seed(seed);
}
void FakeAwsServer::SetLatency(std::string_view op, std::chrono::milliseconds latency) {
  std::lock_guard lock(impl_->mu_);
  impl_->latency_[std::string(op)] = latency;
}
int FakeAwsServer::CallCount(std::string_view op) const {
  std::lock_guard lock(impl_->mu_);
  // find() leaves the map unchanged, so asking about an operation that was never called gives 0
  // without adding an entry.
  auto it = impl_->calls_.find(op);
  return it == impl_->calls_.end() ? 0 : it->second;
}
std::vector<RecordedRequest> FakeAwsServer::Requests() const {
  std::lock_guard lock(impl_->mu_);
  // Copied under the lock, so the test can walk through the list while further requests arrive.
  return impl_->requests_;
}

}  // namespace vellomir::fakes
