// A loopback stand-in for the AWS endpoints the driver talks to, for tests.
//
// One HTTP server on 127.0.0.1 (ephemeral port) serves, side by side:
//   - the EFS REST API (2015-02-01): access points, file systems, mount targets;
//   - STS (AssumeRole, AssumeRoleWithWebIdentity) in its query/XML form;
//   - IMDSv2 (session token, meta-data, instance identity document, role credentials);
//   - a task metadata document under /task-metadata and container credentials.
// EFS and AssumeRole requests must carry a valid SigV4 signature made with a key the test
// registered or temporary credentials this server issued. State lives in memory; every
// method is thread-safe, so tests may drive and inspect the fake while clients call it.
//
// Example:
//   FakeAwsServer aws;
//   aws.AddAccessKey("AKIDEXAMPLE", "secret");
//   aws.AddFileSystem({.file_system_id = "fs-1234", .mount_targets = {{.az_name = "us-east-1a"}}});
//   aws.InjectErrors(FakeAwsServer::kCreateAccessPoint, "ThrottlingException", 429, 2);
//   aws.InjectConnectionDrops(FakeAwsServer::kDescribeAccessPoints, 1);
//   aws.SetDataPlaneDir(local_efs.dir());  // optional: lets the test mount helper mount
//   ... point AWS_ENDPOINT_URL at aws.Url() and run the code under test ...
//   EXPECT_EQ(aws.CallCount(FakeAwsServer::kCreateAccessPoint), 3);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomir::fakes {

// Every member of the records below has an initializer, so a test may name only the fields
// it cares about in a designated initializer.

struct FakeMountTarget {
  std::string mount_target_id{};  // generated ("fsmt-...") when empty
  std::string az_name{};          // "us-east-1a"
  std::string az_id{};            // "use1-az1"
  std::string ip_address{};       // "10.0.0.1"
  std::string life_cycle_state = "available";
};

struct FakeFileSystem {
  std::string file_system_id{};  // "fs-..."
  std::vector<FakeMountTarget> mount_targets{};
};

struct FakePosixUser {
  int64_t uid = 0;
  int64_t gid = 0;
  std::vector<int64_t> secondary_gids{};
};

struct FakeCreationInfo {
  int64_t owner_uid = 0;
  int64_t owner_gid = 0;
  std::string permissions{};  // octal text, "0755"
};

struct FakeRootDirectory {
  std::string path{};
  std::optional<FakeCreationInfo> creation_info{};
};

// An access point as the fake stores it; what DescribeAccessPoints reports.
struct FakeAccessPoint {
  std::string access_point_id{};  // "fsap-" + 17 hex digits; generated when seeded empty
  std::string access_point_arn{};
  std::string file_system_id{};
  std::string client_token{};
  std::optional<FakePosixUser> posix_user{};
  std::optional<FakeRootDirectory> root_directory{};
  std::vector<std::pair<std::string, std::string>> tags{};  // in request order
  std::string life_cycle_state = "available";
};

// What IMDS reports about "this" instance.
struct FakeInstanceIdentity {
  std::string instance_id = "i-0123456789abcdef0";
  std::string region = "us-east-1";
  std::string availability_zone = "us-east-1a";
  std::string availability_zone_id = "use1-az1";
  std::string account_id = "123456789012";
  std::string instance_type = "m5.large";
  std::string private_ip = "10.0.0.10";
};

enum class ImdsMode {
  kAvailable,
  kNotFound,          // every IMDS path answers 404
  kBrokenConnection,  // the connection closes before the body arrives
};

// One request as the fake saw it, for assertions about who called what.
struct RecordedRequest {
  std::string op{};             // one of the operation names below, or "" when unrouted
  std::string method{};         // "GET", ...
  std::string target{};         // raw request target, query included
  std::string access_key_id{};  // the key that signed it; empty for unsigned requests
  int status = 0;               // the status the fake answered; 0 for a dropped connection
};

class FakeAwsServer {
 public:
  // Operation names for CallCount, InjectErrors, SetThrottleRate and SetLatency.
  static constexpr std::string_view kCreateAccessPoint = "CreateAccessPoint";
  static constexpr std::string_view kDeleteAccessPoint = "DeleteAccessPoint";
  static constexpr std::string_view kDescribeAccessPoints = "DescribeAccessPoints";
  static constexpr std::string_view kDescribeFileSystems = "DescribeFileSystems";
  static constexpr std::string_view kDescribeMountTargets = "DescribeMountTargets";
  static constexpr std::string_view kAssumeRole = "AssumeRole";
  static constexpr std::string_view kAssumeRoleWithWebIdentity = "AssumeRoleWithWebIdentity";
  static constexpr std::string_view kImdsToken = "ImdsGetToken";     // PUT /latest/api/token
  static constexpr std::string_view kImdsGet = "ImdsGet";            // GET /latest/...
  static constexpr std::string_view kTaskMetadata = "TaskMetadata";  // GET /task-metadata/task
  static constexpr std::string_view kContainerCredentials = "ContainerCredentials";

  // Starts serving before it returns; the destructor stops the server and joins its thread.
  FakeAwsServer();
  ~FakeAwsServer();
  FakeAwsServer(const FakeAwsServer&) = delete;
  FakeAwsServer& operator=(const FakeAwsServer&) = delete;

  // "http://127.0.0.1:PORT": the endpoint of every service above.
  std::string Url() const;
  int Port() const;
  // Value for ECS_CONTAINER_METADATA_URI_V4 (the task document is this plus "/task").
  std::string TaskMetadataUri() const;
  // Value for AWS_CONTAINER_CREDENTIALS_FULL_URI.
  std::string ContainerCredentialsUri() const;

  // The region requests must be signed for (default "us-east-1") and the account that owns
  // everything (default "123456789012").
  void SetRegion(std::string region);
  std::string Region() const;
  std::string AccountId() const;

  // --- Identities ---
  // A long-term key pair accepted for signed requests.
  void AddAccessKey(std::string access_key_id, std::string secret_access_key);
  // A role that AssumeRole and AssumeRoleWithWebIdentity may assume.
  void AddRole(std::string role_arn);
  // A web identity token that AssumeRoleWithWebIdentity accepts.
  void AddWebIdentityToken(std::string token);
  // The token of the most recent AssumeRoleWithWebIdentity call, valid or not.
  std::string LastWebIdentityToken() const;
  // Lifetime of every temporary credential issued from now on (STS, IMDS, container);
  // without it STS uses DurationSeconds (default one hour) and the others six hours.
  void SetIssuedCredentialsLifetime(std::chrono::seconds lifetime);
  // Makes every temporary credential issued so far expired.
  void ExpireIssuedCredentials();
  // Moves the fake's clock, to exercise the 5-minute signature time window.
  void SetClockSkew(std::chrono::seconds skew);

  // --- EFS state ---
  void AddFileSystem(FakeFileSystem fs);
  // Stores an access point directly (no API call, no limit); returns its ID.
  std::string AddAccessPoint(FakeAccessPoint ap);
  // Every stored access point, in creation order.
  std::vector<FakeAccessPoint> AccessPoints() const;
  std::optional<FakeAccessPoint> GetAccessPoint(std::string_view access_point_id) const;
  // How many access points one file system may hold (default 10000, the service's limit).
  // DescribeAccessPoints pages them like the service: MaxResults (default 100) up to 1000 per
  // page, and a NextToken that stays valid while access points come and go.
  void SetAccessPointLimit(size_t limit);
  // Every EFS call naming this file system or access point (or an access point of this
  // file system) answers 403 AccessDeniedException.
  void DenyAccess(std::string resource_id);
  // Keeps `dir` in step with the EFS state from now on, in the layout the test mount helper
  // (tools/local-efs/mount.efs) reads: dir/fs/<id>/ for every file system and
  // dir/access-points/<id> for every access point, removed when the API deletes it. File
  // system directories are never removed: they hold the data. An ID that is not plain
  // (letters, digits and "-") gets no file, so the helper does not find it.
  void SetDataPlaneDir(std::string dir);

  // --- Instance metadata, task metadata, container credentials ---
  void SetInstanceIdentity(FakeInstanceIdentity identity);
  void SetImdsMode(ImdsMode mode);
  // The role listed under iam/security-credentials/; empty (the default) lists none.
  void SetInstanceRole(std::string role_name);
  // The document served at TaskMetadataUri() + "/task"; 404 until set.
  void SetTaskMetadata(std::string document, int http_status = 200);
  // Enables the container credentials endpoint, which requires this Authorization value.
  void SetContainerCredentialsToken(std::string authorization);

  // --- Fault injection and observation ---
  // The next `count` calls of `op` answer this error (in the op's own error shape).
  void InjectErrors(std::string_view op, std::string code, int http_status, int count);
  // The next `count` calls of `op` get no answer at all: the connection closes once the
  // request has arrived (the client reads an empty reply), as when a server or a load
  // balancer drops it. Such a call changes nothing and uses up no InjectErrors fault.
  void InjectConnectionDrops(std::string_view op, int count);
  // The next `count` calls of `op` are carried out, but the connection closes before the
  // answer goes out: the client cannot tell whether the call happened.
  void InjectLostAnswers(std::string_view op, int count);
  // Access points created through the API from now on stay out of DescribeAccessPoints
  // listings by file system for `lag` after their creation, as a listing of the service may
  // lag behind a creation; described by ID, they show at once. Zero (the default) removes it.
  void SetListingLag(std::chrono::milliseconds lag);
  // Each call of `op` is throttled with this probability, from a seeded generator.
  void SetThrottleRate(std::string_view op, double fraction);
  // Calls of `op` beyond `per_second` (a token bucket holding one second's worth, full at
  // first) are throttled, as the service throttles an account; 0 removes the limit.
  void SetRateLimit(std::string_view op, double per_second);
  void SetSeed(uint64_t seed);
  // A fixed delay before every call of `op` is carried out and answered: an access point a
  // DeleteAccessPoint removes stays until the delay is over, a listing shows the state after it.
  void SetLatency(std::string_view op, std::chrono::milliseconds latency);
  // Requests routed to `op`, whatever they were answered.
  int CallCount(std::string_view op) const;
  std::vector<RecordedRequest> Requests() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellomir::fakes
