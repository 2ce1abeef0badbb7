// STS answers (XML) of AssumeRole and AssumeRoleWithWebIdentity, their error documents, and
// the ISO 8601 times that STS, the container endpoint and the instance metadata service write.
//
// Input: the answer's body, optionally followed by a part "STATUS" (default 200).
#include <cctype>

#include "pkg/cloud/aws/api_error.h"
#include "pkg/cloud/aws/sts_client.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

// The text of the first <name>...</name> in `body`, as a secret the answer carries.
std::string_view Element(std::string_view body, std::string_view name) {
  std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  size_t start = body.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  size_t end = body.find(close, start);
  return end == std::string_view::npos ? std::string_view() : body.substr(start, end - start);
}

// The error text of reading `body`, empty when it reads as credentials.
std::string ErrorText(std::string_view action, int status, std::string_view body) {
  auto creds = aws::ParseStsResponse(action, Response(status, body));
  return creds ? std::string() : creds.error().message();
}

void CheckAnswer(std::string_view action, int status, std::string_view body) {
  auto creds = aws::ParseStsResponse(action, Response(status, body));
  if (creds) {
    FUZZ_CHECK(status == 200, "credentials from status {}", status);
    FUZZ_CHECK(!creds->access_key_id.empty() && !creds->secret_access_key.empty() &&
                   !creds->session_token.empty(),
               "incomplete credentials accepted");
    FUZZ_CHECK(creds->expiration.has_value(), "temporary credentials without expiration");
    return;
  }
  // Messages name what is wrong but never quote a secret of the answer.
  for (std::string_view name : {"SecretAccessKey", "SessionToken"}) {
    std::string_view secret = Element(body, name);
    FUZZ_CHECK(!LeaksSecret(body, secret,
                            [&](std::string_view b) { return ErrorText(action, status, b); }),
               "the error message shows the {}: {}", name, creds.error().message());
  }
  if (status != 200) {
    // Refusals carry the service's answer for classification.
    FUZZ_CHECK(util::As<aws::ApiError>(creds.error()) != nullptr,
               "status {} without an ApiError detail", status);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void CheckTime(std::string_view text) {
  auto t = aws::ParseIso8601(text);
  if (!t) return;
  // Only the documented form is read: "YYYY-MM-DDThh:mm:ss", then an optional fraction and
  // a zone. Anything else (signs, blanks inside the fields) would be read as another time.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  FUZZ_CHECK(text.size() >= kShape.size(), "{:?} accepted", std::string(text));
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool fits = kShape[i] == 'd' ? IsDigit(text[i]) : text[i] == kShape[i];
    FUZZ_CHECK(fits, "{:?} accepted as a time", std::string(text));
  }
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  fuzz::LogLines::Install().Clear();
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  const int status = fuzz::LeadingNumber(parts[1], 200);
  fuzz::CheckAnswer("AssumeRole", status, parts[0]);
  fuzz::CheckAnswer("AssumeRoleWithWebIdentity", status, parts[0]);
  fuzz::CheckTime(parts[0].substr(0, 64));
  fuzz::CheckTime(fuzz::Element(parts[0], "Expiration"));
  return 0;
}
