/*
 * Turns an answer outside 2xx into an error that has both a text and a typed StatusError as its
 * detail. The body is first tried as a Status object; if it is not a usable one, the HTTP status
 * picks a reason and a generic text, to which the request is added in brackets. IsForbidden and
 * IsNotFound later read that detail back, going by the reason first and by the code only when the
 * reason is not in the table.
 */
#include "pkg/kube/status_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

#include "pkg/kube/json_fields.h"
#include "pkg/util/quote.h"
#include "pkg/util/strings.h"

namespace vellomir::kube {
namespace {

// The reasons the API defines; a 403 or 404 with any other reason still counts by its code.
constexpr std::array<std::string_view, 17> kKnownReasons = {"Unauthorized",
                                                            "Forbidden",
                                                            "NotFound",
                                                            "AlreadyExists",
                                                            "Conflict",
                                                            "Gone",
                                                            "Invalid",
                                                            "ServerTimeout",
                                                            "Timeout",
                                                            "TooManyRequests",
                                                            "BadRequest",
                                                            "MethodNotAllowed",
                                                            "NotAcceptable",
                                                            "RequestEntityTooLarge",
                                                            "UnsupportedMediaType",
                                                            "InternalError",
                                                            "ServiceUnavailable"};

// An empty reason is not in the table either, so it counts as unknown.
bool Known(std::string_view reason) {
  return std::ranges::find(kKnownReasons, reason) != kKnownReasons.end();
}

bool HasReasonOrCode(const util::Error& err, std::string_view reason, int code) {
  const StatusError* s = util::As<StatusError>(err);
  if (s == nullptr) return false;
  // A known reason outweighs the code: "Conflict" with code 403 is not forbidden, while "Policy"
  // or an empty reason with 403 is.
  return s->reason == reason || (!Known(s->reason) && s->code == code);
}

// A body the server did not mean as an error object is quoted only when it is text, and
// only its start: a proxy's page can be large.
constexpr size_t kMaxUnstructuredText = 2048;

bool IsTextResponse(const http::HttpResponse& response) {
  const std::string* type = response.Header("Content-Type");
  // Without a content type the body is taken as text, so whatever the server said still reaches
  // the message.
  if (type == nullptr || type->empty()) return true;
  // Parameters are cut off: "Text/HTML; charset=utf-8" becomes "Text/HTML", then lower case below.
  // Without a semicolon find gives npos and substr keeps the whole value.
  std::string media(util::TrimSpace(std::string_view(*type).substr(0, type->find(';'))));
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7f can have.
  std::ranges::transform(media, media.begin(), [](unsigned char c) { return std::tolower(c); });
  return media.starts_with("text/");
}

// The status code's reason and generic text, for an answer without a Status object.
StatusError Unstructured(const http::HttpResponse& response, std::string_view verb,
                         std::string_view resource, std::string_view name) {
  // This word stays when the body is not text, for example truncated JSON, which is then not
  // quoted.
  std::string server_message = "unknown";
  if (IsTextResponse(response)) {
    // The body is cut before it is trimmed, so the cost stays bounded however large the page is.
    server_message = std::string(
        util::TrimSpace(std::string_view(response.body).substr(0, kMaxUnstructuredText)));
  }
  StatusError s{.code = response.status, .reason = "", .message = ""};
  switch (response.status) {
    case 400:
      s.reason = "BadRequest";
      s.message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      s.reason = "Unauthorized";
      s.message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      s.reason = "Forbidden";
      s.message = server_message;  // names who was refused what
      break;
    case 404:
      s.reason = "NotFound";
      s.message = "the server could not find the requested resource";
      break;
    case 405:
      s.reason = "MethodNotAllowed";
      s.message = "the server does not allow this method on the requested resource";
      break;
    case 409:
      // A POST creates an object, so a conflict there means that the name is taken; with other
      // verbs it means a clash with the object's current state. The comparison needs the verb in
      // upper case and uses it before the lower-case copy is made.
      s.reason = verb == "POST" ? "AlreadyExists" : "Conflict";
      s.message = "the server reported a conflict";
      break;
    case 422:
      s.reason = "Invalid";
      s.message = "the server rejected our request due to an error in our request";
      break;
    case 429:
      s.reason = "TooManyRequests";
      s.message = "the server has received too many requests and has asked us to try again later";
      break;
    case 503:
      s.reason = "ServiceUnavailable";
      s.message = "the server is currently unable to handle the request";
      break;
    case 504:
      s.reason = "Timeout";
      s.message =
          "the server was unable to return a response in the time allotted, but may still be "
          "processing the request";
      break;
    default:
      // Reached by 500 and 502, for instance; 503 and 504 have their own cases above. The server's
      // text is quoted, which also escapes bytes that are not UTF-8.
      if (response.status >= 500) {
        s.reason = "InternalError";
        s.message =
            fmt::format("an error on the server ({}) has prevented the request from succeeding",
                        util::Quote(server_message));
      } else {
        // The reason stays empty for a code such as 418, which leaves the predicates to go by the
        // code alone.
        s.message = fmt::format(
            "the server responded with the status code {} but did not return more information",
            response.status);
      }
  }
  std::string lower_verb(verb);
  std::ranges::transform(lower_verb, lower_verb.begin(),
                         [](unsigned char c) { return std::tolower(c); });
  // The request is added to the text: "GET", "nodes" and "node-1" give "(get nodes node-1)", an
  // empty name gives "(get nodes)", and without a resource nothing is added.
  if (!resource.empty()) {
    s.message = name.empty() ? fmt::format("{} ({} {})", s.message, lower_verb, resource)
                             : fmt::format("{} ({} {} {})", s.message, lower_verb, resource, name);
  }
  return s;
}

// The Status object in `body`, when the server explains itself with one: kind "Status" and
// status "Failure". Members of the wrong type make it an unstructured answer, like a body
// that is no JSON.
std::optional<StatusError> ParseStatus(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  JsonField root(*doc);
  auto kind = root.String("kind");
  auto status = root.String("status");
  // Both members are needed: a Status can also report "Success", and that explains no failure.
  if (!kind || *kind != "Status" || !status || *status != "Failure") return std::nullopt;
  auto reason = root.String("reason");
  auto message = root.String("message");
  auto code =
      root.Int("code", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  // One unusable member rejects the whole object, so a StatusError never mixes the server's fields
  // with generic ones. A code of 5000000000 fails this way, being above the 32-bit maximum of
  // 2147483647.
  if (!reason || !message || !code) return std::nullopt;
  // An absent code becomes 0, which ErrorFromResponse takes as the sign to fill in the HTTP
  // status. The range asked for above keeps the cast from losing anything.
  return StatusError{.code = static_cast<int>(code->value_or(0)),
                     .reason = std::move(*reason),
                     .message = std::move(*message)};
}

}  // namespace

bool IsForbidden(const util::Error& err) { return HasReasonOrCode(err, "Forbidden", 403); }
bool IsNotFound(const util::Error& err) { return HasReasonOrCode(err, "NotFound", 404); }

util::Error ErrorFromResponse(const http::HttpResponse& response, std::string_view verb,
                              std::string_view resource, std::string_view name) {
  std::optional<StatusError> s = ParseStatus(response.body);
  if (s) {
    // Otherwise the code in the Status stands, even where it differs from the HTTP status.
    if (s->code == 0) s->code = response.status;
  } else {
    s = Unstructured(response, verb, resource, name);
  }
  // The text is copied first because the next line moves *s, message included, into the detail,
  // and both the error and its detail need it.
  std::string text = s->message;
  return util::Error::WithDetail(std::move(text), std::move(*s));
}

}  // namespace vellomir::kube
