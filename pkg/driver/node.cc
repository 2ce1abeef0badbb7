// Node service: usage statistics, capabilities and node facts, and the calls the node does not
// offer. Publishing lives in node_publish.cc, unpublishing in node_unpublish.cc.
#include <errno.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>

#include "pkg/driver/driver.h"
#include "pkg/flags/go_syntax.h"
#include "pkg/log/log.h"
#include "pkg/util/posix.h"
#include "pkg/util/quote.h"
#include "pkg/util/remove_tree.h"
#include "pkg/util/sanitize.h"

namespace vellomir::driver {
namespace {

grpc::Status Error(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

}  // namespace

grpc::Status Driver::NodeGetVolumeStats(grpc::ServerContext*,
                                        const csi::v1::NodeGetVolumeStatsRequest* req,
                                        csi::v1::NodeGetVolumeStatsResponse* resp) {
  VLOG(4, "NodeGetVolumeStats: called with args {}",
       util::SanitizeRequest(*req).ShortDebugString());
  const std::string& volId = req->volume_id();
  const std::string& volPath = req->volume_path();
  if (volId.empty()) return Error(grpc::StatusCode::INVALID_ARGUMENT, "Volume ID not provided");
  if (volPath.empty()) {
    return Error(grpc::StatusCode::INVALID_ARGUMENT, "Volume Path not provided");
  }

  // The path itself is never touched here: on a hung file system that would hold the call for
  // as long as the hang lasts. The background checks know whether it exists and how it is.
  const volstats::PathHealth health = volStatter_->volumeCondition(volId, volPath);
  if (health.state == volstats::PathHealth::State::kMissing) {
    return Error(grpc::StatusCode::NOT_FOUND,
                 fmt::format("Volume Path {} does not exist", volPath));
  }
  if (health.state == volstats::PathHealth::State::kError) {
    return Error(
        grpc::StatusCode::INTERNAL,
        fmt::format("Failed to invoke stat on volume path {}: {}", volPath, health.message));
  }

  auto metrics = volStatter_->computeVolumeMetrics(volId, volPath, volMetricsRefreshPeriod_,
                                                   volMetricsFsRateLimit_);
  if (!metrics) {
    return Error(grpc::StatusCode::INTERNAL,
                 fmt::format("Could not get metrics: {} ", metrics.error()));
  }
  for (const auto& usage : metrics->volUsage) *resp->add_usage() = usage;
  csi::v1::VolumeCondition* condition = resp->mutable_volume_condition();
  condition->set_abnormal(health.state == volstats::PathHealth::State::kAbnormal);
  condition->set_message(health.message);
  return grpc::Status::OK;
}

grpc::Status Driver::NodeGetCapabilities(grpc::ServerContext*,
                                         const csi::v1::NodeGetCapabilitiesRequest* req,
                                         csi::v1::NodeGetCapabilitiesResponse* resp) {
  VLOG(4, "NodeGetCapabilities: called with args {}",
       util::SanitizeRequest(*req).ShortDebugString());
  for (auto type : nodeCaps_) resp->add_capabilities()->mutable_rpc()->set_type(type);
  return grpc::Status::OK;
}

grpc::Status Driver::NodeGetInfo(grpc::ServerContext*, const csi::v1::NodeGetInfoRequest* req,
                                 csi::v1::NodeGetInfoResponse* resp) {
  VLOG(4, "NodeGetInfo: called with args {}", util::SanitizeRequest(*req).ShortDebugString());
  VLOG(4, "NodeGetInfo: maxVolumesPerNode={}", volumeAttachLimit_);
  resp->set_node_id(nodeID_);
  resp->set_max_volumes_per_node(volumeAttachLimit_);
  return grpc::Status::OK;
}

// Publishing is a whole mount of its own, so there is no staging step, and an elastic file
// system has nothing to expand.
grpc::Status Driver::NodeStageVolume(grpc::ServerContext*, const csi::v1::NodeStageVolumeRequest*,
                                     csi::v1::NodeStageVolumeResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

grpc::Status Driver::NodeUnstageVolume(grpc::ServerContext*,
                                       const csi::v1::NodeUnstageVolumeRequest*,
                                       csi::v1::NodeUnstageVolumeResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

grpc::Status Driver::NodeExpandVolume(grpc::ServerContext*, const csi::v1::NodeExpandVolumeRequest*,
                                      csi::v1::NodeExpandVolumeResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

}  // namespace vellomir::driver
