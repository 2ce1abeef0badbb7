// SigV4 checking: the fake re-signs what it received and compares, as the services do.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <ctime>
#include <string>
#include <string_view>

#include "pkg/cloud/aws/sigv4_signer.h"
#include "test/fakes/fake_aws_server_impl.h"

namespace vellomir::fakes {
namespace {

// Turns a signed request into either the ID of the key that signed it or the Failure to answer.
// Verify parses the Authorization and X-Amz-Date headers, finds the secret for the key ID, checks
// time and scope, then signs a copy of the request and compares signatures. The first check that
// fails decides the error, so the order of the checks matters when a request has several faults.
// The key tables, region and port come from Impl, and Verify takes no lock itself.
constexpr auto kMaxSkew = std::chrono::minutes(5);

// Owns its strings, because the header value that ParseAuthorization reads is a temporary in
// Verify and is gone once parsing returns.
struct AuthHeader {
  std::string access_key_id, date, region, service;
  std::vector<std::string> signed_headers;
  std::string signature;
};

// Keeps empty parts, so n separators give n + 1 parts and an empty input gives one empty part. The
// parts point into `s` and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    // With no separator left, `end` is npos and the count is huge; substr cuts it down to the rest
    // of the string.
    parts.push_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "AWS4-HMAC-SHA256 Credential=AKID/DATE/REGION/SERVICE/aws4_request, SignedHeaders=a;b,
// Signature=hex"; nullopt when any part is missing or malformed.
std::optional<AuthHeader> ParseAuthorization(std::string_view value) {
  constexpr std::string_view kPrefix = "AWS4-HMAC-SHA256 ";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  AuthHeader h;
  // The three parts may come in whatever order, so flags record which were seen. Names other than
  // these three are ignored.
  bool have_credential = false, have_signed = false, have_signature = false;
  for (std::string_view part : Split(value.substr(kPrefix.size()), ',')) {
    part = Trim(part);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = part.substr(0, eq), val = part.substr(eq + 1);
    if (name == "Credential") {
      auto scope = Split(val, '/');
      // Exactly five parts are needed, as in AKID/20240102/us-east-1/sts/aws4_request; a key ID
      // with a slash in it would give six and be refused.
      if (scope.size() != 5 || scope[4] != "aws4_request") return std::nullopt;
      h.access_key_id = scope[0];
      h.date = scope[1];
      h.region = scope[2];
      h.service = scope[3];
      have_credential = true;
    } else if (name == "SignedHeaders") {
      for (auto n : Split(val, ';')) h.signed_headers.emplace_back(n);
      have_signed = true;
    } else if (name == "Signature") {
      h.signature = val;
      have_signature = true;
    }
  }
  if (!have_credential || !have_signed || !have_signature) return std::nullopt;
  return h;
}

// "20240102T030405Z" -> time point.
std::optional<Clock::time_point> ParseAmzDate(std::string_view s) {
  std::tm tm{};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  // strptime also takes fields with fewer digits, so the length is checked too: 8 for the date, 6
  // for the time, plus "T" and "Z" make 16.
  if (end == nullptr || *end != '\0' || text.size() != 16) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return Clock::from_time_t(timegm(&tm));
}

std::string FormatAmzDate(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Takes everything after the last "Signature=" (10 characters), so it relies on the signature
// ending the header.
std::string SignatureOf(std::string_view authorization) {
  size_t at = authorization.rfind("Signature=");
  return at == std::string_view::npos ? "" : std::string(authorization.substr(at + 10));
}

}  // namespace

// `shape` picks the error's wording: an unknown key is UnrecognizedClientException for EFS and
// InvalidClientTokenId otherwise. `service` is the name the credential scope must carry.
std::expected<std::string, Failure> FakeAwsServer::Impl::Verify(const httplib::Request& req,
                                                                Shape shape,
                                                                std::string_view service) {
  const bool efs = shape == Shape::kEfs;
  auto fail = [](int status, std::string code, std::string message) {
    return std::unexpected(Failure{status, std::move(code), std::move(message)});
  };
  const std::string signature_mismatch =
      "The request signature we calculated does not match the signature you provided. Check "
      "your AWS Secret Access Key and signing method. Consult the service documentation for "
      "details.";

  if (!req.has_header("Authorization")) {
    return efs ? fail(403, "MissingAuthenticationTokenException", "Missing Authentication Token")
               : fail(403, "MissingAuthenticationToken", "Request is missing Authentication Token");
  }
  auto auth = ParseAuthorization(req.get_header_value("Authorization"));
  auto date = ParseAmzDate(req.get_header_value("X-Amz-Date"));
  if (!auth || !date) {
    std::string msg = !auth ? "Authorization header requires 'Credential', 'Signature' and "
                              "'SignedHeaders' parameters in the AWS4-HMAC-SHA256 form."
                            : "Authorization header requires existence of either a "
                              "'X-Amz-Date' or a 'Date' header.";
    return efs ? fail(403, "IncompleteSignatureException", msg)
               : fail(400, "IncompleteSignature", msg);
  }

  aws::Credentials creds;
  creds.access_key_id = auth->access_key_id;
  const std::string unknown_key = "The security token included in the request is invalid.";
  auto unrecognised = [&] {
    return efs ? fail(403, "UnrecognizedClientException", unknown_key)
               : fail(403, "InvalidClientTokenId", unknown_key);
  };
  const std::string token = req.get_header_value("X-Amz-Security-Token");
  if (auto it = access_keys_.find(auth->access_key_id); it != access_keys_.end()) {
    // A long-term key has no session token, so a request that sends one with it is refused.
    if (!token.empty()) return unrecognised();
    creds.secret_access_key = it->second;
  } else if (auto t = issued_.find(auth->access_key_id); t != issued_.end()) {
    // Compared in constant time: the token is a secret.
    const std::string& want = t->second.session_token;
    // The sizes must be compared first, since CRYPTO_memcmp reads want.size() bytes from both
    // buffers.
    if (token.size() != want.size() || CRYPTO_memcmp(token.data(), want.data(), want.size()) != 0) {
      return unrecognised();
    }
    // A credential counts as expired from the very instant of its expiration. This comes after the
    // token check, so a wrong token is reported as unrecognised even on an expired key.
    if (t->second.expiration <= Now()) {
      return efs ? fail(403, "ExpiredTokenException",
                        "The security token included in the request is expired")
                 : fail(403, "ExpiredToken",
                        "The security token included in the request is expired");
    }
    creds.secret_access_key = t->second.secret_access_key;
    creds.session_token = want;
  } else {
    return unrecognised();
  }

  // Read once, so both bounds and the message agree. The bounds are inclusive: at 12:00:00, dates
  // from 11:55:00 to 12:05:00 pass.
  Clock::time_point now = Now();
  if (*date < now - kMaxSkew || *date > now + kMaxSkew) {
    std::string msg =
        *date < now - kMaxSkew
            ? fmt::format("Signature expired: {} is now earlier than {} ({} - 5 min.)",
                          FormatAmzDate(*date), FormatAmzDate(now - kMaxSkew), FormatAmzDate(now))
            : fmt::format("Signature not yet current: {} is still later than {} ({} + 5 min.)",
                          FormatAmzDate(*date), FormatAmzDate(now + kMaxSkew), FormatAmzDate(now));
    return efs ? fail(403, "InvalidSignatureException", msg)
               : fail(403, "SignatureDoesNotMatch", msg);
  }
  // The scope's day must be that of X-Amz-Date: 20240102T030405Z needs 20240102.
  if (auth->date != FormatAmzDate(*date).substr(0, 8) || auth->region != region_ ||
      auth->service != service) {
    return fail(403, "SignatureDoesNotMatch",
                fmt::format("Credential should be scoped to a valid region, service and date; "
                            "expected {}/{}/{}",
                            FormatAmzDate(*date).substr(0, 8), region_, service));
  }

  // Rebuild the request from the raw target and the headers it claims to have signed, then
  // sign it again the way a client must have.
  http::HttpRequest rebuilt{.method = req.method,
                            .url = fmt::format("http://127.0.0.1:{}{}", port_, req.target),
                            .headers = {},
                            .body = req.body};
  // Copies just the signed headers, since the signature covers no others. A header sent several
  // times is copied once per value.
  for (const std::string& name : auth->signed_headers) {
    auto [first, last] = req.headers.equal_range(name);
    for (auto it = first; it != last; ++it) rebuilt.headers.emplace_back(name, it->second);
  }
  // Signs with the client's own time, not the current one; a different time would give a different
  // signature.
  auto resigned = aws::SignRequest(
      rebuilt, creds,
      aws::SigningParams{.region = auth->region, .service = auth->service, .time = *date});
  if (!resigned) return fail(500, "InternalFailure", resigned.error().message());
  const std::string* expected = rebuilt.Header("Authorization");
  std::string want = expected ? SignatureOf(*expected) : "";
  // An empty result is a mismatch, so two empty signatures never count as equal.
  if (want.empty() || want.size() != auth->signature.size() ||
      CRYPTO_memcmp(want.data(), auth->signature.data(), want.size()) != 0) {
    return fail(403, "SignatureDoesNotMatch", signature_mismatch);
  }
  return auth->access_key_id;
}

}  // namespace vellomir::fakes
