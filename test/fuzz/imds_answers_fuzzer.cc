// Instance metadata service answers: the instance identity document (read by the metadata
// source), the IAM role listing and the role's credentials document (read by the instance
// role credentials source), and the session token's lifetime header.
//
// Input parts: identity document, role listing, credentials document, token TTL header.
#include <nlohmann/json.hpp>

#include "pkg/cloud/aws/credential_providers.h"
#include "pkg/cloud/aws/imds_client.h"
#include "pkg/cloud/ec2_metadata.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

constexpr std::string_view kEndpoint = "http://169.254.169.254";

// Runs the sources over `input` and checks their answers; returns every error message and log
// line they produced.
std::string Run(std::string_view input) {
  auto& log_lines = LogLines::Install();
  log_lines.Clear();
  auto parts = SplitParts(input, 4);
  const std::string_view identity = parts[0], roles = parts[1], document = parts[2];
  std::map<std::string, std::string> token_headers;
  if (!parts[3].empty()) token_headers["x-aws-ec2-metadata-token-ttl-seconds"] = parts[3];

  const std::string credentials_prefix =
      fmt::format("{}/latest/meta-data/iam/security-credentials/", kEndpoint);
  auto http = std::make_shared<ScriptedHttp>(
      [&](const http::HttpRequest& req) -> util::Result<http::HttpResponse> {
        if (req.method == "PUT") return Response(200, "session-token", token_headers);
        if (req.url.ends_with("/instance-identity/document")) return Response(200, identity);
        if (req.url == credentials_prefix) return Response(200, roles);
        if (req.url.starts_with(credentials_prefix)) return Response(200, document);
        return Response(404, "not found");
      });
  aws::ImdsOptions options;
  options.endpoint = std::string(kEndpoint);
  options.max_attempts = 1;
  auto imds = std::make_shared<aws::ImdsClient>(http, options);

  // The decoders alone, then through the client and the two sources that read them.
  if (auto doc = aws::ParseInstanceIdentityDocument(identity)) {
    (void)fmt::format("{} {} {}", doc->instance_id, doc->region, doc->availability_zone);
  }
  auto parsed = aws::ParseCredentialsDocument(document, "fuzz");
  if (parsed) {
    FUZZ_CHECK(!parsed->access_key_id.empty() && !parsed->secret_access_key.empty(),
               "incomplete credentials accepted");
  }

  cloud::ec2MetadataProvider provider(cloud::newEC2Metadata(imds));
  if (auto md = provider.getMetadata(util::Context::Background())) {
    FUZZ_CHECK(!(*md)->GetInstanceID().empty() && !(*md)->GetRegion().empty() &&
                   !(*md)->GetAvailabilityZone().empty(),
               "metadata with an empty member accepted");
  }

  aws::ImdsCredentialsProvider role_credentials(imds);
  auto creds = role_credentials.Retrieve(util::Context::Background());
  if (creds) {
    FUZZ_CHECK(!creds->access_key_id.empty() && !creds->secret_access_key.empty(),
               "incomplete credentials accepted");
  }

  // The role name comes from the service but becomes part of a URL path: no request may
  // leave the credentials folder or add a query.
  for (const auto& req : http->requests()) {
    FUZZ_CHECK(req.url.starts_with(fmt::format("{}/latest/", kEndpoint)), "request to {:?}",
               req.url);
    if (req.url.starts_with(credentials_prefix)) {
      std::string_view role = std::string_view(req.url).substr(credentials_prefix.size());
      FUZZ_CHECK(
          role.find_first_of("/?#%\\") == std::string_view::npos && role != "." && role != "..",
          "the role name {:?} changes the request's path", std::string(role));
    }
  }

  std::string shown;
  if (!creds) shown += creds.error().message() + "\n";
  if (!parsed) shown += parsed.error().message() + "\n";
  for (const auto& line : log_lines.lines()) shown += line;
  return shown;
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  const std::string_view input = fuzz::AsText(data, size);
  (void)fuzz::Run(input);
  // Secrets of the credentials document reach neither an error message nor the log (at
  // verbosity 5).
  fuzz::CheckSecretsHidden(input, fuzz::CredentialsDocumentSecrets(fuzz::SplitParts(input, 4)[2]),
                           fuzz::Run);
  return 0;
}
