/*
 * Sends one signed request to a service, retrying as the Retryer allows, and turns failures into
 * typed errors. Call owns the loop: it takes an attempt token, lets Attempt fetch credentials,
 * sign and send, reports the outcome to the Retryer, then returns, fails or sleeps before the next
 * round. ParseApiError turns an answer outside 2xx into an ApiError, whose status and code later
 * decide whether the work may have been done and whether the failure counts as an error. Every
 * failure of Call leaves through one lambda that adds the operation's name and any doubt about its
 * effect.
 */
#include "pkg/cloud/aws/api_call.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/cloud/aws/sigv4_signer.h"
#include "pkg/log/log.h"
#include "pkg/metrics/instruments.h"

namespace vellomir::aws {
namespace {

// "aws.protocols#ThrottlingException:http://..." -> "ThrottlingException".
std::string SanitizeErrorCode(std::string code) {
  // The colon is cut first, so a '#' in the URL behind it cannot be taken for the end of the
  // prefix. A code with neither comes back unchanged.
  if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (auto hash = code.find('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

// Null when the member is missing or not a string. The pointer refers into `obj` and is good only
// as long as that lives unchanged.
const std::string* StringMember(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The start of an unexpected body, on one line and in plain ASCII, for an error message.
std::string Excerpt(std::string_view body) {
  constexpr size_t kMax = 120;
  std::string out;
  for (char c : body.substr(0, kMax)) {
    auto u = static_cast<unsigned char>(c);
    // Each byte of a multi-byte character becomes a space, so the cut at 120 bytes cannot leave
    // half a character behind.
    out += (u < 0x20 || u >= 0x7f) ? ' ' : c;
  }
  if (body.size() > kMax) out += "...";
  return out;
}

bool Is2xx(int status) { return status >= 200 && status < 300; }

// Whether a sent attempt that failed with `err` may still have been carried out: no answer
// came (only a refused connection proves the request never left), or the service answered
// with a server error, which does not say whether the work was done.
bool MayHaveTakenEffect(const util::Error& err) {
  // A 503 leaves the outcome open, a 400 is a plain refusal. An error of neither type below counts
  // as possibly carried out.
  if (const auto* api = util::As<ApiError>(err)) return api->http_status >= 500;
  const auto* transport = util::As<http::TransportError>(err);
  return transport == nullptr || transport->kind != http::TransportError::Kind::kConnect;
}

// Whether the service answered with one of the codes the caller takes as an answer.
bool IsAnswer(const util::Error& err, const std::vector<std::string>& answer_codes) {
  const auto* api = util::As<ApiError>(err);
  return api != nullptr &&
         std::find(answer_codes.begin(), answer_codes.end(), api->code) != answer_codes.end();
}

}  // namespace

ApiError ParseApiError(const http::HttpResponse& response) {
  ApiError api;
  api.http_status = response.status;
  if (const auto* id = response.Header("x-amzn-RequestId")) api.request_id = *id;
  // The header takes precedence: the body is searched for a code only when this leaves it empty.
  if (const auto* type = response.Header("x-amzn-ErrorType")) {
    api.code = SanitizeErrorCode(*type);
  }

  std::string problem;
  if (response.body.empty()) {
    problem = "an empty body";
  } else {
    // With exceptions off, a body that is not JSON yields a discarded value instead of a throw,
    // and the status still reaches the caller.
    auto body = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) {
      problem = fmt::format("a body that is not valid JSON: {}", Excerpt(response.body));
    } else if (!body.is_object()) {
      problem = fmt::format("a JSON body that is not an object: {}", Excerpt(response.body));
    } else {
      if (api.code.empty()) {
        for (auto name : {"__type", "code", "ErrorCode"}) {
          if (const auto* c = StringMember(body, name); c != nullptr && !c->empty()) {
            api.code = SanitizeErrorCode(*c);
            break;
          }
        }
      }
      for (auto name : {"message", "Message"}) {
        if (const auto* m = StringMember(body, name)) {
          api.message = *m;
          break;
        }
      }
    }
  }
  if (api.code.empty() && api.message.empty() && problem.empty()) {
    problem = "no error code or message";
  }
  if (api.code.empty()) api.code = "UnknownError";
  // A 502 with an empty body and no type header becomes code "UnknownError" with the message "HTTP
  // 502 answer with an empty body". A code without a message in a valid object keeps its message
  // empty.
  if (api.message.empty() && !problem.empty()) {
    api.message = fmt::format("HTTP {} answer with {}", response.status, problem);
  }
  return api;
}

ApiCaller::ApiCaller(std::shared_ptr<http::HttpClient> http,
                     std::shared_ptr<CredentialsProvider> credentials, Service service,
                     SleepFunc sleep)
    : http_(std::move(http)),
      credentials_(std::move(credentials)),
      service_(std::move(service)),
      sleep_(sleep ? std::move(sleep) : ContextSleep) {}

// Takes the request by value because signing changes it in place; Call's own copy stays unsigned
// for the next attempt. `sent` stays false when credentials or signing fail, which proves that
// nothing went out.
util::Result<http::HttpResponse> ApiCaller::Attempt(const util::Context& ctx,
                                                    http::HttpRequest request, bool* sent) const {
  *sent = false;
  auto creds = credentials_->Retrieve(ctx);
  if (!creds) {
    return util::Fail(
        util::Wrapf(creds.error(), "failed to retrieve credentials: {}", creds.error()));
  }
  // Signed with the current time on every attempt, since a signature made before a long series of
  // waits could be too old for the service.
  auto signed_request = SignRequest(request, *creds,
                                    SigningParams{.region = service_.region,
                                                  .service = service_.signing_name,
                                                  .time = std::chrono::system_clock::now()});
  if (!signed_request) return util::Fail(signed_request.error());
  *sent = true;
  // `sent` is already true here, because a Send that fails may still have delivered the request.
  auto response = http_->Send(ctx, request);
  if (!response) return util::Fail(response.error());
  if (!Is2xx(response->status)) return util::Fail(MakeApiError(ParseApiError(*response)));
  return response;
}

util::Result<http::HttpResponse> ApiCaller::Call(
    const util::Context& ctx, std::string_view operation, const http::HttpRequest& request,
    Retryer& retryer, const std::vector<std::string>& answer_codes) const {
  metrics::CloudCalls().With({operation}).Inc();
  // Never cleared within a call: if attempt 1 times out and attempt 2 is answered with 400, the
  // final error still carries UnconfirmedAttempt.
  bool unconfirmed = false;  // an attempt went out and may have taken effect
  auto fail = [&](const util::Error& err) {
    // An expected answer code is still returned as an error, but is left out of the error metric.
    if (!IsAnswer(err, answer_codes)) metrics::CloudErrors().With({operation}).Inc();
    std::string message = fmt::format("operation error {}: {}, {}", service_.id, operation, err);
    if (unconfirmed) {
      return util::Fail(
          util::Error::WrappingWithDetail(std::move(message), err, UnconfirmedAttempt{}));
    }
    return util::Fail(util::Error::Wrapping(std::move(message), err));
  };

  // Holds the release of whatever token paid for the coming attempt: the initial one first, then
  // each retry's. It is called with that attempt's outcome.
  Retryer::ReleaseFunc release_retry = retryer.GetInitialToken();
  for (int attempt = 1;; ++attempt) {
    auto report = retryer.GetAttemptToken(ctx);
    if (!report) return fail(report.error());

    bool sent = false;
    auto result = Attempt(ctx, request, &sent);
    // Points into `result`, so it is valid only within this round; null stands for success.
    const util::Error* err = result ? nullptr : &result.error();
    if (err && sent && MayHaveTakenEffect(*err)) unconfirmed = true;
    (*report)(err);
    release_retry(err);
    if (result) return result;
    if (retryer.IsErrorThrottle(*err)) metrics::CloudThrottles().With({operation}).Inc();

    // Checked before retryability, so a cancelled call is reported as cancelled whatever its last
    // error was.
    if (ctx.Done()) {
      return fail(util::Wrapf(*err, "request canceled, {}, last attempt: {}", ctx.Err(), *err));
    }
    if (!retryer.IsErrorRetryable(*err)) return fail(*err);
    // Attempts count from 1: a maximum of 3 allows three sends and two waits.
    if (attempt >= retryer.MaxAttempts()) {
      return fail(util::Wrapf(*err, "exceeded maximum number of attempts, {}, {}", attempt, *err));
    }
    // Taken only after the checks above, so a call that is about to give up spends no retry token.
    auto token = retryer.GetRetryToken(ctx, *err);
    if (!token) return fail(token.error());
    release_retry = std::move(*token);

    const auto delay = retryer.RetryDelay(attempt, *err);
    VLOG(5, "{} {}: attempt {} failed, retrying in {}: {}", service_.id, operation, attempt,
         std::chrono::duration_cast<std::chrono::milliseconds>(delay), *err);
    if (!sleep_(ctx, delay)) {
      // The retry token is not used; a cancelled call gets no refund.
      return fail(util::Wrapf(*err, "request canceled, {}, last attempt: {}", ctx.Err(), *err));
    }
    // Counted after the wait, so a retry cancelled during it is not included.
    metrics::CloudRetries().With({operation}).Inc();
  }
}

}  // namespace vellomir::aws
