// Container credentials (ECS task roles, EKS pod identity): the endpoint URL taken from the
// environment and the endpoint's answers, credentials documents and error documents.
//
// Input parts: answer body, "STATUS" (default 200), AWS_CONTAINER_CREDENTIALS_FULL_URI
// (empty: the RELATIVE_URI form is used), AWS_CONTAINER_AUTHORIZATION_TOKEN.
#include <nlohmann/json.hpp>

#include "pkg/cloud/aws/credential_providers.h"
#include "pkg/http/http1_url.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

// The host the transport would connect to for `url` (lower case, IPv6 without brackets), or
// nullopt when the transport refuses the URL.
std::optional<std::string> TransportHost(const std::string& url) {
  auto parsed = http::ParseHttpUrl(url);
  if (!parsed) return std::nullopt;
  std::string host = parsed->origin.host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// Plain http goes only to the loopback, the ECS agent and the EKS pod identity agent.
bool AllowedPlainHttpHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "fd00:ec2::23") {
    return true;
  }
  // Any address of 127.0.0.0/8, in dotted form.
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

void CheckEndpoint(std::string_view full_uri, const aws::ContainerEndpoint& endpoint) {
  if (full_uri.empty()) return;
  FUZZ_CHECK(endpoint.url == full_uri, "the URL became {:?}", endpoint.url);
  std::string scheme;
  for (char c : full_uri.substr(0, full_uri.find(':'))) {
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "http") return;
  // The check must agree with the transport that connects: whatever host the transport reads
  // out of an accepted plain-http URL is one of the allowed ones.
  if (auto host = TransportHost(endpoint.url)) {
    FUZZ_CHECK(AllowedPlainHttpHost(*host), "plain http to {:?} accepted (URL {:?})", *host,
               endpoint.url);
  }
}

// Runs the endpoint set-up and the source over `input` and checks them; returns every error
// message and log line they produced.
std::string Run(std::string_view input) {
  auto& log_lines = LogLines::Install();
  log_lines.Clear();
  auto parts = SplitParts(input, 4);
  const std::string_view body = parts[0], full_uri = parts[2], token = parts[3];
  int status = LeadingNumber(parts[1], 200);
  // Transient answers are retried after real pauses; one kind of refusal stands for them all.
  if (status >= 500 || status == 429) status = 400;

  std::map<std::string, std::string> env{{"AWS_CONTAINER_AUTHORIZATION_TOKEN", std::string(token)}};
  if (full_uri.empty()) {
    env["AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"] = "/v2/credentials/fuzz";
  } else {
    env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = std::string(full_uri);
  }
  auto endpoint = aws::ContainerEndpointFrom([&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
  std::string shown;
  auto parsed = aws::ParseCredentialsDocument(body, "fuzz");
  if (!parsed) shown += parsed.error().message() + "\n";
  if (endpoint) {
    CheckEndpoint(full_uri, *endpoint);
    auto http = std::make_shared<ScriptedHttp>(
        [&](const http::HttpRequest&) -> util::Result<http::HttpResponse> {
          return Response(status, body);
        });
    aws::ContainerProvider provider(http, *endpoint);
    auto creds = provider.Retrieve(util::Context::Background());
    if (creds) {
      FUZZ_CHECK(status == 200, "credentials from status {}", status);
      FUZZ_CHECK(!creds->access_key_id.empty() && !creds->secret_access_key.empty(),
                 "incomplete credentials accepted");
    } else {
      shown += creds.error().message() + "\n";
    }
    for (const auto& req : http->requests()) {
      FUZZ_CHECK(req.url == endpoint->url, "request to {:?}", req.url);
      for (const auto& [name, value] : req.headers) {
        FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos,
                   "header {} carries a line break", name);
      }
    }
  }
  for (const auto& line : log_lines.lines()) shown += line;
  return shown;
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  const std::string_view input = fuzz::AsText(data, size);
  (void)fuzz::Run(input);
  // Secrets of the answer reach neither an error message nor the log (at verbosity 5).
  fuzz::CheckSecretsHidden(input, fuzz::CredentialsDocumentSecrets(fuzz::SplitParts(input, 4)[0]),
                           fuzz::Run);
  return 0;
}
