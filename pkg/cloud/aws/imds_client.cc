/*
 * Reads paths of the EC2 instance metadata service and decodes the answers. The public reads all
 * pass through Get, which puts one deadline on the whole call, obtains a session token and sends
 * the request; token requests and reads share the same retry loop. The token is the only state
 * that calls on different threads share: a mutex guards it, and it is replaced when it nears its
 * expiry or the service answers 401. Options are worked out from the environment beforehand and
 * stay constant for the life of a client.
 */
#include "pkg/cloud/aws/imds_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "pkg/log/log.h"

namespace vellomir::aws {
namespace {

using std::chrono::steady_clock;

// A token is renewed this long before the service stops accepting it, so that a request
// started with it cannot reach the service after it expired.
constexpr auto kTokenRenewMargin = std::chrono::seconds(60);

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return http::HttpRequest::EqualsIgnoreCase(a, b);
}

// A cancelled request is final, since its caller no longer wants the answer; other errors,
// including those that are not a TransportError, are worth another try. Of the answers, only 5xx
// and 429 are: a 404 or 401 would come back the same.
bool IsRetryable(const util::Result<http::HttpResponse>& r) {
  if (!r) {
    const auto* t = util::As<http::TransportError>(r.error());
    return t == nullptr || t->kind != http::TransportError::Kind::kCanceled;
  }
  return r->status >= 500 || r->status == 429;
}

// The text member `name` of the identity document: empty when absent or null, an error
// naming the member when it holds anything else.
util::Result<std::string> DocumentText(const nlohmann::json& document, std::string_view name) {
  auto it = document.find(name);
  if (it == document.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return util::Failf("EC2 IMDS: the instance identity document's field {:?} is not a string",
                       name);
  }
  return it->get<std::string>();
}

}  // namespace

// With a `max_backoff` of 5 s, attempts 1, 2 and 3 give 1 s, 2 s and 4 s, and attempt 4 would give
// 8 s but is held at 5 s. An attempt number of 0 counts as the first.
std::chrono::milliseconds ImdsBackoffCap(int attempt, std::chrono::milliseconds max_backoff) {
  // One second doubled per failed attempt; past 2^30 s every cap has long been reached, and
  // a wider shift would overflow.
  const int doublings = std::clamp(attempt - 1, 0, 30);
  return std::min<std::chrono::milliseconds>(max_backoff,
                                             std::chrono::seconds(int64_t{1} << doublings));
}

ImdsOptions ImdsOptionsFrom(const Environment& env) {
  ImdsOptions options;
  // An explicit endpoint wins over the mode, which is looked at only when no endpoint is given.
  if (std::string endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT"); !endpoint.empty()) {
    options.endpoint = endpoint;
  } else if (EqualsIgnoreCase(env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"), "IPv6")) {
    options.endpoint = "http://[fd00:ec2::254]";
  }
  while (options.endpoint.ends_with('/')) options.endpoint.pop_back();
  options.disabled = EqualsIgnoreCase(env("AWS_EC2_METADATA_DISABLED"), "true");
  std::string attempts = env("AWS_MAX_ATTEMPTS");
  int n = 0;
  auto [end, ec] = std::from_chars(attempts.data(), attempts.data() + attempts.size(), n);
  // The whole text has to be a number: "5" is taken, while "5x", "0", an empty value or one too
  // large for an int leaves the default in place.
  if (ec == std::errc() && end == attempts.data() + attempts.size() && n > 0) {
    options.max_attempts = n;
  }
  return options;
}

util::Result<InstanceIdentityDocument> ParseInstanceIdentityDocument(std::string_view body) {
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // any other use.
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return util::Failf("EC2 IMDS: the instance identity document is not JSON");
  }
  if (!json.is_object()) {
    return util::Failf("EC2 IMDS: the instance identity document is not a JSON object but {}",
                       json.type_name());
  }
  InstanceIdentityDocument doc;
  // Maps member names to the fields they fill; the first entry spells out the pair type that the
  // others are converted to. Members not listed here are ignored, whatever their type.
  for (auto [name, field] : {std::pair{"instanceId", &doc.instance_id},
                             {"region", &doc.region},
                             {"availabilityZone", &doc.availability_zone},
                             {"accountId", &doc.account_id},
                             {"instanceType", &doc.instance_type},
                             {"imageId", &doc.image_id},
                             {"privateIp", &doc.private_ip}}) {
    auto text = DocumentText(json, name);
    if (!text) return util::Fail(text.error());
    *field = std::move(*text);
  }
  return doc;
}

// Sends nothing: the token starts out empty, so the first read fetches one.
ImdsClient::ImdsClient(std::shared_ptr<http::HttpClient> http, ImdsOptions options)
    : http_(std::move(http)), options_(std::move(options)) {}

util::Result<http::HttpResponse> ImdsClient::SendWithRetries(const util::Context& ctx,
                                                             http::HttpRequest req) {
  // One generator per thread, so concurrent calls draw their delays without a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  req.connect_timeout = options_.connect_timeout;
  req.timeout = options_.attempt_timeout;
  // The service hands out credentials and session tokens; no proxy may see them.
  req.direct = true;
  // Survives only when max_attempts is below 1 and the loop never runs.
  util::Result<http::HttpResponse> response = util::Fail(util::Error("no attempt made"));
  for (int attempt = 1; attempt <= options_.max_attempts; ++attempt) {
    response = http_->Send(ctx, req);
    // Leaving before the pause on the last attempt spares the caller a wait that no further
    // attempt would follow.
    if (attempt == options_.max_attempts || !IsRetryable(response)) break;
    auto cap = ImdsBackoffCap(attempt, options_.max_backoff);
    // The delay is drawn evenly from 0 up to the cap, so that clients that failed together do not
    // all come back together.
    auto delay =
        std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, cap.count())(rng));
    // When the pause is cut short, the outcome of the last attempt is returned.
    if (!ctx.SleepFor(delay)) break;
  }
  return response;
}

util::Result<std::string> ImdsClient::Token(const util::Context& ctx) {
  // Held across the PUT so that concurrent callers share one token request.
  std::lock_guard lock(mu_);
  // An empty token_ stands for "none held", which is also how ForgetToken forces a new request.
  if (!token_.empty() && steady_clock::now() < token_expiry_) return token_;

  http::HttpRequest req;
  req.method = "PUT";
  req.url = options_.endpoint + "/latest/api/token";
  req.SetHeader("X-aws-ec2-metadata-token-ttl-seconds", std::to_string(options_.token_ttl.count()));
  // Taken before the request, so that time spent on the round trip and on retries counts against
  // the token's life.
  auto started = steady_clock::now();
  auto response = SendWithRetries(ctx, req);
  if (!response) {
    return util::Fail(util::Wrapf(response.error(),
                                  "EC2 IMDS: cannot get a session token from {}: {}", req.url,
                                  response.error()));
  }
  // An empty body is refused even with status 200, because an empty token_ would read as none
  // held.
  if (response->status != 200 || response->body.empty()) {
    return util::Failf("EC2 IMDS: cannot get a session token from {}: status code {}", req.url,
                       response->status);
  }
  // The service may grant a shorter life than asked for, never a longer one; a larger
  // number is not believed (nor would it fit the clock's arithmetic).
  std::chrono::seconds ttl = options_.token_ttl;
  // A missing, malformed or non-positive header leaves the lifetime at the one asked for.
  if (const std::string* given = response->Header("x-aws-ec2-metadata-token-ttl-seconds")) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(given->data(), given->data() + given->size(), n);
    if (ec == std::errc() && end == given->data() + given->size() && n > 0) {
      ttl = std::min(ttl, std::chrono::seconds(n));
    }
  }
  token_ = response->body;
  // The margin is at most half the lifetime, so a short-lived token is still reused for a while:
  // 21600 s is kept for 21540 s, but 80 s for 40 s instead of 20 s.
  token_expiry_ = started + ttl - std::min<steady_clock::duration>(kTokenRenewMargin, ttl / 2);
  return token_;
}

void ImdsClient::ForgetToken(const std::string& token) {
  std::lock_guard lock(mu_);
  // Compares first, because another thread may already have replaced the refused token; clearing
  // the new one would cost a needless request.
  if (token_ == token) token_.clear();
}

util::Result<std::string> ImdsClient::Get(const util::Context& outer, std::string_view path) {
  std::string url = fmt::format("{}/{}", options_.endpoint, path);
  if (options_.disabled) {
    return util::Failf("EC2 IMDS: GET {} not sent: access is disabled by AWS_EC2_METADATA_DISABLED",
                       url);
  }
  // One deadline covers both rounds, with their token requests, retries and pauses.
  util::Context ctx = outer.WithTimeout(options_.call_timeout);
  // A token the service no longer accepts (401, for example after the service restarted) is
  // dropped and fetched again once.
  for (int round = 0; round < 2; ++round) {
    auto token = Token(ctx);
    if (!token) return util::Fail(token.error());
    http::HttpRequest req;
    req.url = url;
    req.SetHeader("X-aws-ec2-metadata-token", *token);
    VLOG(5, "EC2 IMDS: GET {}", url);
    auto response = SendWithRetries(ctx, req);
    if (!response) {
      return util::Fail(
          util::Wrapf(response.error(), "EC2 IMDS: GET {}: {}", url, response.error()));
    }
    // Only the first round's 401 leads to a new token; a second one is reported like any other
    // status.
    if (response->status == 401 && round == 0) {
      ForgetToken(*token);
      continue;
    }
    if (response->status != 200) {
      return util::Failf("EC2 IMDS: GET {}: status code {}", url, response->status);
    }
    return std::move(response->body);
  }
  return util::Failf("EC2 IMDS: GET {}: the session token was refused twice", url);
}

util::Result<std::string> ImdsClient::GetMetadata(const util::Context& ctx, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return Get(ctx, fmt::format("latest/meta-data/{}", path));
}

util::Result<InstanceIdentityDocument> ImdsClient::GetInstanceIdentityDocument(
    const util::Context& ctx) {
  auto body = Get(ctx, "latest/dynamic/instance-identity/document");
  if (!body) return util::Fail(body.error());
  return ParseInstanceIdentityDocument(*body);
}

bool ImdsClient::IsAvailable(const util::Context& ctx) {
  auto id = GetMetadata(ctx, "instance-id");
  if (!id) VLOG(4, "EC2 IMDS is not available: {}", id.error());
  return id.has_value();
}

util::Result<std::string> ImdsClient::GetIamRoleName(const util::Context& ctx) {
  auto list = GetMetadata(ctx, "iam/security-credentials/");
  if (!list) return util::Fail(list.error());
  std::string_view first(*list);
  // Without a line break, find gives npos and substr keeps the whole text. "node-role\r\n" is cut
  // to "node-role\r" here, and the loop below drops the "\r".
  first = first.substr(0, first.find('\n'));
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.back()))) {
    first.remove_suffix(1);
  }
  if (first.empty()) return util::Failf("EC2 IMDS: the instance has no IAM instance profile role");
  return std::string(first);
}

util::Result<std::string> ImdsClient::GetIamCredentialsDocument(const util::Context& ctx,
                                                                std::string_view role) {
  // The role name comes from the service itself, but it still becomes part of a URL path, where
  // "." and ".." would name another resource.
  if (role == "." || role == "..") {
    return util::Failf("EC2 IMDS: the instance profile role name {:?} is not a valid role name",
                       std::string(role));
  }
  // Characters such as "/", "?", "#" and "%" are refused, so the name stays a single path segment
  // and cannot start a query. The unsigned type keeps isalnum defined for bytes above 127.
  for (unsigned char c : role) {
    if (!std::isalnum(c) && std::string_view("+=,.@_-").find(c) == std::string_view::npos) {
      return util::Failf("EC2 IMDS: the instance profile role name {:?} is not a valid role name",
                         std::string(role));
    }
  }
  return GetMetadata(ctx, fmt::format("iam/security-credentials/{}", role));
}

}  // namespace vellomir::aws
