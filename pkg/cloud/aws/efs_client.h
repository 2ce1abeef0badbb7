// pkg/cloud/aws: our AWS client layer (SigV4, credential providers, endpoints, the EFS, STS and
// instance metadata clients). Depends on pkg/http and the folders below it.
//
// The EFS API (REST with JSON, version 2015-02-01): the operations the driver needs, their
// request and answer records, and the real client.
//
// Records mirror the service's shapes. Members the service treats as optional are
// std::optional (requests leave them out when empty; answers say whether they came);
// lists are empty when absent. Every record prints as one line of "{Member:value ...}"
// with the service's member names, for logs.
//
// Example:
//   EfsClient efs(http, credentials, "eu-west-1",
//                 "https://elasticfilesystem.eu-west-1.amazonaws.com");
//   auto out = efs.DescribeAccessPoints(ctx, {.file_system_id = "fs-1", .max_results = 1000},
//                                       {[&](CallOptions& o) { o.retryer = retryer; }});
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cloud/aws/api_call.h"
#include "pkg/cloud/aws/credentials.h"
#include "pkg/http/http_client.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace vellomir::aws {

struct Tag {
  std::string key{};
  std::string value{};
};

struct PosixUser {
  int64_t uid = 0;
  int64_t gid = 0;
  std::vector<int64_t> secondary_gids{};
};

struct CreationInfo {
  int64_t owner_uid = 0;
  int64_t owner_gid = 0;
  std::string permissions{};  // octal text such as "0755"
};

struct RootDirectory {
  std::optional<std::string> path{};
  std::optional<CreationInfo> creation_info{};
};

struct AccessPointDescription {
  std::optional<std::string> client_token{};
  std::optional<std::string> name{};
  std::vector<Tag> tags{};
  std::optional<std::string> access_point_id{};
  std::optional<std::string> access_point_arn{};
  std::optional<std::string> file_system_id{};
  std::optional<PosixUser> posix_user{};
  std::optional<RootDirectory> root_directory{};
  std::optional<std::string> owner_id{};
  std::optional<std::string> life_cycle_state{};
};

struct FileSystemDescription {
  std::optional<std::string> owner_id{};
  std::optional<std::string> creation_token{};
  std::optional<std::string> file_system_id{};
  std::optional<std::string> file_system_arn{};
  std::optional<std::string> life_cycle_state{};
  std::optional<std::string> name{};
  std::optional<int64_t> number_of_mount_targets{};
  std::optional<std::string> performance_mode{};
  std::optional<std::string> throughput_mode{};
  std::optional<bool> encrypted{};
  std::optional<std::string> availability_zone_name{};
  std::optional<std::string> availability_zone_id{};
  std::vector<Tag> tags{};
};

struct MountTargetDescription {
  std::optional<std::string> owner_id{};
  std::optional<std::string> mount_target_id{};
  std::optional<std::string> file_system_id{};
  std::optional<std::string> subnet_id{};
  std::optional<std::string> life_cycle_state{};
  std::optional<std::string> ip_address{};
  std::optional<std::string> network_interface_id{};
  std::optional<std::string> availability_zone_id{};
  std::optional<std::string> availability_zone_name{};
  std::optional<std::string> vpc_id{};
};

struct CreateAccessPointInput {
  std::string client_token{};  // makes retries and repeated requests idempotent
  std::string file_system_id{};
  std::optional<PosixUser> posix_user{};
  std::optional<RootDirectory> root_directory{};
  std::vector<Tag> tags{};
};
using CreateAccessPointOutput = AccessPointDescription;

struct DeleteAccessPointInput {
  std::string access_point_id{};
};
struct DeleteAccessPointOutput {};

struct DescribeAccessPointsInput {
  std::optional<std::string> access_point_id{};
  std::optional<std::string> file_system_id{};
  std::optional<int32_t> max_results{};
  std::optional<std::string> next_token{};
};
struct DescribeAccessPointsOutput {
  std::vector<AccessPointDescription> access_points{};
  std::optional<std::string> next_token{};
};

struct DescribeFileSystemsInput {
  std::optional<std::string> file_system_id{};
  std::optional<std::string> creation_token{};
  std::optional<std::string> marker{};
  std::optional<int32_t> max_items{};
};
struct DescribeFileSystemsOutput {
  std::vector<FileSystemDescription> file_systems{};
  std::optional<std::string> marker{};
  std::optional<std::string> next_marker{};
};

struct DescribeMountTargetsInput {
  std::optional<std::string> file_system_id{};
  std::optional<std::string> mount_target_id{};
  std::optional<std::string> access_point_id{};
  std::optional<std::string> marker{};
  std::optional<int32_t> max_items{};
};
struct DescribeMountTargetsOutput {
  std::vector<MountTargetDescription> mount_targets{};
  std::optional<std::string> marker{};
  std::optional<std::string> next_marker{};
};

// The EFS operations the driver uses. Each call takes the caller's context, the request
// and options applied to this call only (the facade chooses the call's retry policy this
// way). Implementations are thread-safe.
class Efs {
 public:
  virtual ~Efs() = default;

  virtual util::Result<CreateAccessPointOutput> CreateAccessPoint(
      const util::Context& ctx, const CreateAccessPointInput& in,
      const std::vector<CallOption>& opts = {}) = 0;
  virtual util::Result<DeleteAccessPointOutput> DeleteAccessPoint(
      const util::Context& ctx, const DeleteAccessPointInput& in,
      const std::vector<CallOption>& opts = {}) = 0;
  virtual util::Result<DescribeAccessPointsOutput> DescribeAccessPoints(
      const util::Context& ctx, const DescribeAccessPointsInput& in,
      const std::vector<CallOption>& opts = {}) = 0;
  virtual util::Result<DescribeFileSystemsOutput> DescribeFileSystems(
      const util::Context& ctx, const DescribeFileSystemsInput& in,
      const std::vector<CallOption>& opts = {}) = 0;
  virtual util::Result<DescribeMountTargetsOutput> DescribeMountTargets(
      const util::Context& ctx, const DescribeMountTargetsInput& in,
      const std::vector<CallOption>& opts = {}) = 0;
};

// The real client. Calls without a retry policy of their own use a standard-mode policy
// that belongs to the client.
class EfsClient : public Efs {
 public:
  // `endpoint` is the service's base URL ("https://elasticfilesystem.<region>.amazonaws.com").
  EfsClient(std::shared_ptr<http::HttpClient> http,
            std::shared_ptr<CredentialsProvider> credentials, std::string region,
            std::string endpoint, SleepFunc sleep = nullptr);

  // Efs
  util::Result<CreateAccessPointOutput> CreateAccessPoint(
      const util::Context& ctx, const CreateAccessPointInput& in,
      const std::vector<CallOption>& opts = {}) override;
  util::Result<DeleteAccessPointOutput> DeleteAccessPoint(
      const util::Context& ctx, const DeleteAccessPointInput& in,
      const std::vector<CallOption>& opts = {}) override;
  util::Result<DescribeAccessPointsOutput> DescribeAccessPoints(
      const util::Context& ctx, const DescribeAccessPointsInput& in,
      const std::vector<CallOption>& opts = {}) override;
  util::Result<DescribeFileSystemsOutput> DescribeFileSystems(
      const util::Context& ctx, const DescribeFileSystemsInput& in,
      const std::vector<CallOption>& opts = {}) override;
  util::Result<DescribeMountTargetsOutput> DescribeMountTargets(
      const util::Context& ctx, const DescribeMountTargetsInput& in,
      const std::vector<CallOption>& opts = {}) override;

  const std::string& endpoint() const { return endpoint_; }

 private:
  util::Result<http::HttpResponse> Send(const util::Context& ctx, std::string_view operation,
                                        http::HttpRequest request,
                                        const std::vector<CallOption>& opts);

  ApiCaller caller_;
  std::string endpoint_;
  std::shared_ptr<Retryer> default_retryer_;
};

// The JSON wire format, exposed for the benchmarks and tests.
namespace efs_wire {
std::string CreateAccessPointBody(const CreateAccessPointInput& in);
util::Result<CreateAccessPointOutput> ParseCreateAccessPoint(std::string_view body);
util::Result<DescribeAccessPointsOutput> ParseDescribeAccessPoints(std::string_view body);
util::Result<DescribeFileSystemsOutput> ParseDescribeFileSystems(std::string_view body);
util::Result<DescribeMountTargetsOutput> ParseDescribeMountTargets(std::string_view body);
// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string PercentEncode(std::string_view s);
}  // namespace efs_wire

// One-line "{Member:value ...}" text of a record (Go's %+v); absent members print "<nil>".
std::string ToString(const Tag& v);
std::string ToString(const PosixUser& v);
std::string ToString(const CreationInfo& v);
std::string ToString(const RootDirectory& v);
std::string ToString(const AccessPointDescription& v);
std::string ToString(const FileSystemDescription& v);
std::string ToString(const MountTargetDescription& v);
std::string ToString(const CreateAccessPointInput& v);
std::string ToString(const DeleteAccessPointInput& v);
std::string ToString(const DeleteAccessPointOutput& v);
std::string ToString(const DescribeAccessPointsInput& v);
std::string ToString(const DescribeAccessPointsOutput& v);
std::string ToString(const DescribeFileSystemsInput& v);
std::string ToString(const DescribeFileSystemsOutput& v);
std::string ToString(const DescribeMountTargetsInput& v);
std::string ToString(const DescribeMountTargetsOutput& v);

// Records whose ToString() is declared above format with it: fmt::format("{}", input).
template <class T>
concept EfsRecord = requires(const T& v) {
  { vellomir::aws::ToString(v) } -> std::same_as<std::string>;
};

}  // namespace vellomir::aws

template <vellomir::aws::EfsRecord T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vellomir::aws::ToString(v), ctx);
  }
};
