// Serialising a CreateAccessPoint request and reading a full page of access points (1000,
// the page size the controller asks for when it allocates group IDs).
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/cloud/aws/efs_client.h"

namespace vellomir::aws {
namespace {

// Times two in-memory wire-format steps, with no client or network call: turning a filled request
// struct into its body, and parsing a JSON page that AccessPointPage builds. Both inputs are built
// before the timed loops, so their cost stays out of the figures.
void BM_CreateAccessPointBody(benchmark::State& state) {
  CreateAccessPointInput in;
  in.client_token = "pvc-4f6c1a52-8f0b-4b1e-9c7d-2a3b4c5d6e7f";
  in.file_system_id = "fs-0123456789abcdef0";
  in.posix_user = PosixUser{.uid = 50123, .gid = 50123, .secondary_gids = {}};
  in.root_directory = RootDirectory{
      .path = "/dynamic_provisioning/pvc-4f6c1a52-8f0b-4b1e-9c7d-2a3b4c5d6e7f",
      .creation_info = CreationInfo{.owner_uid = 50123, .owner_gid = 50123, .permissions = "700"}};
  in.tags = {{"efs.vellomir.io/cluster", "true"}, {"team", "storage"}, {"env", "prod"}};
  // The body is otherwise unread, so DoNotOptimize keeps the compiler from dropping the work.
  for (auto _ : state) benchmark::DoNotOptimize(efs_wire::CreateAccessPointBody(in));
}
BENCHMARK(BM_CreateAccessPointBody);

std::string AccessPointPage(int count) {
  std::string body = R"({"AccessPoints":[)";
  for (int i = 0; i < count; ++i) {
    // A comma goes before each entry but the first, so a count of 0 still gives a valid empty
    // array.
    if (i > 0) body += ',';
    // Doubled braces are literal ones. For i = 10 the entry gets pvc-00000010, ap-10,
    // fsap-0000000000000000a (17 hex digits) and uid 50010.
    body += fmt::format(
        R"({{"ClientToken":"pvc-{0:08d}","Name":"ap-{0}","Tags":[{{"Key":"efs.vellomir.io/cluster","Value":"true"}}],)"
        R"("AccessPointId":"fsap-{0:017x}","AccessPointArn":"arn:aws:elasticfilesystem:eu-west-1:123456789012:access-point/fsap-{0:017x}",)"
        R"("FileSystemId":"fs-0123456789abcdef0","PosixUser":{{"Uid":{1},"Gid":{1}}},)"
        R"("RootDirectory":{{"Path":"/dynamic_provisioning/pvc-{0:08d}","CreationInfo":{{"OwnerUid":{1},"OwnerGid":{1},"Permissions":"700"}}}},)"
        R"("OwnerId":"123456789012","LifeCycleState":"available"}})",
        i, 50000 + i);
  }
  body += R"(],"NextToken":"next"})";
  return body;
}

void BM_ParseDescribeAccessPoints(benchmark::State& state) {
  const std::string body = AccessPointPage(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = efs_wire::ParseDescribeAccessPoints(body);
    // Checking the count stops a parse that loses entries from passing as a fast one.
    // SkipWithError does not leave the loop itself, hence the break.
    if (!out || out->access_points.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// The argument sets both the page's size and the count expected back.
BENCHMARK(BM_ParseDescribeAccessPoints)->Arg(1000);

}  // namespace
}  // namespace vellomir::aws

BENCHMARK_MAIN();
