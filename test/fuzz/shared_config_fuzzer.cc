// The shared AWS config and credentials files: the INI reader, the profile look-up over both
// files, and the profile credentials source (static keys, source_profile chains, role_arn),
// with STS answering every AssumeRole.
//
// Input parts: config file, credentials file, profile name (empty: "default").
#include "pkg/cloud/aws/credential_providers.h"
#include "pkg/cloud/aws/shared_config.h"
#include "pkg/cloud/aws/sts_client.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

constexpr char kAssumeRoleAnswer[] =
    "<AssumeRoleResponse><AssumeRoleResult><Credentials>"
    "<AccessKeyId>ASIAFUZZ</AccessKeyId><SecretAccessKey>sts-fuzz-secret</SecretAccessKey>"
    "<SessionToken>sts-fuzz-session</SessionToken>"
    "<Expiration>2030-01-01T00:00:00Z</Expiration>"
    "</Credentials></AssumeRoleResult></AssumeRoleResponse>";

bool IsTrimmed(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  return s.empty() || (!space(s.front()) && !space(s.back()));
}

void CheckIni(std::string_view text) {
  auto sections = aws::ParseIni(text);
  if (!sections) return;
  for (const auto& [name, keys] : *sections) {
    FUZZ_CHECK(IsTrimmed(name), "section {:?}", name);
    for (const auto& [key, value] : keys) {
      FUZZ_CHECK(!key.empty() && IsTrimmed(key), "key {:?}", key);
      FUZZ_CHECK(std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
                 "key {:?} is not lower case", key);
      FUZZ_CHECK(IsTrimmed(value), "value {:?}", value);
    }
  }
}

// The secret keys the files give, to check that no message shows them.
std::vector<std::string> Secrets(std::string_view config, std::string_view credentials) {
  std::vector<std::string> secrets;
  for (std::string_view text : {config, credentials}) {
    auto sections = aws::ParseIni(text);
    if (!sections) continue;
    for (const auto& [name, keys] : *sections) {
      for (const char* key : {"aws_secret_access_key", "aws_session_token"}) {
        if (auto it = keys.find(key); it != keys.end()) secrets.push_back(it->second);
      }
    }
  }
  return secrets;
}

}  // namespace
}  // namespace vellomir::fuzz

namespace vellomir::fuzz {
namespace {

// Reads the profile out of the files `input` gives and checks it; returns every error message
// and log line produced.
std::string Run(std::string_view input) {
  auto& log_lines = LogLines::Install();
  log_lines.Clear();
  auto parts = SplitParts(input, 3);
  const std::string_view config = parts[0], credentials = parts[1];
  const std::string profile = parts[2].empty() ? "default" : std::string(parts[2]);

  CheckIni(config);
  CheckIni(credentials);

  const std::string& dir = ScratchDirectory("shared_config");
  aws::SharedConfigPaths paths{dir + "/config", dir + "/credentials"};
  WriteFile(paths.config_file, config);
  WriteFile(paths.credentials_file, credentials);
  if (auto loaded = aws::LoadProfile(paths, profile)) {
    FUZZ_CHECK(loaded->name == profile, "profile {:?} read as {:?}", profile, loaded->name);
    FUZZ_CHECK(loaded->found || loaded->values.empty(), "values of a profile that is not there");
  }

  auto http = std::make_shared<ScriptedHttp>(
      [](const http::HttpRequest&) -> util::Result<http::HttpResponse> {
        return Response(200, kAssumeRoleAnswer);
      });
  auto sts = std::make_shared<aws::StsClient>(http, "https://sts.fuzz.example", "us-east-1");
  aws::ProfileProvider provider(paths, profile, sts);
  auto creds = provider.Retrieve(util::Context::Background());
  if (creds) {
    FUZZ_CHECK(!creds->access_key_id.empty() && !creds->secret_access_key.empty(),
               "incomplete credentials accepted");
  }
  // Each AssumeRole of a source_profile chain names one profile: a chain never loops.
  FUZZ_CHECK(http->requests().size() <= 64, "{} STS calls for one profile",
             http->requests().size());

  std::string shown = creds ? "" : creds.error().message() + "\n";
  for (const auto& line : log_lines.lines()) shown += line;
  return shown;
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  const std::string_view input = fuzz::AsText(data, size);
  (void)fuzz::Run(input);
  // The files' secret keys and session tokens reach neither an error message nor the log.
  auto parts = fuzz::SplitParts(input, 3);
  fuzz::CheckSecretsHidden(input, fuzz::Secrets(parts[0], parts[1]), fuzz::Run);
  return 0;
}
