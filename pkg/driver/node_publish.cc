// NodePublishVolume: mounts a volume on a target directory with the EFS mount helper.
#include <errno.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/driver/driver.h"
#include "pkg/log/log.h"
#include "pkg/mount/path_probe.h"
#include "pkg/mount/unmount_until_gone.h"
#include "pkg/util/ip.h"
#include "pkg/util/parse.h"
#include "pkg/util/path.h"
#include "pkg/util/quote.h"
#include "pkg/util/sanitize.h"
#include "pkg/util/strings.h"
#include "pkg/volume/volume_rules.h"

namespace vellomir::driver {
namespace {

grpc::Status InvalidArgument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

bool Contains(const std::vector<std::string>& list, std::string_view entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// Holds a slot of the in-flight tracker until the call returns, on every way out.
class InFlightSlot {
 public:
  InFlightSlot(mount::InFlightMountTracker& tracker, std::string volumeId)
      : tracker_(tracker), volumeId_(std::move(volumeId)) {}
  ~InFlightSlot() {
    VLOG(4,
         "NodePublishVolume: volume operation finished for volumeId: {} with {} inflight count "
         "before decrementing",
         volumeId_, tracker_.count());
    tracker_.decrement();
  }
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;

 private:
  mount::InFlightMountTracker& tracker_;
  std::string volumeId_;
};

// What the volume context asks of the mount.
struct ContextSettings {
  std::string contextPath = "/";
  bool encryptInTransit = true;
  bool crossAccount = false;
  std::optional<std::string> mountTargetIp;
};

std::expected<bool, grpc::Status> BoolProperty(const std::string& key, const std::string& value) {
  auto parsed = util::ParseBool(value);
  if (!parsed) {
    return std::unexpected(
        InvalidArgument(fmt::format("Volume context property {} must be a boolean value: {}",
                                    util::Quote(key), parsed.error())));
  }
  return *parsed;
}

std::expected<ContextSettings, grpc::Status> ReadVolumeContext(
    const google::protobuf::Map<std::string, std::string>& context) {
  ContextSettings settings;
  for (const auto& [key, value] : context) {
    std::string name = util::AsciiLower(key);
    if (name == "path") {
      LOG_WARNING(
          "Use of path under volumeAttributes is deprecated. This field will be removed in "
          "future release");
      if (!value.starts_with("/")) {
        return std::unexpected(InvalidArgument(
            fmt::format("Volume context property {} must be an absolute path", util::Quote(key))));
      }
      settings.contextPath = util::JoinPath({settings.contextPath, value});
    } else if (name == "crossaccount") {
      auto on = BoolProperty(key, value);
      if (!on) return std::unexpected(on.error());
      settings.crossAccount = *on;
    } else if (name == "mounttargetip") {
      // The address becomes a mount option: anything but an address could add options.
      if (!util::IsIPAddress(value)) {
        return std::unexpected(
            InvalidArgument(fmt::format("Volume context property {} must be an IP address: {}",
                                        util::Quote(key), util::Quote(value))));
      }
      settings.mountTargetIp = value;
    } else if (name == "encryptintransit") {
      auto on = BoolProperty(key, value);
      if (!on) return std::unexpected(on.error());
      settings.encryptInTransit = *on;
    } else if (name != "storage.kubernetes.io/csiprovisioneridentity") {
      return std::unexpected(
          InvalidArgument(fmt::format("Volume context property {} not supported.", key)));
    }
  }
  return settings;
}

std::string InvalidAccessPointIdMessage(std::string_view where, std::string_view id) {
  return fmt::format("{} has an invalid access point ID {}: Expected only letters, digits and '-'",
                     where, util::Quote(id));
}

// Appends the capability's mount flags to `options`, lower-cased, each once. A flag holding
// commas is several options to the helper, so each piece is checked as a flag of its own.
grpc::Status AddMountFlags(const csi::v1::VolumeCapability::MountVolume& mount,
                           const volume::VolumeIdParts& parts, const std::string& sourcePath,
                           bool encryptInTransit, std::vector<std::string>& options) {
  std::vector<std::string> flags;
  for (const std::string& mountFlag : mount.mount_flags()) {
    for (std::string_view piece : util::Split(mountFlag, ',')) {
      if (!piece.empty()) flags.push_back(util::AsciiLower(piece));
    }
  }
  for (std::string& flag : flags) {
    if (flag.starts_with("accesspoint=")) {
      std::string flagAccessPoint = flag.substr(std::string_view("accesspoint=").size());
      LOG_WARNING(
          "Use of 'accesspoint' under mountOptions is deprecated with this driver. Specify the "
          "access point in the volumeHandle instead, e.g. 'volumeHandle: {}:{}:{}'",
          parts.fileSystemId, sourcePath, flagAccessPoint);
      if (!volume::isValidAccessPointId(flagAccessPoint)) {
        return InvalidArgument(InvalidAccessPointIdMessage("mountOptions", flagAccessPoint));
      }
      if (!parts.accessPointId.empty() && flagAccessPoint != parts.accessPointId) {
        return InvalidArgument(fmt::format(
            "Found conflicting access point IDs in mountOptions ({}) and volumeHandle ({})",
            flagAccessPoint, parts.accessPointId));
      }
    }
    if (flag == "tls") {
      LOG_WARNING(
          "Use of 'tls' under mountOptions is deprecated with this driver since tls is enabled by "
          "default. To disable it, set encrypt in transit in the volumeContext, e.g. "
          "'encryptInTransit: true'");
      if (!encryptInTransit) {
        return InvalidArgument("Found tls in mountOptions but encryptInTransit is false");
      }
    }
    if (flag.starts_with("awscredsuri")) {
      LOG_WARNING("awscredsuri mount option is not supported by vellomir.");
      continue;
    }
    if (!Contains(options, flag)) options.push_back(std::move(flag));
  }
  return grpc::Status::OK;
}

// A target that holds `count` mounts already. The mount in sight is probed: a healthy one is
// kept and the call is done with `OK`, once the mounts stacked above the first are taken away
// one at a time, the table read again and what then stands probed again (a dead mount below a
// healthy one must not be what the pod gets). A dead one (ENOTCONN, ESTALE, EIO) is unmounted
// with everything below it, forced and then detached if need be, and nullopt asks the caller
// to mount again. One whose file system does not answer cannot be judged without waiting for
// it: the call fails, and the caller retries.
std::optional<grpc::Status> ReuseMountedTarget(mount::Mounter& mounter, const std::string& target,
                                               int count, std::chrono::nanoseconds unmountTimeout,
                                               std::chrono::milliseconds probeTimeout) {
  // Each round takes away one mount, so more rounds than mounts are never needed; a table that
  // keeps growing is not followed for ever.
  for (int round = 0; round <= count; ++round) {
    auto now = round == 0 ? util::Result<int>(count) : mounter.MountCount(target);
    if (!now) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          fmt::format("failed to check if volume is mounted: {}", now.error()));
    }
    if (*now == 0) return std::nullopt;
    const mount::PathProbe probe = mount::ProbePath(target, probeTimeout);
    switch (probe.health) {
      case mount::PathHealth::kHealthy:
        if (*now == 1) {
          VLOG(4, "NodePublishVolume: {} is already mounted, nothing to do", target);
          return grpc::Status::OK;
        }
        LOG_WARNING("NodePublishVolume: {} holds {} mounts; unmounting one", target, *now);
        if (auto done = mounter.Unmount(target); !done) {
          return grpc::Status(grpc::StatusCode::INTERNAL,
                              fmt::format("Could not unmount a mount stacked on {}: {}",
                                          util::Quote(target), done.error()));
        }
        continue;
      case mount::PathHealth::kCorrupted: {
        LOG_WARNING("NodePublishVolume: the mount at {} is dead ({}); unmounting it to mount again",
                    target, mount::Describe(probe));
        auto gone =
            mount::UnmountUntilGone(mounter, target, {.force = true, .timeout = unmountTimeout});
        if (!gone) {
          return grpc::Status(grpc::StatusCode::INTERNAL,
                              fmt::format("Could not unmount the dead mount at {}: {}",
                                          util::Quote(target), gone.error()));
        }
        return std::nullopt;
      }
      case mount::PathHealth::kHung:
      case mount::PathHealth::kFailed:
        return grpc::Status(grpc::StatusCode::INTERNAL,
                            fmt::format("Could not check the mount at {}: {}", util::Quote(target),
                                        mount::Describe(probe)));
    }
  }
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      fmt::format("{} still holds mounts after unmounting {} stacked on it",
                                  util::Quote(target), count));
}

}  // namespace

grpc::Status Driver::NodePublishVolume(grpc::ServerContext* ctx,
                                       const csi::v1::NodePublishVolumeRequest* req,
                                       csi::v1::NodePublishVolumeResponse*) {
  VLOG(4, "NodePublishVolume: called with args {}", util::SanitizeRequest(*req).ShortDebugString());
  const std::string& target = req->target_path();
  if (target.empty()) return InvalidArgument("Target path not provided");
  if (!req->has_volume_capability()) return InvalidArgument("Volume capability not provided");
  volume::VolumeCapabilities caps;
  *caps.Add() = req->volume_capability();
  if (auto ok = volume::isValidVolumeCapabilities(caps); !ok) {
    return InvalidArgument(fmt::format("Volume capability not supported: {}", ok.error()));
  }

  std::optional<InFlightSlot> slot;
  if (inFlightMountTracker_) {
    if (!inFlightMountTracker_->increment()) {
      return grpc::Status(
          grpc::StatusCode::ABORTED,
          fmt::format("The number of concurrent mount calls is {}, which has reached the limit",
                      inFlightMountTracker_->maxCount()));
    }
    slot.emplace(*inFlightMountTracker_, req->volume_id());
  }

  auto settings = ReadVolumeContext(req->volume_context());
  if (!settings) return settings.error();

  auto parts = volume::parseVolumeId(req->volume_id());
  if (!parts) return parts.error();
  // The access point ID becomes a mount option: anything but an ID could add options.
  if (!parts->accessPointId.empty() && !volume::isValidAccessPointId(parts->accessPointId)) {
    return InvalidArgument(InvalidAccessPointIdMessage(
        fmt::format("volume ID '{}'", req->volume_id()), parts->accessPointId));
  }

  std::string sourcePath = parts->subpath.empty() ? settings->contextPath : parts->subpath;
  std::string source = parts->fileSystemId + ":" + sourcePath;

  std::vector<std::string> options;
  if (settings->mountTargetIp) options.push_back("mounttargetip=" + *settings->mountTargetIp);
  if (!parts->accessPointId.empty()) {
    options.push_back("accesspoint=" + parts->accessPointId);
    options.push_back("tls");
  }
  if (settings->encryptInTransit && !Contains(options, "tls")) options.push_back("tls");
  if (settings->crossAccount) options.push_back("crossaccount");
  if (req->readonly()) options.push_back("ro");
  if (auto added = AddMountFlags(req->volume_capability().mount(), *parts, sourcePath,
                                 settings->encryptInTransit, options);
      !added.ok()) {
    return added;
  }

  // One call per target, and no mount command of an earlier driver process still running for
  // it: two mount commands for one target stack two mounts, and the unpublish that follows
  // would take away the top one only.
  const mount::TargetLocks::Held held = targetLocks_.TryLock(target);
  if (!held) {
    return grpc::Status(
        grpc::StatusCode::ABORTED,
        fmt::format("An operation on target {} is already in progress", util::Quote(target)));
  }
  if (auto waited = awaitEarlierMountCommands(ctx, "NodePublishVolume", target); !waited.ok()) {
    return waited;
  }
  // Read from the mount table: a look at the target itself could fail or hang on a dead or
  // hung file system mounted there.
  auto mounts = mounter_->MountCount(target);
  if (!mounts) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("failed to check if volume is mounted: {}", mounts.error()));
  }
  if (*mounts > 0) {
    if (auto done =
            ReuseMountedTarget(*mounter_, target, *mounts, unmountTimeout_, kMountProbeTimeout)) {
      // Adopted, perhaps from an earlier process: a publication all the same.
      if (done->ok()) startPublication(req->volume_id(), target);
      return *done;
    }
  }

  VLOG(5, "NodePublishVolume: creating dir {}", target);
  if (auto made = mounter_->MakeDir(target); !made) {
    return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("Could not create dir {}: {}",
                                                                util::Quote(target), made.error()));
  }

  VLOG(5, "NodePublishVolume: mounting {} at {} with options [{}]", source, target,
       fmt::join(options, " "));
  if (auto mounted = mounter_->Mount(source, target, "efs", options); !mounted) {
    // Only an empty directory goes: one that held files was not made by this call.
    ::rmdir(target.c_str());
    if (util::Is(mounted.error(), mount::ErrCommandStopped)) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          fmt::format("Could not mount {} at {}: {}", util::Quote(source),
                                      util::Quote(target), mounted.error()));
    }
    if (util::Is(mounted.error(), mount::ErrMountTimedOut)) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                          fmt::format("Could not mount {} at {} within the mount timeout: {}",
                                      util::Quote(source), util::Quote(target), mounted.error()));
    }
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("Could not mount {} at {}: {}", util::Quote(source),
                                    util::Quote(target), mounted.error()));
  }
  VLOG(5, "NodePublishVolume: {} was mounted", target);

  startPublication(req->volume_id(), target);
  return grpc::Status::OK;
}

}  // namespace vellomir::driver
