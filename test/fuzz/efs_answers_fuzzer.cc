// The EFS service's answers: the JSON decoders of DescribeAccessPoints, CreateAccessPoint,
// DescribeFileSystems and DescribeMountTargets, the error body reader, and the cloud facade
// reading them over HTTP.
//
// Input: the answer's body, optionally followed by a part "STATUS [ERROR-TYPE]" (default 200)
// that gives the HTTP status and an x-amzn-ErrorType header.
#include <memory>

#include "pkg/cloud/aws/api_call.h"
#include "pkg/cloud/aws/efs_client.h"
#include "pkg/cloud/cloud_impl.h"
#include "pkg/cloud/retry_manager.h"
#include "pkg/util/strings.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

class FixedCredentials final : public aws::CredentialsProvider {
 public:
  util::Result<aws::Credentials> Retrieve(const util::Context&) override {
    return aws::Credentials{"AKIDFUZZ", "fuzz-secret", "", std::nullopt, "fuzz"};
  }
};

// Every decoder takes any body: it returns a record or an error, and a record prints.
void Decode(std::string_view body) {
  if (auto r = aws::efs_wire::ParseDescribeAccessPoints(body)) {
    for (const auto& ap : r->access_points) (void)fmt::format("{}", ap);
  }
  if (auto r = aws::efs_wire::ParseCreateAccessPoint(body)) (void)fmt::format("{}", *r);
  if (auto r = aws::efs_wire::ParseDescribeFileSystems(body)) (void)fmt::format("{}", *r);
  if (auto r = aws::efs_wire::ParseDescribeMountTargets(body)) (void)fmt::format("{}", *r);
}

void CheckErrorReading(int status, std::string_view body, std::string_view error_type) {
  std::map<std::string, std::string> headers;
  if (!error_type.empty()) headers["x-amzn-errortype"] = std::string(error_type);
  aws::ApiError api = aws::ParseApiError(Response(status, body, headers));
  // Callers classify by the code: there always is one, free of the namespace and URL parts.
  FUZZ_CHECK(!api.code.empty(), "no error code for status {}", status);
  FUZZ_CHECK(api.code.find(':') == std::string::npos, "code {:?} keeps its URL part", api.code);
  FUZZ_CHECK(api.http_status == status, "status {} became {}", status, api.http_status);
  (void)aws::MakeApiError(api).message();
}

// The facade over the real client, every request answered with the input.
void CheckFacade(int status, std::string_view body, std::string_view error_type) {
  std::map<std::string, std::string> headers;
  if (!error_type.empty()) headers["x-amzn-errortype"] = std::string(error_type);
  auto http = std::make_shared<ScriptedHttp>(
      [&](const http::HttpRequest&) -> util::Result<http::HttpResponse> {
        return Response(status, body, headers);
      });
  auto efs = std::make_shared<aws::EfsClient>(
      http, std::make_shared<FixedCredentials>(), "us-east-1",
      "https://elasticfilesystem.us-east-1.amazonaws.com",
      [](const util::Context&, std::chrono::nanoseconds) { return true; });
  // Standard mode: adaptive mode's rate limiter would really sleep after throttling answers.
  cloud::cloud facade(std::make_shared<cloud::metadata>("i-1", "us-east-1", "us-east-1a"), efs,
                      cloud::newRetryManager(/*adaptiveRetryMode=*/false));
  const util::Context ctx = util::Context::Background();
  const bool ok = status >= 200 && status < 300;

  auto list = facade.ListAccessPoints(ctx, "fs-1");
  FUZZ_CHECK(!list || ok, "a listing succeeded on status {}", status);
  if (list) {
    for (const auto& ap : *list) (void)cloud::Describe(ap);
  }
  auto found = facade.FindAccessPointByClientToken(ctx, "token-1", "fs-1");
  FUZZ_CHECK(!found || ok, "a search succeeded on status {}", status);
  if (found && *found) (void)cloud::Describe(**found);
  if (auto ap = facade.DescribeAccessPoint(ctx, "fsap-1")) (void)cloud::Describe(*ap);
  (void)facade.DescribeFileSystem(ctx, "fs-1");
  if (auto mt = facade.DescribeMountTargets(ctx, "fs-1", "us-east-1a")) {
    FUZZ_CHECK(ok, "a mount target came from status {}", status);
  }
  cloud::AccessPointOptions options{.FileSystemId = "fs-1",
                                    .Uid = 50000,
                                    .Gid = 50000,
                                    .DirectoryPerms = "0700",
                                    .DirectoryPath = "/pv-1"};
  if (auto ap = facade.CreateAccessPoint(ctx, "token-1", options)) (void)cloud::Describe(*ap);
  (void)facade.DeleteAccessPoint(ctx, "fsap-1");
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  fuzz::LogLines::Install().Clear();
  const auto [body, status, error_type] = fuzz::SplitAnswer(data, size);

  fuzz::Decode(body);
  fuzz::CheckErrorReading(status, body, error_type);
  fuzz::CheckFacade(status, body, error_type);
  return 0;
}
