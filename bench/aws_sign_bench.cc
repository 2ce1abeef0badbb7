// Cost of signing one EFS API call: a CreateAccessPoint POST with a typical JSON body and
// session credentials, as the controller sends for every CreateVolume.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "pkg/cloud/aws/sigv4_signer.h"

namespace vellomir::aws {
namespace {

http::HttpRequest CreateAccessPointRequest() {
  http::HttpRequest req;
  req.method = "POST";
  req.url = "https://elasticfilesystem.us-east-1.amazonaws.com/2015-02-01/access-points";
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "vellomir/bench"}};
  req.body =
      R"({"ClientToken":"pvc-8c6f1f0e-3d1c-4b7e-9a51-2f4e0c9d7b21","FileSystemId":"fs-0123456789abcdef0",)"
      R"("PosixUser":{"Gid":50001,"Uid":50001},"RootDirectory":{"CreationInfo":{"OwnerGid":50001,)"
      R"("OwnerUid":50001,"Permissions":"700"},"Path":"/dynamic_provisioning/pvc-8c6f1f0e-3d1c-4b7e-)"
      R"(9a51-2f4e0c9d7b21"},"Tags":[{"Key":"efs.csi.vellomir.io/cluster","Value":"true"},)"
      R"({"Key":"kubernetes.io/cluster/prod","Value":"owned"}]})";
  return req;
}

void BM_SignCreateAccessPoint(benchmark::State& state) {
  Credentials creds;
  creds.access_key_id = "ASIAEXAMPLEEXAMPLE01";
  creds.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  creds.session_token = std::string(800, 'T');  // role sessions carry tokens this long
  const SigningParams params{"us-east-1", "elasticfilesystem", std::chrono::system_clock::now()};
  const http::HttpRequest base = CreateAccessPointRequest();
  for (auto _ : state) {
    http::HttpRequest req = base;
    if (!SignRequest(req, creds, params)) {
      state.SkipWithError("signing failed");
      break;
    }
    benchmark::DoNotOptimize(req.headers.data());
  }
}
BENCHMARK(BM_SignCreateAccessPoint);

}  // namespace
}  // namespace vellomir::aws

BENCHMARK_MAIN();
