/*
 * Keeps a number of NodePublishVolume calls pending on purpose, then lets them finish and cleans
 * up after them. Start creates the hold file before any call goes out and gives each target its
 * own thread, which stores the status in its own slot of results_ and then counts the call as
 * answered. Release deletes the file, joins the threads and only then reads the slots, so the join
 * is what makes them readable without a lock.
 */
#include "bench/csi_load/held_mounts.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "proto/csi/v1/csi.grpc.pb.h"

namespace vellomir::bench {
namespace {

grpc::Status Publish(csi::v1::Node::Stub& node, const std::string& volume_id,
                     const std::string& target) {
  csi::v1::NodePublishVolumeRequest req;
  req.set_volume_id(volume_id);
  req.set_target_path(target);
  auto* capability = req.mutable_volume_capability();
  capability->mutable_mount();
  capability->mutable_access_mode()->set_mode(
      csi::v1::VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
  grpc::ClientContext ctx;
  // A call held for longer than five minutes ends with DEADLINE_EXCEEDED, which Release reports as
  // a failed publish. The deadline also bounds how long Release waits in join.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
  csi::v1::NodePublishVolumeResponse resp;
  return node.NodePublishVolume(&ctx, req, &resp);
}

grpc::Status Unpublish(csi::v1::Node::Stub& node, const std::string& volume_id,
                       const std::string& target) {
  csi::v1::NodeUnpublishVolumeRequest req;
  req.set_volume_id(volume_id);
  req.set_target_path(target);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
  csi::v1::NodeUnpublishVolumeResponse resp;
  return node.NodeUnpublishVolume(&ctx, req, &resp);
}

}  // namespace

util::Result<std::unique_ptr<HeldMounts>> HeldMounts::Start(std::shared_ptr<grpc::Channel> channel,
                                                            int count, const std::string& volume_id,
                                                            const std::string& target_dir,
                                                            const std::string& hold_file) {
  if (!std::ofstream(hold_file)) {
    return util::Failf("cannot create the mount helper's hold file {}", hold_file);
  }
  std::unique_ptr<HeldMounts> held(new HeldMounts());
  held->channel_ = std::move(channel);
  held->volume_id_ = volume_id;
  held->hold_file_ = hold_file;
  // Sized here, and targets_ filled below, before the first thread starts: the threads index both
  // vectors without a lock, and growing either one later could move its elements under them.
  held->results_.resize(count);
  for (int i = 0; i < count; ++i) {
    held->targets_.push_back(fmt::format("{}/held-{}", target_dir, i));
  }
  for (int i = 0; i < count; ++i) {
    held->calls_.emplace_back([h = held.get(), i] {
      csi::v1::Node::Stub node(h->channel_);
      h->results_[i] = Publish(node, h->volume_id_, h->targets_[i]);
      // Failed calls count too, so a publish that errors early also shows up as answered.
      h->answered_.fetch_add(1);
    });
  }
  return held;
}

util::Result<void> HeldMounts::Release() {
  released_ = true;
  std::error_code ignored;
  std::filesystem::remove(hold_file_, ignored);
  for (auto& call : calls_) call.join();
  calls_.clear();
  std::string failures;
  csi::v1::Node::Stub node(channel_);
  for (size_t i = 0; i < targets_.size(); ++i) {
    // A target whose publish failed is not unpublished. The loop carries on, so the one error
    // returned lists every failure.
    if (!results_[i].ok()) {
      failures += fmt::format("\n  publish {}: {}", targets_[i], results_[i].error_message());
      continue;
    }
    if (auto status = Unpublish(node, volume_id_, targets_[i]); !status.ok()) {
      failures += fmt::format("\n  unpublish {}: {}", targets_[i], status.error_message());
    }
  }
  if (!failures.empty()) return util::Failf("held mounts failed:{}", failures);
  return {};
}

HeldMounts::~HeldMounts() {
  if (!released_) (void)Release();
}

}  // namespace vellomir::bench
