/*
 * Checks the EFS client end to end against a loopback HTTP server, plus its JSON decoders and
 * record text. Most tests build a Fixture with a canned handler, make a call through the client,
 * then check either the request the server recorded or the typed result or error that came back.
 * The decoder test for the other operations calls the efs_wire functions directly, and the text
 * test needs only a record. Each Fixture has its own server and client, so recorded requests and
 * retry quota do not leak between tests or table rows.
 */
#include "pkg/cloud/aws/efs_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/cloud/aws/api_call_test_http.h"

namespace vellomir::aws {
namespace {

using nlohmann::json;
using testing::HttplibClient;
using testing::RecordingServer;
using testing::StaticCredentials;

// An EFS client pointed at a loopback server that answers with `handler`.
struct Fixture {
  // The endpoint is given a trailing slash on purpose: the expected targets start with a single
  // "/2015-02-01", so the client has to join base and path without doubling it. The sleep function
  // returns at once, true unless the context is done, so tests that retry do not wait for real
  // backoff.
  explicit Fixture(RecordingServer::Handler handler)
      : server(std::move(handler)),
        efs(std::make_shared<HttplibClient>(),
            std::make_shared<StaticCredentials>(Credentials{.access_key_id = "AKID",
                                                            .secret_access_key = "secret",
                                                            .session_token = "",
                                                            .expiration = std::nullopt,
                                                            .source = "test"}),
            "eu-west-1", server.url() + "/",
            [](const util::Context& ctx, std::chrono::nanoseconds) { return !ctx.Done(); }) {}

  // Must stay declared before efs. Members are initialized in declaration order and the client's
  // endpoint comes from server.url(); they are destroyed in reverse, so the client goes away
  // before the server it talks to.
  RecordingServer server;
  EfsClient efs;
  util::Context ctx = util::Context::Background();
};

// The handler owns copies of the status and body, so it can outlive the arguments. It ignores the
// request and gives the same answer each time, which the retry test relies on to fail on each
// attempt.
RecordingServer::Handler Json(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

// Each row makes one call and names the exact method, target and JSON body the server should see.
// To cover a new request member, set it in a row and extend the expected target or body.
TEST(EfsClientTest, RequestShapes) {
  const struct {
    const char* name;
    std::function<bool(EfsClient&, const util::Context&)> call;
    const char* method;
    const char* target;
    const char* body;  // JSON, or "" for none
  } cases[] = {
      {"CreateAccessPoint",
       [](EfsClient& efs, const util::Context& ctx) {
         // The quote in the tag value checks JSON escaping. The empty secondary_gids must be left
         // out of the body rather than sent as an empty list, so the expected PosixUser has only
         // Uid and Gid.
         CreateAccessPointInput in{
             .client_token = "tok-1",
             .file_system_id = "fs-123",
             .posix_user = PosixUser{.uid = 1001, .gid = 50000, .secondary_gids = {}},
             .root_directory = RootDirectory{.path = "/dynamic/pvc-1",
                                             .creation_info = CreationInfo{.owner_uid = 1001,
                                                                           .owner_gid = 50000,
                                                                           .permissions = "0700"}},
             .tags = {{"efs.vellomir.io/cluster", "true"}, {"team", "a\"b"}}};
         return efs.CreateAccessPoint(ctx, in).has_value();
       },
       "POST", "/2015-02-01/access-points",
       R"({"ClientToken":"tok-1","FileSystemId":"fs-123",
           "PosixUser":{"Uid":1001,"Gid":50000},
           "RootDirectory":{"Path":"/dynamic/pvc-1",
                            "CreationInfo":{"OwnerUid":1001,"OwnerGid":50000,"Permissions":"0700"}},
           "Tags":[{"Key":"efs.vellomir.io/cluster","Value":"true"},{"Key":"team","Value":"a\"b"}]})"},
      {"CreateAccessPoint, secondary groups and empty permissions",
       [](EfsClient& efs, const util::Context& ctx) {
         // Zero IDs and empty permissions are values, not absences: once the optional PosixUser or
         // CreationInfo is set, its scalars are written even when 0 or "". The unset path and the
         // empty tags, by contrast, must leave no member behind.
         CreateAccessPointInput in{
             .client_token = "t",
             .file_system_id = "fs-1",
             .posix_user = PosixUser{.uid = 0, .gid = 0, .secondary_gids = {7, 8}},
             .root_directory = RootDirectory{.path = std::nullopt,
                                             .creation_info = CreationInfo{.permissions = ""}}};
         return efs.CreateAccessPoint(ctx, in).has_value();
       },
       "POST", "/2015-02-01/access-points",
       R"({"ClientToken":"t","FileSystemId":"fs-1",
           "PosixUser":{"Uid":0,"Gid":0,"SecondaryGids":[7,8]},
           "RootDirectory":{"CreationInfo":{"OwnerUid":0,"OwnerGid":0,"Permissions":""}}})"},
      {"DeleteAccessPoint, ID encoded as one path segment",
       [](EfsClient& efs, const util::Context& ctx) {
         // The ID holds characters that would change the path if sent raw: "/../" could resolve to
         // another resource. Each slash becomes %2F and the space %20, while dots are unreserved
         // and stay, so the whole ID remains one segment.
         return efs.DeleteAccessPoint(ctx, {.access_point_id = "fsap-1/../x y"}).has_value();
       },
       "DELETE", "/2015-02-01/access-points/fsap-1%2F..%2Fx%20y", ""},
      {"DescribeAccessPoints by file system",
       [](EfsClient& efs, const util::Context& ctx) {
         // A page token is opaque and may hold query syntax. Unencoded, the "&" in "a+b=&c" would
         // end the parameter and "+" could be read as a space, so the target must carry
         // a%2Bb%3D%26c.
         return efs
             .DescribeAccessPoints(
                 ctx, {.file_system_id = "fs-1", .max_results = 1000, .next_token = "a+b=&c"})
             .has_value();
       },
       "GET", "/2015-02-01/access-points?FileSystemId=fs-1&MaxResults=1000&NextToken=a%2Bb%3D%26c",
       ""},
      {"DescribeAccessPoints by ID",
       [](EfsClient& efs, const util::Context& ctx) {
         // Filters that are not set must leave no trace in the query, not even an empty
         // "FileSystemId=".
         return efs.DescribeAccessPoints(ctx, {.access_point_id = "fsap-9"}).has_value();
       },
       "GET", "/2015-02-01/access-points?AccessPointId=fsap-9", ""},
      {"DescribeFileSystems",
       [](EfsClient& efs, const util::Context& ctx) {
         // The record sets file_system_id first, yet CreationToken comes first in the target: the
         // expected parameters are in order of their wire names, not of the struct's members.
         return efs
             .DescribeFileSystems(
                 ctx,
                 {.file_system_id = "fs-1", .creation_token = "ct", .marker = "m", .max_items = 10})
             .has_value();
       },
       "GET", "/2015-02-01/file-systems?CreationToken=ct&FileSystemId=fs-1&Marker=m&MaxItems=10",
       ""},
      {"DescribeMountTargets",
       [](EfsClient& efs, const util::Context& ctx) {
         return efs.DescribeMountTargets(ctx, {.file_system_id = "fs-1"}).has_value();
       },
       "GET", "/2015-02-01/mount-targets?FileSystemId=fs-1", ""},
      {"DescribeMountTargets, every filter",
       [](EfsClient& efs, const util::Context& ctx) {
         // With each filter set, the name order is plain to see: AccessPointId, FileSystemId,
         // Marker, MaxItems, MountTargetId. Marker precedes MaxItems because "r" sorts before "x".
         return efs
             .DescribeMountTargets(ctx, {.file_system_id = "fs-1",
                                         .mount_target_id = "fsmt-1",
                                         .access_point_id = "fsap-1",
                                         .marker = "m",
                                         .max_items = 5})
             .has_value();
       },
       "GET",
       "/2015-02-01/mount-targets?AccessPointId=fsap-1&FileSystemId=fs-1&Marker=m&MaxItems=5&"
       "MountTargetId=fsmt-1",
       ""},
  };
  for (const auto& c : cases) {
    // These are the smallest answers the client accepts as success: 204 with no body for a delete,
    // and an empty object elsewhere, since the answers' members are optional and absent lists read
    // as empty.
    Fixture f([](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "DELETE") {
        res.status = 204;
      } else {
        res.set_content("{}", "application/json");
      }
    });
    EXPECT_TRUE(c.call(f.efs, f.ctx)) << c.name;
    const auto seen = f.server.seen();
    // Guards the seen[0] accesses below and shows that a successful call sends exactly one
    // request. As an ASSERT it ends the whole test, so later rows do not run after it fails.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, c.method) << c.name;
    // The target is compared in its encoded form. Comparing a decoded path would hide the
    // difference between %2F and a real slash.
    EXPECT_EQ(seen[0].target, c.target) << c.name;
    // An empty expected string marks a request that must carry no body at all; it is tested first
    // because json::parse would throw on it.
    if (*c.body == '\0') {
      EXPECT_EQ(seen[0].body, "") << c.name;
    } else {
      // Both sides are parsed before comparing, so whitespace and member order do not matter and
      // the literals above can be laid out freely. The order of list elements, such as Tags, still
      // counts.
      EXPECT_EQ(json::parse(seen[0].body), json::parse(c.body)) << c.name;
      EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json") << c.name;
    }
    // The SigV4 credential scope reads date/region/service/aws4_request. Matching from the region
    // on checks that the request was signed for this region and service while leaving out the
    // date, which changes from day to day.
    EXPECT_NE(seen[0]
                  .headers.find("Authorization")
                  ->second.find("/eu-west-1/elasticfilesystem/aws4_request"),
              std::string::npos)
        << c.name;
  }
}

// The first access point is filled in and also has an unknown member, SomethingNew, which must be
// skipped so that additions by the service do not break decoding. The second has little more than
// an ID, to show how absent members come out.
TEST(EfsClientTest, ParsesDescribeAccessPoints) {
  Fixture f(Json(200, R"({
    "AccessPoints": [
      {"ClientToken": "tok-1", "Name": "n", "Tags": [{"Key": "k", "Value": "v"}],
       "AccessPointId": "fsap-1", "AccessPointArn": "arn:aws:elasticfilesystem:x",
       "FileSystemId": "fs-1", "PosixUser": {"Uid": 1001, "Gid": 50001, "SecondaryGids": [3]},
       "RootDirectory": {"Path": "/a", "CreationInfo": {"OwnerUid": 1, "OwnerGid": 2,
                                                        "Permissions": "0755"}},
       "OwnerId": "123456789012", "LifeCycleState": "available", "SomethingNew": {"x": 1}},
      {"AccessPointId": "fsap-2", "PosixUser": null}
    ],
    "NextToken": "next"})"));
  auto out = f.efs.DescribeAccessPoints(f.ctx, {.file_system_id = "fs-1"});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->access_points.size(), 2u);
  const auto& a = out->access_points[0];
  // Comparing an optional with a plain value is false when the optional is empty, so these checks
  // cover presence too. Only the optionals that are dereferenced, such as posix_user, need an
  // ASSERT first.
  EXPECT_EQ(a.client_token, "tok-1");
  EXPECT_EQ(a.access_point_id, "fsap-1");
  EXPECT_EQ(a.file_system_id, "fs-1");
  ASSERT_TRUE(a.posix_user);
  EXPECT_EQ(a.posix_user->uid, 1001);
  EXPECT_EQ(a.posix_user->gid, 50001);
  EXPECT_EQ(a.posix_user->secondary_gids, std::vector<int64_t>{3});
  ASSERT_TRUE(a.root_directory);
  EXPECT_EQ(a.root_directory->path, "/a");
  ASSERT_TRUE(a.root_directory->creation_info);
  EXPECT_EQ(a.root_directory->creation_info->permissions, "0755");
  EXPECT_EQ(a.life_cycle_state, "available");
  ASSERT_EQ(a.tags.size(), 1u);
  EXPECT_EQ(a.tags[0].value, "v");
  const auto& b = out->access_points[1];
  EXPECT_EQ(b.access_point_id, "fsap-2");
  // A JSON null must read as absent. Decoding it into a default PosixUser would instead report uid
  // 0 and gid 0, which is root.
  EXPECT_FALSE(b.posix_user);
  EXPECT_FALSE(b.root_directory);
  EXPECT_FALSE(b.client_token);
  EXPECT_EQ(out->next_token, "next");
  // Also covers the fmt formatter for records. Members print in name order, not in the order of
  // the struct; unset optionals print as <nil>, while the empty tags list prints as [].
  EXPECT_EQ(fmt::format("{}", b),
            "{AccessPointArn:<nil> AccessPointId:fsap-2 ClientToken:<nil> FileSystemId:<nil> "
            "LifeCycleState:<nil> Name:<nil> OwnerId:<nil> PosixUser:<nil> RootDirectory:<nil> "
            "Tags:[]}");
}

TEST(EfsClientTest, ParsesFileSystemsAndMountTargets) {
  // One server answers both operations, choosing by path. The first answer has only Marker and the
  // second only NextMarker, so a decoder that mixed up the two would fail the checks below.
  // SizeInBytes has no field in the record and must be ignored.
  Fixture f([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("file-systems") != std::string::npos) {
      res.set_content(R"({"FileSystems":[{"FileSystemId":"fs-1","LifeCycleState":"available",
          "NumberOfMountTargets":2,"Encrypted":true,"SizeInBytes":{"Value":6144},"Tags":[]}],
          "Marker":"m0"})",
                      "application/json");
    } else {
      res.set_content(R"({"MountTargets":[{"MountTargetId":"fsmt-1","FileSystemId":"fs-1",
          "SubnetId":"subnet-1","LifeCycleState":"available","IpAddress":"10.0.0.5",
          "NetworkInterfaceId":"eni-1","AvailabilityZoneId":"euw1-az1",
          "AvailabilityZoneName":"eu-west-1a","VpcId":"vpc-1","OwnerId":"1"}],
          "NextMarker":"m1"})",
                      "application/json");
    }
  });
  auto fs = f.efs.DescribeFileSystems(f.ctx, {.file_system_id = "fs-1"});
  ASSERT_TRUE(fs) << fs.error();
  ASSERT_EQ(fs->file_systems.size(), 1u);
  EXPECT_EQ(fs->file_systems[0].file_system_id, "fs-1");
  EXPECT_EQ(fs->file_systems[0].number_of_mount_targets, 2);
  EXPECT_EQ(fs->file_systems[0].encrypted, true);
  EXPECT_EQ(fs->marker, "m0");
  EXPECT_FALSE(fs->next_marker);

  auto mt = f.efs.DescribeMountTargets(f.ctx, {.file_system_id = "fs-1"});
  ASSERT_TRUE(mt) << mt.error();
  ASSERT_EQ(mt->mount_targets.size(), 1u);
  const auto& m = mt->mount_targets[0];
  EXPECT_EQ(m.mount_target_id, "fsmt-1");
  EXPECT_EQ(m.ip_address, "10.0.0.5");
  EXPECT_EQ(m.availability_zone_id, "euw1-az1");
  EXPECT_EQ(m.availability_zone_name, "eu-west-1a");
  EXPECT_EQ(m.life_cycle_state, "available");
  EXPECT_EQ(mt->next_marker, "m1");
}

// Each body arrives with status 200, so the failure comes from decoding alone. The error must name
// the path to the bad member: in the row with two access points the first is valid, so the path
// says AccessPoints[1]. Types are not coerced, so "1" is no integer, and 18446744073709551615 is
// an integer but exceeds int64_t, hence the separate range message.
TEST(EfsClientTest, MalformedAnswersAreClearErrors) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"<html><body>OK</body></html>",
       "could not read the DescribeAccessPoints answer: not valid JSON (28 bytes starting "
       "\"<html><body>OK</body></html>\")"},
      {R"({"AccessPoints":[{"AccessPointId":"fsap-1")",
       "could not read the DescribeAccessPoints answer: not valid JSON"},
      {"", "could not read the DescribeAccessPoints answer: not valid JSON"},
      {"[]", "could not read the DescribeAccessPoints answer: not a JSON object"},
      {R"({"AccessPoints":"none"})",
       "could not read the DescribeAccessPoints answer: member AccessPoints: expected a list"},
      {R"({"AccessPoints":[7]})",
       "could not read the DescribeAccessPoints answer: member AccessPoints[0]: expected an "
       "object"},
      {R"({"AccessPoints":[{},{"PosixUser":{"Gid":1}}]})",
       "could not read the DescribeAccessPoints answer: member AccessPoints[1].PosixUser.Uid: "
       "missing"},
      {R"({"AccessPoints":[{"PosixUser":{"Uid":"1","Gid":1}}]})",
       "could not read the DescribeAccessPoints answer: member AccessPoints[0].PosixUser.Uid: "
       "expected an integer"},
      {R"({"AccessPoints":[{"PosixUser":{"Uid":18446744073709551615,"Gid":1}}]})",
       "could not read the DescribeAccessPoints answer: member AccessPoints[0].PosixUser.Uid: "
       "integer out of range"},
      {R"({"AccessPoints":[{"RootDirectory":{"CreationInfo":{"OwnerUid":1,"OwnerGid":2}}}]})",
       "could not read the DescribeAccessPoints answer: member "
       "AccessPoints[0].RootDirectory.CreationInfo.Permissions: missing"},
      {R"({"AccessPoints":[{"Tags":[{"Key":"k"}]}]})",
       "could not read the DescribeAccessPoints answer: member AccessPoints[0].Tags[0].Value: "
       "missing"},
      {R"({"AccessPoints":[],"NextToken":5})",
       "could not read the DescribeAccessPoints answer: member NextToken: expected a string"},
  };
  for (const auto& c : cases) {
    Fixture f(Json(200, c.body));
    auto out = f.efs.DescribeAccessPoints(f.ctx, {.file_system_id = "fs-1"});
    ASSERT_FALSE(out) << c.body;
    // rfind with position 0 can match only at the start, so this is a prefix test. Rows may stop
    // before the quoted excerpt of the body that follows "not valid JSON"; the HTML row spells it
    // out, with its 28 bytes.
    EXPECT_EQ(out.error().message().rfind(c.error, 0), 0u) << c.body << "\n  got: " << out.error();
  }
  // Absent and null lists are empty lists.
  for (const char* body : {"{}", R"({"AccessPoints":null})"}) {
    Fixture f(Json(200, body));
    // The request sets no filter and still succeeds, so the describe call, unlike create and
    // delete, has no required field to reject.
    auto out = f.efs.DescribeAccessPoints(f.ctx, {});
    ASSERT_TRUE(out) << body;
    EXPECT_TRUE(out->access_points.empty());
  }
}

// The decoders of the other answers check their members the same way.
TEST(EfsClientTest, MalformedAnswersOfEveryOperation) {
  using Parse = std::function<util::Result<std::string>(std::string_view)>;
  // Turns each operation's own result type into a Result of text, so one Parse signature and one
  // table serve three decoders. Errors are passed on for the prefix check, and an unexpected
  // success becomes readable in the failure output.
  auto text = [](auto result) -> util::Result<std::string> {
    if (!result) return util::Fail(result.error());
    return fmt::format("{}", *result);
  };
  const Parse create = [&](std::string_view b) {
    return text(efs_wire::ParseCreateAccessPoint(b));
  };
  const Parse file_systems = [&](std::string_view b) {
    return text(efs_wire::ParseDescribeFileSystems(b));
  };
  const Parse mount_targets = [&](std::string_view b) {
    return text(efs_wire::ParseDescribeMountTargets(b));
  };
  // The rows hold references to the Parse objects above, which therefore have to outlive the
  // table. Two cases are easy to confuse: 1e40 and 3.5 are parsed as floating point and give
  // "expected an integer", while 18446744073709551615 is parsed as an integer and gives "out of
  // range". A null list element is an error, though a null list is not.
  const struct {
    const Parse& parse;
    const char* body;
    const char* error;
  } cases[] = {
      {create, "null", "could not read the CreateAccessPoint answer: not a JSON object"},
      {create, R"({"AccessPointId":["fsap-1"]})",
       "could not read the CreateAccessPoint answer: member AccessPointId: expected a string"},
      {create, R"({"PosixUser":[1,2]})",
       "could not read the CreateAccessPoint answer: member PosixUser: expected an object"},
      {create, R"({"PosixUser":{"Uid":1,"Gid":2,"SecondaryGids":[3,18446744073709551615]}})",
       "could not read the CreateAccessPoint answer: member PosixUser.SecondaryGids[1]: integer "
       "out of range"},
      {create, R"({"PosixUser":{"Uid":1,"Gid":2,"SecondaryGids":[3.5]}})",
       "could not read the CreateAccessPoint answer: member PosixUser.SecondaryGids[0]: expected "
       "an integer"},
      {create, R"({"PosixUser":{"Uid":1e40,"Gid":2}})",
       "could not read the CreateAccessPoint answer: member PosixUser.Uid: expected an integer"},
      {create, R"({"RootDirectory":{"Path":7}})",
       "could not read the CreateAccessPoint answer: member RootDirectory.Path: expected a "
       "string"},
      {file_systems, R"({"FileSystems":{"FileSystemId":"fs-1"}})",
       "could not read the DescribeFileSystems answer: member FileSystems: expected a list"},
      {file_systems, R"({"FileSystems":[null]})",
       "could not read the DescribeFileSystems answer: member FileSystems[0]: expected an object"},
      {file_systems, R"({"FileSystems":[{"NumberOfMountTargets":"2"}]})",
       "could not read the DescribeFileSystems answer: member "
       "FileSystems[0].NumberOfMountTargets: expected an integer"},
      {file_systems, R"({"FileSystems":[{"Encrypted":"true"}]})",
       "could not read the DescribeFileSystems answer: member FileSystems[0].Encrypted: "
       "expected a boolean"},
      {file_systems, R"({"FileSystems":[{"Tags":[{"Key":1,"Value":"v"}]}]})",
       "could not read the DescribeFileSystems answer: member FileSystems[0].Tags[0].Key: "
       "expected a string"},
      {file_systems, R"({"FileSystems":[],"NextMarker":{}})",
       "could not read the DescribeFileSystems answer: member NextMarker: expected a string"},
      {mount_targets, "[]", "could not read the DescribeMountTargets answer: not a JSON object"},
      {mount_targets, R"({"MountTargets":[{"IpAddress":167772165}]})",
       "could not read the DescribeMountTargets answer: member MountTargets[0].IpAddress: "
       "expected a string"},
      {mount_targets, R"({"MountTargets":[{"AvailabilityZoneName":true}]})",
       "could not read the DescribeMountTargets answer: member "
       "MountTargets[0].AvailabilityZoneName: expected a string"},
  };
  for (const auto& c : cases) {
    auto out = c.parse(c.body);
    // On failure the message dereferences the result, which is fine here because that branch is
    // reached only when the result holds a value.
    ASSERT_FALSE(out) << c.body << "\n  got: " << *out;
    EXPECT_EQ(out.error().message().rfind(c.error, 0), 0u) << c.body << "\n  got: " << out.error();
  }
}

// Error answers whose body is not the expected document still become typed API errors that
// keep the status, never a crash.
TEST(EfsClientTest, MalformedErrorAnswersAreTyped) {
  // Each row spoils a different part: an error code of the wrong type or a body that is not an
  // object falls back to UnknownError, while a usable code with a bad Message keeps the code and
  // leaves the text after the colon empty.
  const struct {
    int status;
    const char* body;
    const char* message;
  } cases[] = {
      {400, R"({"ErrorCode":404,"Message":["gone"]})", "api error UnknownError: HTTP 400 answer"},
      {403, "null",
       "api error UnknownError: HTTP 403 answer with a JSON body that is not an object"},
      {409, R"({"ErrorCode":"AccessPointAlreadyExists","Message":{"text":"x"}})",
       "api error AccessPointAlreadyExists: "},
  };
  for (const auto& c : cases) {
    Fixture f(Json(c.status, c.body));
    auto out = f.efs.DeleteAccessPoint(f.ctx, {.access_point_id = "fsap-1"});
    ASSERT_FALSE(out) << c.body;
    // A substring is enough because the operation and status come before this part of the message.
    // The leading :: picks gmock's namespace, since plain "testing" is used above for the HTTP
    // test helpers.
    EXPECT_THAT(out.error().message(), ::testing::HasSubstr(c.message)) << c.body;
    // Callers branch on the typed error rather than on its text, so the ApiError must be reachable
    // from the returned error and must carry the status even when the body told nothing.
    const auto* api = util::As<ApiError>(out.error());
    ASSERT_NE(api, nullptr) << c.body;
    EXPECT_EQ(api->http_status, c.status) << c.body;
  }
}

// The error type header carries extra text after a colon, while the body has the bare name. The
// resulting code must be the bare name, or comparisons against "AccessPointNotFound" would fail.
TEST(EfsClientTest, ServiceErrorsAreTyped) {
  Fixture f([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("x-amzn-ErrorType", "AccessPointNotFound:http://internal/");
    res.set_header("x-amzn-RequestId", "rid-7");
    res.set_content(R"({"ErrorCode":"AccessPointNotFound","Message":"fsap-1 not found"})",
                    "application/json");
  });
  auto out = f.efs.DeleteAccessPoint(f.ctx, {.access_point_id = "fsap-1"});
  ASSERT_FALSE(out);
  // The full text is compared, so this pins the order in which the layers wrap each other:
  // operation, then status and request ID, then the service's code and message.
  EXPECT_EQ(out.error().message(),
            "operation error EFS: DeleteAccessPoint, https response error StatusCode: 404, "
            "RequestID: rid-7, api error AccessPointNotFound: fsap-1 not found");
  const auto* api = util::As<ApiError>(out.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, "AccessPointNotFound");
}

// A retryer given through a call option must apply to that call only, and the next call must fall
// back to the client's own. The server always answers 500, so the number of requests equals the
// number of attempts allowed.
TEST(EfsClientTest, PerCallOptionChoosesTheRetryPolicy) {
  Fixture f(Json(500, R"({"__type":"InternalFailure"})"));
  auto two = std::make_shared<StandardRetryer>(StandardRetryerOptions{.max_attempts = 2});
  auto out = f.efs.DescribeMountTargets(f.ctx, {.file_system_id = "fs-1"},
                                        {[&](CallOptions& o) { o.retryer = two; }});
  ASSERT_FALSE(out);
  EXPECT_EQ(f.server.seen().size(), 2u);
  // Two attempts mean one retry. Standard mode starts with a quota of 500 and charges 5 for such a
  // retry, which leaves 495; nothing is given back because the call failed. Reading it from two
  // also shows that the client used this very object.
  EXPECT_EQ(two->AvailableQuota(), 495);

  ASSERT_FALSE(f.efs.DescribeMountTargets(f.ctx, {.file_system_id = "fs-1"}));
  // The server's list keeps growing over the Fixture's life: 2 requests from the first call plus 3
  // from this one make 5.
  EXPECT_EQ(f.server.seen().size(), 5u) << "the client's own policy makes 3 attempts";
}

// Required fields are checked before anything is sent. The server would answer 200 to any request,
// so the errors can come only from the client, and an empty string counts as missing.
TEST(EfsClientTest, MissingRequiredFieldsSendNothing) {
  Fixture f(Json(200, "{}"));
  auto del = f.efs.DeleteAccessPoint(f.ctx, {});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(),
            "operation error EFS: DeleteAccessPoint, missing required field "
            "DeleteAccessPointInput.AccessPointId");
  // With client_token set, file_system_id is the only plain string left empty, so the error must
  // name that field.
  auto create = f.efs.CreateAccessPoint(f.ctx, {.client_token = "t"});
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().message(),
            "operation error EFS: CreateAccessPoint, missing required field "
            "CreateAccessPointInput.FileSystemId");
  // Covers both calls above: neither may reach the server.
  EXPECT_TRUE(f.server.seen().empty());
}

TEST(EfsClientTest, RecordText) {
  CreateAccessPointInput in{
      .client_token = "tok",
      .file_system_id = "fs-1",
      .posix_user = PosixUser{.uid = 1, .gid = 2, .secondary_gids = {}},
      .root_directory =
          RootDirectory{
              .path = "/p",
              .creation_info = CreationInfo{.owner_uid = 1, .owner_gid = 2, .permissions = "0700"}},
      .tags = {{"k", "v"}}};
  // Pins the log text of nested records. Set optionals print their value without a wrapper, and
  // strings are not quoted. The order is not simply that of the struct: PosixUser prints Gid, Uid,
  // then SecondaryGids, and CreationInfo comes before Path.
  EXPECT_EQ(fmt::format("{}", in),
            "{ClientToken:tok FileSystemId:fs-1 PosixUser:{Gid:2 Uid:1 SecondaryGids:[]} "
            "RootDirectory:{CreationInfo:{OwnerGid:2 OwnerUid:1 Permissions:0700} Path:/p} "
            "Tags:[{Key:k Value:v}]}");
}

}  // namespace
}  // namespace vellomir::aws
