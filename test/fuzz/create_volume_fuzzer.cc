// CreateVolume's handling of a storage class: parameters, provisioner secrets, name,
// capabilities and capacity, up to the access point creation, which a fake facade records
// and refuses. File system references are read through the real cluster client from a scripted
// API server that holds one ConfigMap and one Secret.
//
// Input parts: parameters ("key=value" per line), secrets ("key=value" per line), volume name,
// capabilities (one per line: access mode number, then "block" or a file system type),
// required bytes.
#include "pkg/kube/rest_client.h"
#include "pkg/provision/gid_allocator.h"
#include "pkg/util/parse.h"
#include "pkg/util/path.h"
#include "pkg/util/strings.h"
#include "test/fuzz/fuzz_driver.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

using Params = google::protobuf::Map<std::string, std::string>;

constexpr char kApiServer[] = "https://kubernetes.fuzz.example";

// The cluster a storage class's file system reference is read from, through the real client:
// kube-system/efs, key "fs", as a ConfigMap and as a Secret; any other object is not found.
std::shared_ptr<ScriptedHttp> ClusterHttp() {
  static auto http = std::make_shared<ScriptedHttp>(
      [](const http::HttpRequest& req) -> util::Result<http::HttpResponse> {
        const std::string base = std::string(kApiServer) + "/api/v1/namespaces/kube-system/";
        if (req.url == base + "configmaps/efs") {
          return Response(200, R"({"metadata":{"namespace":"kube-system","name":"efs"},)"
                               R"("data":{"fs":"fs-0123456789abcdef0"}})");
        }
        if (req.url == base + "secrets/efs") {
          return Response(200, R"({"metadata":{"namespace":"kube-system","name":"efs"},)"
                               R"("data":{"fs":"IGZzLWZlZGNiYTk4NzY1NDMyMTAgCg=="}})");
        }
        return Response(404, R"({"kind":"Status","status":"Failure","reason":"NotFound",)"
                             R"("message":"not found","code":404})");
      });
  return http;
}

// Names from the storage class become URL path segments: each request addresses one object
// of the namespaced API, whatever the names hold.
void CheckClusterRequests() {
  for (const http::HttpRequest& req : ClusterHttp()->requests()) {
    std::string_view url = req.url;
    FUZZ_CHECK(url.starts_with(kApiServer), "request to {:?}", req.url);
    std::string_view path = url.substr(std::string_view(kApiServer).size());
    FUZZ_CHECK(path.find_first_of("?#") == std::string_view::npos, "request to {:?}", req.url);
    std::vector<std::string_view> segments = util::Split(path, '/');
    FUZZ_CHECK(segments.size() == 7 && segments[0].empty() && segments[1] == "api" &&
                   segments[2] == "v1" && segments[3] == "namespaces" &&
                   (segments[5] == "configmaps" || segments[5] == "secrets"),
               "request to {:?}", req.url);
    for (std::string_view segment : {segments[4], segments[6]}) {
      FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..", "request to {:?}", req.url);
    }
  }
}

void ReadPairs(std::string_view text, Params& out) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t eq = line.find('=');
    out[std::string(line.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(line.substr(eq + 1));
  }
}

void ReadCapabilities(std::string_view text, csi::v1::CreateVolumeRequest& req) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto* cap = req.add_volume_capabilities();
    cap->mutable_access_mode()->set_mode(
        static_cast<csi::v1::VolumeCapability::AccessMode::Mode>(LeadingNumber(line, 0) % 8));
    std::string_view kind = line.substr(std::min(line.find(' '), line.size()));
    if (!kind.empty()) kind.remove_prefix(1);
    if (kind == "block") {
      cap->mutable_block();
    } else {
      cap->mutable_mount()->set_fs_type(std::string(kind));
    }
  }
}

const std::string* Find(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

bool IsHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What a create that got as far as the facade asks for, against the storage class.
void CheckCreate(const csi::v1::CreateVolumeRequest& req, const grpc::Status& status,
                 const RefusingCloud& cloud) {
  FUZZ_CHECK(!status.ok(), "a volume without an access point");
  if (!cloud.created) return;
  const cloud::AccessPointOptions& o = *cloud.created;
  const Params& params = req.parameters();
  FUZZ_CHECK(status.error_code() == grpc::StatusCode::INTERNAL, "refused create answered {}",
             static_cast<int>(status.error_code()));
  FUZZ_CHECK(!o.FileSystemId.empty() && util::TrimSpace(o.FileSystemId) == o.FileSystemId,
             "file system {:?}", o.FileSystemId);
  FUZZ_CHECK(
      o.CapacityGiB == (req.has_capacity_range() ? req.capacity_range().required_bytes() : 0),
      "capacity {}", o.CapacityGiB);
  // The service's limits on the root directory: absolute, clean, at most 100 bytes and
  // four levels below the root.
  const std::string& path = o.DirectoryPath;
  FUZZ_CHECK(path.starts_with('/') && util::CleanPath(path) == path, "root directory {:?}", path);
  FUZZ_CHECK(path.size() <= 100 && std::ranges::count(path, '/') <= 5, "root directory {:?}", path);
  // The system takes paths as C strings: a NUL would cut this one short.
  FUZZ_CHECK(std::ranges::none_of(path, [](char c) { return c >= 0 && c < 0x20; }),
             "control character in root directory {:?}", path);
  FUZZ_CHECK(o.Tags.contains(std::string(driver::kDriverName) + "/cluster"), "cluster tag missing");

  FUZZ_CHECK(o.Uid >= 0 && o.Gid >= 0, "uid {} gid {}", o.Uid, o.Gid);
  if (!Find(params, "gid")) {
    // An allocated GID lies in the storage class's range (searched at most AccessPointPerFsLimit +
    // 1 wide).
    int64_t min = provision::DefaultGidMin, max = provision::DefaultGidMax;
    if (const std::string* start = Find(params, "gidRangeStart")) {
      min = *util::ParseInt64(*start);
      max = *util::ParseInt64(*Find(params, "gidRangeEnd"));
    }
    FUZZ_CHECK(o.Gid >= min && o.Gid <= max && o.Gid - min <= cloud::AccessPointPerFsLimit,
               "allocated gid {} outside [{}, {}]", o.Gid, min, max);
  } else {
    FUZZ_CHECK(o.Gid == *util::ParseInt64(*Find(params, "gid")), "gid {} is not the one asked",
               o.Gid);
  }
  if (const std::string* uid = Find(params, "uid")) {
    FUZZ_CHECK(o.Uid == *util::ParseInt64(*uid), "uid {} is not the one asked", o.Uid);
  }

  const std::string* reuse = Find(params, "reuseAccessPoint");
  if (reuse && util::ParseBool(*reuse).value_or(false)) {
    FUZZ_CHECK(IsHex64(cloud.clientToken), "reuse token {:?}", cloud.clientToken);
  } else {
    FUZZ_CHECK(cloud.clientToken == req.name(), "token {:?} for volume {:?}", cloud.clientToken,
               req.name());
  }
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace vellomir;
  kube::DefaultKubernetesAPIClient = []() -> util::Result<std::shared_ptr<kube::Client>> {
    kube::RestConfig config;
    config.host = fuzz::kApiServer;
    return std::make_shared<kube::RestClient>(config, fuzz::ClusterHttp());
  };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  fuzz::LogLines::Install().Clear();
  // Requests arrive through gRPC, whose string fields hold UTF-8 only.
  if (!fuzz::IsUtf8(fuzz::AsText(data, size))) return 0;
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 5);
  csi::v1::CreateVolumeRequest req;
  fuzz::ReadPairs(parts[0], *req.mutable_parameters());
  fuzz::ReadPairs(parts[1], *req.mutable_secrets());
  req.set_name(std::string(parts[2]));
  if (parts[3].empty()) {
    fuzz::ReadCapabilities("1", req);  // one single-node-writer file system
  } else {
    fuzz::ReadCapabilities(parts[3], req);
  }
  if (auto bytes = util::ParseInt64(parts[4])) {
    req.mutable_capacity_range()->set_required_bytes(*bytes);
  }

  fuzz::FakeDriver& fake = fuzz::FakeDriver::Get();
  fake.cloud->Reset();
  fuzz::ClusterHttp()->ClearRequests();
  csi::v1::CreateVolumeResponse resp;
  grpc::Status status = fake.driver->CreateVolume(nullptr, &req, &resp);
  fuzz::CheckCreate(req, status, *fake.cloud);
  fuzz::CheckClusterRequests();
  return 0;
}
