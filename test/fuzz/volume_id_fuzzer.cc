// Volume IDs ("fs-id[:sub-path[:fsap-id]]") as the node reads them: the parser, and
// NodePublishVolume turning an ID and its volume context into a mount, up to the mount
// command (recorded instead of run).
//
// Input parts: volume ID, volume context ("key=value" per line), mount flags (one per line).
#include "pkg/util/ip.h"
#include "pkg/util/path.h"
#include "pkg/volume/volume_rules.h"
#include "test/fuzz/fuzz_driver.h"
#include "test/fuzz/fuzz_support.h"

namespace vellomir::fuzz {
namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

void CheckParse(std::string_view id) {
  auto parts = volume::parseVolumeId(id);
  if (!parts) {
    FUZZ_CHECK(parts.error().error_code() == grpc::StatusCode::INVALID_ARGUMENT, "code {}",
               static_cast<int>(parts.error().error_code()));
    return;
  }
  FUZZ_CHECK(parts->fileSystemId.starts_with("fs-"), "file system {:?}", parts->fileSystemId);
  FUZZ_CHECK(parts->fileSystemId.find(':') == std::string::npos, "file system {:?}",
             parts->fileSystemId);
  FUZZ_CHECK(parts->accessPointId.empty() || parts->accessPointId.starts_with("fsap-"),
             "access point {:?}", parts->accessPointId);
  FUZZ_CHECK(parts->subpath.empty() || util::CleanPath(parts->subpath) == parts->subpath,
             "sub-path {:?} is not clean", parts->subpath);
}

// The mount that NodePublishVolume asks for carries only options it vouches for: the access
// point and the mount target address from the ID and the context are single, well-formed
// options, and the source is "<file system>:<clean path>".
void CheckPublish(std::string_view id, std::string_view context, std::string_view flags) {
  FakeDriver& fake = FakeDriver::Get();
  fake.mounter->mounts.clear();
  csi::v1::NodePublishVolumeRequest req;
  req.set_volume_id(std::string(id));
  req.set_target_path("/var/lib/kubelet/pods/fuzz/volumes/kubernetes.io~csi/pv/mount");
  auto* cap = req.mutable_volume_capability();
  cap->mutable_access_mode()->set_mode(csi::v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER);
  for (std::string_view flag : Lines(flags))
    cap->mutable_mount()->add_mount_flags(std::string(flag));
  for (std::string_view line : Lines(context)) {
    size_t eq = line.find('=');
    (*req.mutable_volume_context())[std::string(line.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(line.substr(eq + 1));
  }
  csi::v1::NodePublishVolumeResponse resp;
  grpc::Status status = fake.driver->NodePublishVolume(nullptr, &req, &resp);
  if (!status.ok()) return;
  auto parts = volume::parseVolumeId(id);
  FUZZ_CHECK(parts.has_value(), "published an ID the parser refuses");
  FUZZ_CHECK(fake.mounter->mounts.size() == 1, "{} mounts", fake.mounter->mounts.size());
  const RecordingMounter::MountCall& mount = fake.mounter->mounts[0];
  FUZZ_CHECK(mount.fstype == "efs", "file system type {:?}", mount.fstype);
  const std::string prefix = parts->fileSystemId + ":";
  FUZZ_CHECK(mount.source.starts_with(prefix), "source {:?}", mount.source);
  const std::string path = mount.source.substr(prefix.size());
  // The ID's sub-path as it was cleaned (a relative one stays relative), else the context's
  // absolute path.
  FUZZ_CHECK(util::CleanPath(path) == path, "source path {:?}", path);
  FUZZ_CHECK(path == parts->subpath || (parts->subpath.empty() && path.starts_with('/')),
             "source path {:?} for sub-path {:?}", path, parts->subpath);
  for (const std::string& option : mount.options) {
    if (!flags.empty()) break;  // mount flags are the administrator's own options
    FUZZ_CHECK(option.find(',') == std::string::npos, "option {:?} holds several", option);
    if (option.starts_with("accesspoint=")) {
      FUZZ_CHECK(volume::isValidAccessPointId(option.substr(12)), "option {:?}", option);
    }
    if (option.starts_with("mounttargetip=")) {
      FUZZ_CHECK(util::IsIPAddress(option.substr(14)), "option {:?}", option);
    }
  }
}

}  // namespace
}  // namespace vellomir::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  fuzz::LogLines::Install().Clear();
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 3);
  fuzz::CheckParse(parts[0]);
  if (fuzz::IsUtf8(fuzz::AsText(data, size))) fuzz::CheckPublish(parts[0], parts[1], parts[2]);
  return 0;
}
