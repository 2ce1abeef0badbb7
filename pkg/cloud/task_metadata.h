// The container task metadata endpoint (version 4) as a source of the machine's facts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/cloud/metadata.h"
#include "pkg/http/http_client.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::cloud {

// The raw task metadata document. `ctx` may end the fetch early.
class TaskMetadataService {
 public:
  virtual ~TaskMetadataService() = default;
  virtual util::Result<std::string> GetTMDSV4Response(const util::Context& ctx) = 0;
};

// Fetches ECS_CONTAINER_METADATA_URI_V4 + "/task", the whole request limited to 5 seconds
// (less when `ctx` ends sooner).
class taskMetadata final : public TaskMetadataService {
 public:
  // `http` null: a transport of its own.
  explicit taskMetadata(std::shared_ptr<http::HttpClient> http = nullptr);

  // TaskMetadataService
  util::Result<std::string> GetTMDSV4Response(const util::Context& ctx) override;

 private:
  std::shared_ptr<http::HttpClient> http_;
};

// The members of the task document that are read; a missing member reads as empty text.
struct TMDSV4Response {
  std::string Cluster;  // read but not used
  std::string TaskARN;
  std::string AvailabilityZone;
};

// Decodes a task document; fails when it is not a JSON object whose members above are text,
// naming the member that is not.
util::Result<TMDSV4Response> parseTMDSV4Response(std::string_view body);

// The instance ID is the task ARN's last "/" segment, the region the zone without its
// final letter.
class taskMetadataProvider final : public MetadataProvider {
 public:
  explicit taskMetadataProvider(std::shared_ptr<TaskMetadataService> taskMetadataService)
      : taskMetadataService_(std::move(taskMetadataService)) {}

  // MetadataProvider
  util::Result<std::shared_ptr<const MetadataService>> getMetadata(
      const util::Context& ctx) override;

 private:
  std::shared_ptr<TaskMetadataService> taskMetadataService_;
};

}  // namespace vellomir::cloud
