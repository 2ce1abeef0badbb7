/*
 * Builds form-encoded STS requests, sends them with retries and turns the XML answer into
 * Credentials. Both operations just put a body together; Call signs the request when it is given a
 * signer, repeats transient failures and passes the last HTTP answer to ParseStsResponse. That
 * function reads a 200 answer and hands other statuses to ErrorAnswer, which attaches an ApiError
 * that callers can look up. The client's fields do not change after construction and the random
 * generator belongs to one thread, so concurrent calls share just the HTTP client and the clock.
 */
#include "pkg/cloud/aws/sts_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <pugixml.hpp>
#include <random>
#include <string_view>
#include <utility>

#include "pkg/cloud/aws/api_error.h"
#include "pkg/cloud/aws/endpoints.h"
#include "pkg/cloud/aws/sigv4_signer.h"
#include "pkg/log/log.h"

namespace vellomir::aws {
namespace {

constexpr int kMaxAttempts = 3;
// Call pauses after attempts 1 and 2, whose caps are 1 s and 2 s. This limit first applies after
// attempt 6 (32 s cut to 20 s), so it takes effect in Call once kMaxAttempts is at least 7.
constexpr auto kMaxBackoff = std::chrono::seconds(20);
constexpr auto kAttemptTimeout = std::chrono::seconds(30);

// RFC 3986 percent-encoding of everything but the unreserved characters, as the Query
// protocol and SigV4 expect.
std::string FormEncode(std::string_view s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for a negative char other than EOF, and
  // bytes from 0x80 up must print as two hex digits. For example "a:b c" becomes "a%3Ab%20c", with
  // the space as %20 and not '+'.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Field(std::string_view name, std::string_view value) {
  return fmt::format("&{}={}", name, FormEncode(value));
}

// Without an answer, a retry is refused just for a cancelled transport; an error that carries no
// TransportError detail counts as transient.
bool IsRetryable(const util::Result<http::HttpResponse>& r) {
  if (!r) {
    const auto* t = util::As<http::TransportError>(r.error());
    return t == nullptr || t->kind != http::TransportError::Kind::kCanceled;
  }
  if (r->status >= 500 || r->status == 429) return true;
  if (r->status != 400) return false;
  // Throttling and the identity provider's hiccups come back as 400 with these codes.
  for (const char* code :
       {"<Code>Throttling</Code>", "<Code>ThrottlingException</Code>",
        "<Code>RequestLimitExceeded</Code>", "<Code>IDPCommunicationError</Code>"}) {
    // A plain search of the body, without parsing it. The closing tag is part of the pattern, so
    // the Throttling entry does not match ThrottlingException, and both are listed.
    if (r->body.find(code) != std::string::npos) return true;
  }
  return false;
}

std::string RequestId(const http::HttpResponse& response) {
  for (const char* name : {"x-amzn-RequestId", "x-amz-request-id"}) {
    if (const std::string* id = response.Header(name)) return *id;
  }
  return "";
}

// Both branches carry an ApiError, so the HTTP status reaches the caller even when a proxy
// answered. A request ID from the headers wins over the one in the document.
util::Error ErrorAnswer(std::string_view action, const http::HttpResponse& response) {
  std::string prefix = fmt::format("operation error STS: {}", action);
  ApiError api{response.status, "", "", RequestId(response)};
  pugi::xml_document doc;
  pugi::xml_node error;
  if (doc.load_buffer(response.body.data(), response.body.size())) {
    error = doc.child("ErrorResponse").child("Error");
  }
  if (!error || error.child("Code").text().empty()) {
    // A proxy's HTML page, a truncated body, ...: say what arrived, not what it said.
    const std::string* type = response.Header("content-type");
    return util::Error::WithDetail(
        fmt::format("{}, https response error StatusCode: {}, RequestID: {}, the answer is not "
                    "an STS error document ({} bytes of {})",
                    prefix, api.http_status, api.request_id, response.body.size(),
                    type ? *type : "unknown type"),
        api);
  }
  api.code = error.child("Code").text().get();
  api.message = error.child("Message").text().get();
  if (api.request_id.empty())
    api.request_id = doc.child("ErrorResponse").child("RequestId").text().get();
  util::Error inner = MakeApiError(api);
  // The inner error goes in twice: as the cause, which keeps its ApiError detail within reach, and
  // as text at the end of the message.
  return util::Wrapf(inner, "{}, {}", prefix, inner);
}

}  // namespace

// Trailing slashes are removed because Call appends one itself; an endpoint ending in "//" is thus
// requested with a single "/".
StsClient::StsClient(std::shared_ptr<http::HttpClient> http, std::string endpoint,
                     std::string region, Clock now)
    : http_(std::move(http)),
      endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      now_(std::move(now)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

util::Result<Credentials> StsClient::AssumeRole(const util::Context& ctx, const Credentials& base,
                                                std::string_view role_arn,
                                                std::string_view session_name) const {
  std::string body = "Action=AssumeRole" + Field("RoleArn", role_arn) +
                     Field("RoleSessionName", session_name) + Field("Version", "2011-06-15");
  return Call(ctx, "AssumeRole", std::move(body), &base);
}

// A null signer makes Call send the request unsigned. Encoding the token matters: a bare '+' in a
// form body would be read as a space.
util::Result<Credentials> StsClient::AssumeRoleWithWebIdentity(const util::Context& ctx,
                                                               std::string_view role_arn,
                                                               std::string_view session_name,
                                                               std::string_view token) const {
  std::string body = "Action=AssumeRoleWithWebIdentity" + Field("RoleArn", role_arn) +
                     Field("RoleSessionName", session_name) + Field("Version", "2011-06-15") +
                     Field("WebIdentityToken", token);
  return Call(ctx, "AssumeRoleWithWebIdentity", std::move(body), nullptr);
}

util::Result<Credentials> StsClient::Call(const util::Context& ctx, std::string_view action,
                                          std::string body, const Credentials* signer) const {
  // A generator must not be used by several threads at once, and Call may run concurrently, so
  // each thread seeds its own.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  util::Result<http::HttpResponse> response = util::Fail(util::Error("no attempt made"));
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Built anew for each attempt, so a retry is signed with the current time and without headers
    // of the attempt before.
    http::HttpRequest req;
    req.method = "POST";
    req.url = endpoint_ + "/";
    req.body = body;
    req.timeout = kAttemptTimeout;
    // Set before signing, because Content-Type is among the headers that are signed.
    req.SetHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    if (signer != nullptr) {
      auto signed_request = SignRequest(req, *signer, {region_, "sts", now_()});
      if (!signed_request) {
        return util::Fail(util::Wrapf(signed_request.error(), "operation error STS: {}, {}", action,
                                      signed_request.error()));
      }
    }
    // The body holds the web identity token and the headers the signature: only the
    // operation and the endpoint are logged.
    VLOG(5, "STS {} attempt {} at {}", action, attempt, endpoint_);
    response = http_->Send(ctx, req);
    if (attempt == kMaxAttempts || !IsRetryable(response)) break;
    auto cap = StsBackoffCap(attempt);
    // The pause is random between zero and the cap, both included, so clients that failed together
    // tend not to return together. After attempt 1 it is 0 to 1 s.
    auto delay =
        std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, cap.count())(rng));
    // When the sleep reports false, response still holds the last failure, and that is what the
    // caller gets.
    if (!ctx.SleepFor(delay)) break;
  }
  if (!response) {
    return util::Fail(
        util::Wrapf(response.error(), "operation error STS: {}, {}", action, response.error()));
  }
  return ParseStsResponse(action, *response);
}

std::chrono::nanoseconds StsBackoffCap(int attempt) {
  // One second doubled per failed attempt; past 2^30 s the cap has long been reached, and a
  // wider shift would overflow.
  const int doublings = std::clamp(attempt - 1, 0, 30);
  // Attempt 5 gives 2^4 = 16 s and attempt 6 gives 32 s, cut to 20 s; zero and negative numbers
  // count as attempt 1. The comparison is in nanoseconds, where 2^30 s is about 1.07e18 and still
  // fits 64 bits.
  return std::min<std::chrono::nanoseconds>(kMaxBackoff,
                                            std::chrono::seconds(int64_t{1} << doublings));
}

util::Result<std::shared_ptr<StsClient>> NewStsClient(std::shared_ptr<http::HttpClient> http,
                                                      std::string region) {
  // Filled in before the endpoint is resolved, so that the endpoint and the region in the
  // signature agree.
  if (region.empty()) region = "us-east-1";
  auto endpoint = ResolveEndpoint("STS", region);
  if (!endpoint) return util::Fail(endpoint.error());
  return std::make_shared<StsClient>(std::move(http), *endpoint, region);
}

util::Result<Credentials> ParseStsResponse(std::string_view action,
                                           const http::HttpResponse& response) {
  if (response.status != 200) return util::Fail(ErrorAnswer(action, response));

  auto fail = [&](std::string_view why) {
    return util::Failf("operation error STS: {}, cannot read the answer (RequestID: {}): {}",
                       action, RequestId(response), why);
  };
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(response.body.data(), response.body.size());
  if (!parsed) return fail(fmt::format("not XML: {}", parsed.description()));
  // The expected element names follow from the action, AssumeRoleResponse and AssumeRoleResult for
  // AssumeRole, so an answer to another operation is refused.
  std::string root = fmt::format("{}Response", action);
  std::string result = fmt::format("{}Result", action);
  pugi::xml_node creds = doc.child(root.c_str()).child(result.c_str()).child("Credentials");
  if (!creds) return fail(fmt::format("no {}/{}/Credentials element", root, result));

  // Each element must hold text. Messages name the element, never quote it: two of them are
  // secrets.
  std::string problem;
  // Keeps the first problem and still returns a value, so the four reads need one check after
  // them. An element holding just child elements has no text of its own and counts as empty.
  auto text = [&](const char* name) -> std::string {
    pugi::xml_node element = creds.child(name);
    std::string value = element.text().get();  // empty for an absent element
    if (problem.empty() && value.empty()) {
      problem = fmt::format("element Credentials/{} is {}", name, element ? "empty" : "missing");
    }
    return value;
  };
  Credentials out;
  out.access_key_id = text("AccessKeyId");
  out.secret_access_key = text("SecretAccessKey");
  out.session_token = text("SessionToken");
  std::string expiration_text = text("Expiration");
  if (!problem.empty()) return fail(problem);
  auto expiration = ParseIso8601(expiration_text);
  if (!expiration) {
    return fail(fmt::format("element Credentials/Expiration: {}", expiration.error()));
  }
  out.expiration = *expiration;
  out.source = fmt::format("{}Provider", action);
  return out;
}

util::Result<std::chrono::system_clock::time_point> ParseIso8601(std::string_view text) {
  int y, mo, d, h, mi, s, used = 0;
  std::string str(text);
  // Every number has exactly its digits: sscanf alone would also take signs and spaces.
  constexpr std::string_view kLayout = "dddd-dd-ddTdd:dd:dd";
  // The length is checked first, which keeps text[i] and the later substr(19) within bounds.
  // Separators are not compared in this loop but by the literals in the sscanf format.
  bool digits_in_place = text.size() >= kLayout.size();
  for (size_t i = 0; digits_in_place && i < kLayout.size(); ++i) {
    if (kLayout[i] == 'd') digits_in_place = std::isdigit(static_cast<unsigned char>(text[i]));
  }
  if (!digits_in_place ||
      std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
      used != 19) {
    return util::Failf("{:?} is not an ISO 8601 time", str);
  }
  std::string_view rest = text.substr(19);
  std::chrono::nanoseconds fraction{0};
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    // The first digit is worth 10^8 ns, so ".25" gives 200,000,000 + 50,000,000 ns. After nine
    // digits scale is 0, and further digits are read but add nothing.
    int64_t scale = 100'000'000;
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
      fraction += std::chrono::nanoseconds((rest.front() - '0') * scale);
      scale /= 10;
      rest.remove_prefix(1);
    }
  }
  std::chrono::minutes offset{0};
  if (rest == "Z" || rest == "z") {
    // UTC
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             std::isdigit(static_cast<unsigned char>(rest[1])) &&
             std::isdigit(static_cast<unsigned char>(rest[2])) &&
             std::isdigit(static_cast<unsigned char>(rest[4])) &&
             std::isdigit(static_cast<unsigned char>(rest[5]))) {
    int oh = (rest[1] - '0') * 10 + (rest[2] - '0');
    int om = (rest[4] - '0') * 10 + (rest[5] - '0');
    offset = std::chrono::minutes(oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  } else {
    return util::Failf("{:?} is not an ISO 8601 time (zone missing or unreadable)", str);
  }
  std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo),
                                   std::chrono::day(d)};
  // The date check knows month lengths and leap years, so 30 February fails. Second 60 is let
  // through, as in a leap second, and becomes the first second of the next minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) {
    return util::Failf("{:?} is not a valid date and time", str);
  }
  // Held in whole seconds, so that a year like 9999 can be compared with the clock's limits before
  // a conversion to nanoseconds would overflow. The comparison refuses the boundary seconds too,
  // which leaves room for adding a fraction below one second.
  std::chrono::sys_seconds t = std::chrono::sys_days(date) + std::chrono::hours(h) +
                               std::chrono::minutes(mi) + std::chrono::seconds(s) - offset;
  // The system clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  using Clock = std::chrono::system_clock;
  if (t <= std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min()) ||
      t >= std::chrono::floor<std::chrono::seconds>(Clock::time_point::max())) {
    return util::Failf("{:?} is out of the range of times this system can hold", str);
  }
  return std::chrono::time_point_cast<Clock::duration>(t) +
         std::chrono::duration_cast<Clock::duration>(fraction);
}

// The name holds just letters, digits and a hyphen, so FormEncode leaves it as it is. Two calls
// get different names unless they read the same clock value.
std::string DefaultRoleSessionName() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("vellomir-{}", ns.count());
}

}  // namespace vellomir::aws
