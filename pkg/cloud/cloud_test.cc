/*
 * Tests the cloud facade, mostly by building it with createCloud against a fake AWS server that
 * environment variables point it to. The fixture registers the key and a file system first, then
 * each test seeds what it needs, builds its own facade and calls it. Results are checked against
 * the server's stored state, its request log and call counts, captured log lines, the error metric
 * and the state of the retry policies. Where the fake cannot give the wanted answer, a scripted
 * EFS client is handed straight to the cloud class, with no server or environment involved.
 * Injected errors live in the shared fake server, so tests that leave some unused take them back.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "pkg/cloud/aws/retry.h"
#include "pkg/cloud/cloud_impl.h"
#include "pkg/cloud/test_env.h"
#include "pkg/metrics/instruments.h"
#include "test/fakes/fake_aws_server.h"
#include "test/support/temp_dir.h"

namespace vellomir::cloud {
namespace {

using fakes::FakeAwsServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Registered with the fake server and put in the environment as the base key. The role test also
// compares request signers with it.
constexpr char kAccessKey[] = "AKIDFACADETEST";
constexpr char kFs[] = "fs-0123456789abcdef0";

// The least a create call needs here: Uid, Gid, capacity and tags stay at their defaults, and the
// client token is passed separately by the caller.
AccessPointOptions OptionsFor(const std::string& fileSystemId, const std::string& path = "/x") {
  AccessPointOptions options;
  options.FileSystemId = fileSystemId;
  options.DirectoryPath = path;
  options.DirectoryPerms = "0755";
  return options;
}

// The facade against the fake AWS server, found through the environment as in production.
class CloudTest : public ::testing::Test {
 protected:
  CloudTest() {
    // Comes before the Set calls, so that isolating the environment cannot undo them.
    env_.Isolate();
    aws_.AddAccessKey(kAccessKey, "facade-secret");
    env_.Set("AWS_ACCESS_KEY_ID", kAccessKey);
    env_.Set("AWS_SECRET_ACCESS_KEY", "facade-secret");
    // EFS, STS and instance metadata all point at the same server, so its one request log holds
    // role assumption and file system calls together, which the role test reads.
    env_.Set("AWS_ENDPOINT_URL_EFS", aws_.Url());
    env_.Set("AWS_ENDPOINT_URL_STS", aws_.Url());
    env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", aws_.Url());
    // Two mount targets in different zones, with the life cycle state left at its default, which
    // the mount target tests treat as available. Their names, zone IDs and addresses are repeated
    // as expected values further down.
    aws_.AddFileSystem(
        {.file_system_id = kFs,
         .mount_targets = {
             {.az_name = "us-east-1a", .az_id = "use1-az1", .ip_address = "10.0.1.1"},
             {.az_name = "us-east-1b", .az_id = "use1-az2", .ip_address = "10.0.2.1"},
         }});
  }

  // ASSERT macros return void and cannot be used in a function that returns a value, so a failed
  // creation is recorded with EXPECT and comes back as nullptr. The message reads made.error()
  // only in the failure branch, when there is an error to read.
  std::shared_ptr<Cloud> NewFacade(const std::string& roleArn = "", bool adaptive = true) {
    // Back-off waits are skipped; the retry policies still count every attempt.
    cloudDependencies deps;
    deps.sleep = [](const util::Context&, std::chrono::nanoseconds) { return true; };
    auto made = createCloud(util::Context::Background(), roleArn, adaptive, deps);
    EXPECT_TRUE(made.has_value()) << made.error();
    return made ? *made : nullptr;
  }

  // Reaches through the Cloud interface to the concrete class, which is where the retry policies
  // can be read. The cast to a reference throws std::bad_cast for any other implementation.
  static const retryManager& Policies(const std::shared_ptr<Cloud>& c) {
    return dynamic_cast<const cloud&>(*c).rm();
  }
  // Tells whether a throttle has switched on the rate limiter of one policy. The cast throws
  // std::bad_cast for a retryer that is not adaptive, so it is called on facades built with the
  // default adaptive = true.
  static bool Throttled(const std::shared_ptr<aws::Retryer>& retryer) {
    return dynamic_cast<const aws::AdaptiveRetryer&>(*retryer).LimiterState().enabled;
  }

  // Declared before aws_ and so destroyed after it: the variables that name the server stay in
  // place until the server is gone.
  testing::ScopedEnv env_;
  FakeAwsServer aws_;
  util::Context ctx_ = util::Context::Background();
};

TEST_F(CloudTest, CreateAccessPointSendsTheOptionsAndReturnsTheCapacity) {
  auto c = NewFacade();
  // The capacity is 5 * 1024^3, which is above 2^32, so cutting it to 32 bits anywhere on the way
  // would change the value checked below. Uid and Gid differ so that a swap shows.
  AccessPointOptions options{.CapacityGiB = 5368709120,
                             .FileSystemId = kFs,
                             .Uid = 50001,
                             .Gid = 50002,
                             .DirectoryPerms = "0750",
                             .DirectoryPath = "/dynamic/pvc-1",
                             .Tags = {{"efs.vellomir.io/cluster", "true"}, {"team", "a"}}};
  auto ap = c->CreateAccessPoint(ctx_, "token-1", options);
  ASSERT_TRUE(ap) << ap.error();
  EXPECT_THAT(ap->AccessPointId, StartsWith("fsap-"));
  EXPECT_EQ(ap->FileSystemId, kFs);
  EXPECT_EQ(ap->CapacityGiB, 5368709120);
  // The returned value does not echo the root directory or the POSIX user, although both were
  // sent. The stored access point is checked for them instead.
  EXPECT_EQ(ap->AccessPointRootDir, "");
  EXPECT_FALSE(ap->PosixUser);

  // Read from the server rather than from the facade's reply, which proves that the options really
  // went out in the request.
  auto stored = aws_.GetAccessPoint(ap->AccessPointId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->client_token, "token-1");
  ASSERT_TRUE(stored->posix_user);
  EXPECT_EQ(stored->posix_user->uid, 50001);
  EXPECT_EQ(stored->posix_user->gid, 50002);
  EXPECT_TRUE(stored->posix_user->secondary_gids.empty());
  ASSERT_TRUE(stored->root_directory && stored->root_directory->creation_info);
  EXPECT_EQ(stored->root_directory->path, "/dynamic/pvc-1");
  // Uid and Gid are used twice: as the POSIX user of the access point and as the owner of the root
  // directory created for it.
  EXPECT_EQ(stored->root_directory->creation_info->owner_uid, 50001);
  EXPECT_EQ(stored->root_directory->creation_info->owner_gid, 50002);
  EXPECT_EQ(stored->root_directory->creation_info->permissions, "0750");
  // Tags pass through a map into a list, so their order is not part of what is checked.
  EXPECT_THAT(stored->tags,
              ::testing::UnorderedElementsAre(
                  std::pair<std::string, std::string>{"efs.vellomir.io/cluster", "true"},
                  std::pair<std::string, std::string>{"team", "a"}));
}

TEST_F(CloudTest, ReadsReportWhatTheServiceHolds) {
  // One map both seeds the server, through its iterators, and serves as the expected value, so the
  // comparison does not depend on the order in which tags come back.
  const std::map<std::string, std::string> tags = {{"efs.vellomir.io/on-delete", "retain"},
                                                   {"team", "a"}};
  std::string id = aws_.AddAccessPoint({.file_system_id = kFs,
                                        .client_token = "tok",
                                        .posix_user = fakes::FakePosixUser{.uid = 7, .gid = 8},
                                        .root_directory = fakes::FakeRootDirectory{.path = "/a"},
                                        .tags = {tags.begin(), tags.end()}});
  auto c = NewFacade();

  auto described = c->DescribeAccessPoint(ctx_, id);
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ(described->AccessPointId, id);
  EXPECT_EQ(described->FileSystemId, kFs);
  EXPECT_EQ(described->AccessPointRootDir, "/a");
  EXPECT_EQ(described->Tags, tags);
  EXPECT_FALSE(described->PosixUser);  // not reported by this operation

  // The result has two levels: the outer one fails when the call fails, the inner optional is
  // empty when no access point has the token. The outer one must be tested first.
  auto found = c->FindAccessPointByClientToken(ctx_, "tok", kFs);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->Tags, tags);

  // Listings carry root directories and tags too: DeleteVolume compares every root directory.
  auto listed = c->ListAccessPoints(ctx_, kFs);
  ASSERT_TRUE(listed) << listed.error();
  // Fatal on a wrong size, because the lines below index the first element.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].AccessPointRootDir, "/a");
  EXPECT_EQ((*listed)[0].Tags, tags);
  ASSERT_TRUE((*listed)[0].PosixUser);
  EXPECT_EQ((*listed)[0].PosixUser->Gid, 8);
  EXPECT_EQ((*listed)[0].PosixUser->Uid, 7);

  auto fs = c->DescribeFileSystem(ctx_, kFs);
  ASSERT_TRUE(fs) << fs.error();
  EXPECT_EQ(fs->FileSystemId, kFs);

  // A file system without access points gives an empty list, not an error. A file system that does
  // not exist gives ErrNotFound, as the error table below checks.
  aws_.AddFileSystem({.file_system_id = "fs-empty"});
  auto none = c->ListAccessPoints(ctx_, "fs-empty");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// Listings read every page of 1000; a search stops at the page that holds its token.
TEST_F(CloudTest, ListingsReadEveryPage) {
  // Two access points share a token and differ only in root directory, which shows later that a
  // search returns the first match.
  aws_.AddAccessPoint({.file_system_id = kFs,
                       .client_token = "dup",
                       .root_directory = fakes::FakeRootDirectory{.path = "/first"}});
  aws_.AddAccessPoint({.file_system_id = kFs,
                       .client_token = "dup",
                       .root_directory = fakes::FakeRootDirectory{.path = "/second"}});
  // Starts at 2 to follow the two entries above. This adds 2498 entries with group IDs 50002 to
  // 52499, and with the one added after the loop the total is 2501: pages of 1000, 1000 and 501.
  for (int i = 2; i < 2500; ++i) {
    aws_.AddAccessPoint({.file_system_id = kFs,
                         .client_token = "t" + std::to_string(i),
                         .posix_user = fakes::FakePosixUser{.uid = i, .gid = 50000 + i}});
  }
  aws_.AddAccessPoint({.file_system_id = kFs,
                       .client_token = "on-page-three",
                       .root_directory = fakes::FakeRootDirectory{.path = "/late"}});
  auto c = NewFacade();
  // Collects the targets of all listing requests since the server started, so its size grows
  // through the test: 3 after the listing, 9 after two full searches, 10 after the last one.
  auto pagesRead = [&] {
    std::vector<std::string> targets;
    for (const auto& request : aws_.Requests()) {
      if (request.op == FakeAwsServer::kDescribeAccessPoints) targets.push_back(request.target);
    }
    return targets;
  };

  auto listed = c->ListAccessPoints(ctx_, kFs);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2501u);
  std::set<int64_t> gids;
  for (const auto& ap : *listed) {
    // Three entries have no POSIX user: the two with the shared token and the late one. That
    // leaves 2498 distinct group IDs out of 2501 entries.
    if (ap.PosixUser) gids.insert(ap.PosixUser->Gid);
  }
  EXPECT_EQ(gids.size(), 2498u);
  // The set is ordered, so rbegin is the largest ID, 50000 + 2499. Its entry is the 2500th added
  // and therefore falls on the third page.
  EXPECT_EQ(*gids.rbegin(), 52499) << "the last page counts";
  auto pages = pagesRead();
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& target : pages) EXPECT_THAT(target, HasSubstr("MaxResults=1000"));
  // The first request starts without a token; later ones have to pass on the token from the page
  // before.
  EXPECT_THAT(pages[0], ::testing::Not(HasSubstr("NextToken")));
  EXPECT_THAT(pages[2], HasSubstr("NextToken"));

  auto late = c->FindAccessPointByClientToken(ctx_, "on-page-three", kFs);
  ASSERT_TRUE(late && late->has_value()) << (late ? "not found" : late.error().message());
  EXPECT_EQ((*late)->AccessPointRootDir, "/late");
  auto missing = c->FindAccessPointByClientToken(ctx_, "nowhere", kFs);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());
  // The late token sits on page three and the unknown one is on no page, so both searches read
  // three pages: 3 + 3 + 3 = 9.
  EXPECT_EQ(pagesRead().size(), 9u);

  auto dup = c->FindAccessPointByClientToken(ctx_, "dup", kFs);
  ASSERT_TRUE(dup && dup->has_value());
  EXPECT_EQ((*dup)->AccessPointRootDir, "/first");
  EXPECT_EQ(pagesRead().size(), 10u) << "found on the first page: no more pages read";
}

// An EFS client that only lists: the paging tests script DescribeAccessPoints alone.
struct ListingOnlyEfs : aws::Efs {
  // The operations overridden here fail, so a facade call that strays from listing shows up as an
  // error reading "not used" instead of passing unnoticed.
  util::Result<aws::CreateAccessPointOutput> CreateAccessPoint(
      const util::Context&, const aws::CreateAccessPointInput&,
      const std::vector<aws::CallOption>&) override {
    return util::Failf("not used");
  }
  util::Result<aws::DeleteAccessPointOutput> DeleteAccessPoint(
      const util::Context&, const aws::DeleteAccessPointInput&,
      const std::vector<aws::CallOption>&) override {
    return util::Failf("not used");
  }
  util::Result<aws::DescribeFileSystemsOutput> DescribeFileSystems(
      const util::Context&, const aws::DescribeFileSystemsInput&,
      const std::vector<aws::CallOption>&) override {
    return util::Failf("not used");
  }
  util::Result<aws::DescribeMountTargetsOutput> DescribeMountTargets(
      const util::Context&, const aws::DescribeMountTargetsInput&,
      const std::vector<aws::CallOption>&) override {
    return util::Failf("not used");
  }
};

// An answer that hands back a NextToken it gave before would page forever: the listing fails
// and says so.
TEST(CloudPagingTest, RepeatedNextTokenEndsTheListing) {
  struct LoopingEfs final : ListingOnlyEfs {
    util::Result<aws::DescribeAccessPointsOutput> DescribeAccessPoints(
        const util::Context&, const aws::DescribeAccessPointsInput& in,
        const std::vector<aws::CallOption>&) override {
      ++pages;
      aws::DescribeAccessPointsOutput out;
      out.access_points.push_back({.client_token = "t", .access_point_id = "fsap-1"});
      // The token depends only on whether the request carried one. Request 1 has none and gets
      // "a", request 2 sends "a" and gets "b", request 3 sends "b" and gets "b" again, which is
      // the repeat reported on page 3.
      out.next_token = in.next_token ? "b" : "a";  // a, b, b, ...
      return out;
    }
    int pages = 0;
  };
  auto efs = std::make_shared<LoopingEfs>();
  // Built from its parts instead of through createCloud, so neither the environment nor a server
  // plays a role.
  cloud facade(std::make_shared<metadata>("i-1", "us-east-1", "us-east-1a"), efs,
               newRetryManager(/*adaptiveRetryMode=*/false));
  auto listed = facade.ListAccessPoints(util::Context::Background(), kFs);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(),
            "List Access Points failed: DescribeAccessPoints gave NextToken \"b\" a second time, "
            "on page 3");
  // The search asks for a token other than the "t" the pages hold, otherwise it would stop at the
  // first page and never meet the repeat.
  auto found = facade.FindAccessPointByClientToken(util::Context::Background(), "other", kFs);
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message(), HasSubstr("a second time"));
  // Three pages for each of the two calls. The second call gets "a" and "b" afresh without failing
  // early, so tokens seen in one listing are not held against the next.
  EXPECT_EQ(efs->pages, 6);
}

// An endpoint that never stops handing out new tokens is cut off once the listing has gone
// past twice the access points a file system can hold, an empty page counting as one.
TEST(CloudPagingTest, EndlessPagesEndTheListing) {
  struct EndlessEfs final : ListingOnlyEfs {
    explicit EndlessEfs(size_t perPage) : perPage(perPage) {}
    util::Result<aws::DescribeAccessPointsOutput> DescribeAccessPoints(
        const util::Context&, const aws::DescribeAccessPointsInput&,
        const std::vector<aws::CallOption>&) override {
      ++pages;
      aws::DescribeAccessPointsOutput out;
      out.access_points.resize(perPage);
      // Counting pages makes each token new, so the check for repeated tokens never fires and only
      // the size limit can end the listing.
      out.next_token = "t" + std::to_string(pages);
      return out;
    }
    size_t perPage;
    int pages = 0;
  };
  // The limit is 2 * 10000 = 20000. With 1000 entries a page it is reached after 20 pages; with
  // empty pages, each counted as one, after 20000. Without that count, empty pages would never add
  // up to the limit.
  for (auto [perPage, wantPages] : {std::pair{size_t{1000}, 20}, {size_t{0}, 20000}}) {
    auto efs = std::make_shared<EndlessEfs>(perPage);
    cloud facade(std::make_shared<metadata>("i-1", "us-east-1", "us-east-1a"), efs,
                 newRetryManager(/*adaptiveRetryMode=*/false));
    auto listed = facade.ListAccessPoints(util::Context::Background(), kFs);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              fmt::format("List Access Points failed: DescribeAccessPoints of {} still gave a "
                          "NextToken after {} pages, past twice the 10000 access points a file "
                          "system can hold (an empty page counts as one): the endpoint misbehaves",
                          kFs, wantPages));
    EXPECT_EQ(efs->pages, wantPages);
  }
}

// Each failure either is one of the sentinels itself or names the operation and carries
// the service's error.
TEST_F(CloudTest, ErrorsMapToSentinelsOrNameTheOperation) {
  // Its token makes a create call with "taken" fail on the server's own answer, with nothing
  // injected. Its ID is the target of the delete and describe calls.
  std::string ap = aws_.AddAccessPoint({.file_system_id = kFs, .client_token = "taken"});
  using Op = std::function<std::optional<util::Error>(Cloud&)>;
  // The operations return different result types. This reduces them to an optional error, so that
  // all of them fit the one signature in Op.
  auto err = [](auto result) -> std::optional<util::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  util::Context ctx = ctx_;
  Op create = [&](Cloud& c) { return err(c.CreateAccessPoint(ctx, "taken", OptionsFor(kFs))); };
  // Used only with an injected error, so no access point with the token "fresh" is ever made and
  // the call can be repeated.
  Op createNew = [&](Cloud& c) { return err(c.CreateAccessPoint(ctx, "fresh", OptionsFor(kFs))); };
  // Also run only with an injected error, so the access point survives both delete cases and the
  // later describe cases still have a real target.
  Op del = [&](Cloud& c) { return err(c.DeleteAccessPoint(ctx, ap)); };
  Op delMissing = [&](Cloud& c) { return err(c.DeleteAccessPoint(ctx, "fsap-0000000000000dead")); };
  Op describe = [&](Cloud& c) { return err(c.DescribeAccessPoint(ctx, ap)); };
  Op describeMissing = [&](Cloud& c) {
    return err(c.DescribeAccessPoint(ctx, "fsap-0000000000000dead"));
  };
  Op find = [&](Cloud& c) { return err(c.FindAccessPointByClientToken(ctx, "x", kFs)); };
  Op findMissing = [&](Cloud& c) {
    return err(c.FindAccessPointByClientToken(ctx, "x", "fs-missing"));
  };
  Op list = [&](Cloud& c) { return err(c.ListAccessPoints(ctx, kFs)); };
  Op listMissing = [&](Cloud& c) { return err(c.ListAccessPoints(ctx, "fs-missing")); };
  Op fs = [&](Cloud& c) { return err(c.DescribeFileSystem(ctx, kFs)); };
  Op fsMissing = [&](Cloud& c) { return err(c.DescribeFileSystem(ctx, "fs-missing")); };
  Op mt = [&](Cloud& c) { return err(c.DescribeMountTargets(ctx, kFs, "")); };
  Op mtMissing = [&](Cloud& c) { return err(c.DescribeMountTargets(ctx, "fs-missing", "")); };

  struct Case {
    std::string name;
    Op op;
    // Together with code and status this describes a single error queued on the server before the
    // call.
    std::string_view injectOp;  // empty: the fake's own answer
    std::string code;
    int status;
    // When null, the case expects an error that starts with prefix, contains code and matches none
    // of the three sentinels.
    const util::Error* sentinel;  // expected identity, or
    std::string prefix;           // expected start of the text
    // Whether vellomir_cloud_api_errors_total of `operation` counts it: not for answers the
    // driver takes as success (an access point already made with the token, or already gone).
    std::string_view operation;
    bool counted;
  };
  // Operations are tried with a denied call, a missing or reused object and some other service
  // error. Find and list are counted under DescribeAccessPoints, the request they send. A missing
  // access point is not counted as a failure, while a missing file system is.
  const Case cases[] = {
      {"create denied", createNew, FakeAwsServer::kCreateAccessPoint, "AccessDeniedException", 403,
       &ErrAccessDenied, "", FakeAwsServer::kCreateAccessPoint, true},
      {"create token reused", create, "", "", 0, &ErrAlreadyExists, "",
       FakeAwsServer::kCreateAccessPoint, false},
      {"create other", createNew, FakeAwsServer::kCreateAccessPoint,
       "IncorrectFileSystemLifeCycleState", 409, nullptr,
       "Failed to create access point: operation error EFS: CreateAccessPoint",
       FakeAwsServer::kCreateAccessPoint, true},
      {"delete denied", del, FakeAwsServer::kDeleteAccessPoint, "AccessDeniedException", 403,
       &ErrAccessDenied, "", FakeAwsServer::kDeleteAccessPoint, true},
      {"delete missing", delMissing, "", "", 0, &ErrNotFound, "", FakeAwsServer::kDeleteAccessPoint,
       false},
      {"delete other", del, FakeAwsServer::kDeleteAccessPoint, "BadRequest", 400, nullptr,
       "Failed to delete access point: " + ap + ", error: operation error EFS: DeleteAccessPoint",
       FakeAwsServer::kDeleteAccessPoint, true},
      {"describe denied", describe, FakeAwsServer::kDescribeAccessPoints, "AccessDeniedException",
       403, &ErrAccessDenied, "", FakeAwsServer::kDescribeAccessPoints, true},
      {"describe missing", describeMissing, "", "", 0, &ErrNotFound, "",
       FakeAwsServer::kDescribeAccessPoints, false},
      {"describe other", describe, FakeAwsServer::kDescribeAccessPoints, "BadRequest", 400, nullptr,
       "Describe Access Point failed: operation error EFS: DescribeAccessPoints",
       FakeAwsServer::kDescribeAccessPoints, true},
      {"find denied", find, FakeAwsServer::kDescribeAccessPoints, "AccessDeniedException", 403,
       &ErrAccessDenied, "", FakeAwsServer::kDescribeAccessPoints, true},
      {"find missing fs", findMissing, "", "", 0, &ErrNotFound, "",
       FakeAwsServer::kDescribeAccessPoints, true},
      {"find other", find, FakeAwsServer::kDescribeAccessPoints, "BadRequest", 400, nullptr,
       std::string("failed to list Access Points of efs = ") + kFs +
           " : operation error EFS: DescribeAccessPoints",
       FakeAwsServer::kDescribeAccessPoints, true},
      {"list denied", list, FakeAwsServer::kDescribeAccessPoints, "AccessDeniedException", 403,
       &ErrAccessDenied, "", FakeAwsServer::kDescribeAccessPoints, true},
      {"list missing fs", listMissing, "", "", 0, &ErrNotFound, "",
       FakeAwsServer::kDescribeAccessPoints, true},
      {"list other", list, FakeAwsServer::kDescribeAccessPoints, "BadRequest", 400, nullptr,
       "List Access Points failed: operation error EFS: DescribeAccessPoints",
       FakeAwsServer::kDescribeAccessPoints, true},
      {"fs denied", fs, FakeAwsServer::kDescribeFileSystems, "AccessDeniedException", 403,
       &ErrAccessDenied, "", FakeAwsServer::kDescribeFileSystems, true},
      {"fs missing", fsMissing, "", "", 0, &ErrNotFound, "", FakeAwsServer::kDescribeFileSystems,
       true},
      {"fs other", fs, FakeAwsServer::kDescribeFileSystems, "BadRequest", 400, nullptr,
       "Describe File System failed: operation error EFS: DescribeFileSystems",
       FakeAwsServer::kDescribeFileSystems, true},
      {"mt denied", mt, FakeAwsServer::kDescribeMountTargets, "AccessDeniedException", 403,
       &ErrAccessDenied, "", FakeAwsServer::kDescribeMountTargets, true},
      {"mt missing fs", mtMissing, "", "", 0, &ErrNotFound, "",
       FakeAwsServer::kDescribeMountTargets, true},
      {"mt other", mt, FakeAwsServer::kDescribeMountTargets, "BadRequest", 400, nullptr,
       "Describe Mount Targets failed: operation error EFS: DescribeMountTargets",
       FakeAwsServer::kDescribeMountTargets, true},
  };
  auto c = NewFacade();
  for (const auto& tc : cases) {
    // A single error is enough because these codes must not be retried: a second attempt would
    // reach the server's normal answer, the call would succeed and the check for an error below
    // would fail.
    if (!tc.injectOp.empty()) aws_.InjectErrors(tc.injectOp, tc.code, tc.status, 1);
    metrics::Counter& failures = metrics::CloudErrors().With({tc.operation});
    // The counter is shared by the cases of one operation and keeps its value between them, so
    // only the difference across the call means anything.
    const double failuresBefore = failures.Value();
    std::optional<util::Error> got = tc.op(*c);
    // Takes back the injection before any check can leave the test, so that an error the call did
    // not use cannot reach a later case.
    aws_.InjectErrors(tc.injectOp, "", 0, 0);
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(failures.Value() - failuresBefore, tc.counted ? 1 : 0) << tc.name;
    if (tc.sentinel != nullptr) {
      // The sentinel itself: not wrapped, no text added.
      EXPECT_TRUE(got->SameAs(*tc.sentinel)) << tc.name << ": " << *got;
    } else {
      EXPECT_THAT(got->message(), StartsWith(tc.prefix)) << tc.name;
      EXPECT_THAT(got->message(), HasSubstr(tc.code)) << tc.name;
      // Being a sentinel is tested here with util::Is rather than by identity, so an unrelated
      // service error must not be recognised as one of them.
      EXPECT_FALSE(util::Is(*got, ErrAccessDenied) || util::Is(*got, ErrNotFound) ||
                   util::Is(*got, ErrAlreadyExists))
          << tc.name;
    }
  }
}

TEST_F(CloudTest, MountTargetChoice) {
  // Has a mount target in the zone asked for, but not a usable one. This leads to the advice to
  // retry, unlike a file system with no mount targets at all.
  aws_.AddFileSystem(
      {.file_system_id = "fs-none-ready",
       .mount_targets = {{.az_name = "us-east-1a", .life_cycle_state = "creating"}}});
  aws_.AddFileSystem({.file_system_id = "fs-no-targets"});
  aws_.AddFileSystem(
      {.file_system_id = "fs-mixed",
       .mount_targets = {
           {.az_name = "us-east-1a", .ip_address = "10.0.1.9", .life_cycle_state = "deleting"},
           {.az_name = "us-east-1a", .az_id = "use1-az1", .ip_address = "10.0.1.1"},
       }});
  auto c = NewFacade();
  const std::string kRandom = "Picking a random mount target from available mount target";

  struct Case {
    std::string name;
    std::string fs;
    std::string az;
    std::string wantIP;  // empty: either target
    bool warnsNoMatch;   // the storage class's zone has no mount target: a warning
    bool logsRandom;     // no zone asked for: an info line
  };
  // The zone ID case uses the ID of the second target. Only zone names are matched, so it ends
  // like an unknown zone: one of the available targets is used and a warning is logged.
  const Case cases[] = {
      {"zone matches", kFs, "us-east-1b", "10.0.2.1", false, false},
      {"zone matches an available one only", "fs-mixed", "us-east-1a", "10.0.1.1", false, false},
      {"zone unknown", kFs, "us-east-1z", "", true, false},
      {"zone ID is not a zone name", kFs, "use1-az2", "", true, false},
      {"no zone", kFs, "", "", false, true},
  };
  for (const auto& tc : cases) {
    // A new capture for each case, so that lines logged by an earlier case cannot satisfy or spoil
    // the checks below.
    testing::CapturedLog log;
    auto mt = c->DescribeMountTargets(ctx_, tc.fs, tc.az);
    ASSERT_TRUE(mt) << tc.name << ": " << mt.error();
    if (!tc.wantIP.empty()) {
      EXPECT_EQ(mt->IPAddress, tc.wantIP) << tc.name;
    }
    // The warning names the zone asked for and the mount target used instead.
    const std::string warning = "has no available mount target in availability zone \"" + tc.az +
                                "\" (the storage class's az); using the mount target in " +
                                mt->AZName + " (" + mt->IPAddress + ")";
    // The expected text is built from the target that was returned, so it holds whichever one was
    // picked. In cases without a warning the same text must be absent.
    EXPECT_EQ(log.Contains(log::Severity::kWarning, warning), tc.warnsNoMatch) << tc.name;
    EXPECT_EQ(log.Contains(log::Severity::kInfo, kRandom), tc.logsRandom) << tc.name;
  }

  auto mt = c->DescribeMountTargets(ctx_, kFs, "us-east-1b");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->AZName, "us-east-1b");
  EXPECT_EQ(mt->AZId, "use1-az2");
  EXPECT_THAT(mt->MountTargetId, StartsWith("fsmt-"));

  // The two failures differ in what the caller can do: wait until a target becomes available, or
  // create one.
  auto none = c->DescribeMountTargets(ctx_, "fs-none-ready", "us-east-1a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "No mount target for file system fs-none-ready is in available state. Please retry "
            "in 5 minutes.");
  auto empty = c->DescribeMountTargets(ctx_, "fs-no-targets", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "Cannot find mount targets for file system fs-no-targets. Please create mount "
            "targets for file system.");
}

TEST_F(CloudTest, RandomMountTargetChoiceReachesEveryAvailableTarget) {
  auto c = NewFacade();
  testing::CapturedLog quiet;
  std::set<std::string> seen;
  // With two targets, 64 draws miss one of them with probability 2^-63.
  for (int i = 0; i < 64 && seen.size() < 2; ++i) {
    auto mt = c->DescribeMountTargets(ctx_, kFs, "");
    ASSERT_TRUE(mt) << mt.error();
    seen.insert(mt->IPAddress);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.1.1", "10.0.2.1"}));
}

// Each operation runs under its own policy: a throttle seen by one kind of call turns on
// that policy's rate limiter and no other.
TEST_F(CloudTest, EachOperationUsesItsOwnRetryPolicy) {
  std::string ap = aws_.AddAccessPoint({.file_system_id = kFs, .client_token = "t"});
  struct Case {
    std::string_view fakeOp;
    std::function<void(Cloud&)> call;
    // A pointer to member names the policy without tying it to a facade, so the same value can be
    // read from the facade of each case and compared with the others.
    std::shared_ptr<aws::Retryer> retryManager::*policy;
  };
  util::Context ctx = ctx_;
  // The three ways of reading access points share one policy. The delete case succeeds on its
  // retry and removes the access point, so the later describe finds nothing; that is fine, since
  // results are ignored and only requests and limiters are checked.
  const Case cases[] = {
      {FakeAwsServer::kCreateAccessPoint,
       [&](Cloud& c) { (void)c.CreateAccessPoint(ctx, "new", OptionsFor(kFs)); },
       &retryManager::createAccessPointRetryer},
      {FakeAwsServer::kDeleteAccessPoint, [&](Cloud& c) { (void)c.DeleteAccessPoint(ctx, ap); },
       &retryManager::deleteAccessPointRetryer},
      {FakeAwsServer::kDescribeAccessPoints,
       [&](Cloud& c) { (void)c.DescribeAccessPoint(ctx, ap); },
       &retryManager::describeAccessPointsRetryer},
      {FakeAwsServer::kDescribeAccessPoints,
       [&](Cloud& c) { (void)c.FindAccessPointByClientToken(ctx, "t", kFs); },
       &retryManager::describeAccessPointsRetryer},
      {FakeAwsServer::kDescribeAccessPoints, [&](Cloud& c) { (void)c.ListAccessPoints(ctx, kFs); },
       &retryManager::describeAccessPointsRetryer},
      {FakeAwsServer::kDescribeFileSystems, [&](Cloud& c) { (void)c.DescribeFileSystem(ctx, kFs); },
       &retryManager::describeFileSystemsRetryer},
      {FakeAwsServer::kDescribeMountTargets,
       [&](Cloud& c) { (void)c.DescribeMountTargets(ctx, kFs, ""); },
       &retryManager::describeMountTargetsRetryer},
  };
  const std::vector<std::shared_ptr<aws::Retryer> retryManager::*> all = {
      &retryManager::createAccessPointRetryer, &retryManager::deleteAccessPointRetryer,
      &retryManager::describeAccessPointsRetryer, &retryManager::describeMountTargetsRetryer,
      &retryManager::describeFileSystemsRetryer};
  for (const auto& tc : cases) {
    // A new facade for each case, because a limiter switched on by an earlier case would make the
    // comparison below fail.
    auto c = NewFacade();
    aws_.InjectErrors(tc.fakeOp, "ThrottlingException", 400, 1);
    int before = aws_.CallCount(tc.fakeOp);
    tc.call(*c);
    // One throttled request and one that is answered. This holds for the listing calls too, as the
    // few access points here fit on one page.
    EXPECT_EQ(aws_.CallCount(tc.fakeOp), before + 2) << tc.fakeOp << ": retried once";
    for (auto policy : all) {
      // Checks both directions at once: the expected policy is throttled and the other four are
      // not.
      EXPECT_EQ(Throttled(Policies(c).*policy), policy == tc.policy) << tc.fakeOp;
    }
  }
}

TEST_F(CloudTest, StandardModeTriesThreeTimesAdaptiveFive) {
  for (auto [adaptive, attempts] : {std::pair{false, 3}, std::pair{true, 5}}) {
    auto c = NewFacade("", adaptive);
    // 100 errors are more than either mode will use, so it is the policy that ends the call and
    // not a successful answer.
    aws_.InjectErrors(FakeAwsServer::kDescribeFileSystems, "InternalServerError", 500, 100);
    int before = aws_.CallCount(FakeAwsServer::kDescribeFileSystems);
    auto fs = c->DescribeFileSystem(ctx_, kFs);
    // Takes back the unused errors, 97 after three attempts and 95 after five, before the checks
    // can leave the test.
    aws_.InjectErrors(FakeAwsServer::kDescribeFileSystems, "", 0, 0);
    ASSERT_FALSE(fs);
    EXPECT_THAT(fs.error().message(), StartsWith("Describe File System failed: "));
    EXPECT_EQ(aws_.CallCount(FakeAwsServer::kDescribeFileSystems) - before, attempts)
        << "adaptive=" << adaptive;
  }
}

TEST_F(CloudTest, RoleFacadeAssumesTheRoleAndKeepsItsOwnRetryState) {
  const std::string role = "arn:aws:iam::123456789012:role/efs-other-account";
  aws_.AddRole(role);
  // Built alongside the role facade but not called until the end, so that a throttle on its
  // limiter could only have come from the other facade.
  auto own = NewFacade();
  auto assumed = NewFacade(role);

  // Two throttles make the create succeed on its third attempt, within the five that adaptive mode
  // allows. They also switch on the limiter checked below.
  aws_.InjectErrors(FakeAwsServer::kCreateAccessPoint, "ThrottlingException", 400, 2);
  auto ap = assumed->CreateAccessPoint(ctx_, "role-token", OptionsFor(kFs));
  ASSERT_TRUE(ap) << ap.error();
  // Three attempts but a single role assumption: the temporary credentials are reused between
  // attempts.
  EXPECT_EQ(aws_.CallCount(FakeAwsServer::kAssumeRole), 1);

  // The role's calls are signed with the temporary key STS issued, not the base key.
  std::string signer;
  for (const auto& r : aws_.Requests()) {
    // Only the role facade has created anything so far, so the successful request is its own. The
    // create through the other facade has to stay after this loop, or it would overwrite the
    // signer.
    if (r.op == FakeAwsServer::kCreateAccessPoint && r.status == 200) signer = r.access_key_id;
    if (r.op == FakeAwsServer::kAssumeRole) {
      EXPECT_EQ(r.access_key_id, kAccessKey);
    }
  }
  // Without this check an empty signer, meaning no successful create was found, would pass the
  // comparison below.
  EXPECT_FALSE(signer.empty());
  EXPECT_NE(signer, kAccessKey);

  EXPECT_TRUE(Throttled(Policies(assumed).createAccessPointRetryer));
  EXPECT_FALSE(Throttled(Policies(own).createAccessPointRetryer));
  ASSERT_TRUE(own->CreateAccessPoint(ctx_, "own-token", OptionsFor(kFs)));
}

TEST_F(CloudTest, ConstructionLogsTheEndpointOverride) {
  // Has to exist before the facade, since the line looked for is written while the facade is being
  // built.
  testing::CapturedLog log(5);
  auto c = NewFacade();
  EXPECT_TRUE(log.Contains("EFS Client created using the following endpoint: " + aws_.Url()));
  EXPECT_EQ(c->GetMetadata().GetInstanceID(), "i-0123456789abcdef0");
}

// A configuration that cannot be loaded or an endpoint that cannot be resolved does not stop
// the facade from being built; its calls then say what is wrong.
TEST_F(CloudTest, ConfigurationProblemsSurfaceInTheCalls) {
  vellomir::test::TempDir dir;
  std::string config = dir.File("config");
  {
    // The inner block closes the stream, so the text is on disk before a facade reads the file.
    std::ofstream out(config);
    out << "[profile default]\nthis line is not a setting\n";
  }
  struct Case {
    std::string name;
    std::string configFile;
    std::string efsEndpoint;
    bool warnsAboutConfig;
    std::string error;
  };
  // The first case fails for lack of credentials even though the fixture's keys are still in the
  // environment. In the second, the missing config file raises no warning, and it is the ftp
  // endpoint that makes the call fail.
  const Case cases[] = {
      {"unreadable config", config, aws_.Url(), true, "no AWS credentials: "},
      {"bad endpoint", "/nonexistent/vellomir-test/config", "ftp://127.0.0.1:1", false,
       "failed to resolve service endpoint"},
  };
  for (const auto& tc : cases) {
    // Lays its two values over those of the fixture for one round only, so the second case does
    // not inherit the broken config file.
    testing::ScopedEnv env;
    env.Set("AWS_CONFIG_FILE", tc.configFile);
    env.Set("AWS_ENDPOINT_URL_EFS", tc.efsEndpoint);
    testing::CapturedLog log;
    auto c = NewFacade();
    ASSERT_TRUE(c) << tc.name;
    EXPECT_EQ(log.Contains("Could not load config: "), tc.warnsAboutConfig) << tc.name;
    auto fs = c->DescribeFileSystem(ctx_, kFs);
    ASSERT_FALSE(fs) << tc.name;
    EXPECT_THAT(fs.error().message(), StartsWith("Describe File System failed: ")) << tc.name;
    // The operation prefix is the same as for a service error; the actual cause follows it in the
    // text.
    EXPECT_THAT(fs.error().message(), HasSubstr(tc.error)) << tc.name;
  }
}

// Answers the fake server cannot give: a listing of the wrong size, entries without the
// members the facade reads.
class cannedEfs final : public aws::Efs {
 public:
  // Filled in by the test between calls and copied into each answer, whatever the request asked
  // for. Left untouched, it gives a successful but empty listing.
  aws::DescribeAccessPointsOutput accessPoints;
  aws::DescribeFileSystemsOutput fileSystems;

  util::Result<aws::CreateAccessPointOutput> CreateAccessPoint(
      const util::Context&, const aws::CreateAccessPointInput&,
      const std::vector<aws::CallOption>&) override {
    return aws::CreateAccessPointOutput{};
  }
  util::Result<aws::DeleteAccessPointOutput> DeleteAccessPoint(
      const util::Context&, const aws::DeleteAccessPointInput&,
      const std::vector<aws::CallOption>&) override {
    return aws::DeleteAccessPointOutput{};
  }
  util::Result<aws::DescribeAccessPointsOutput> DescribeAccessPoints(
      const util::Context&, const aws::DescribeAccessPointsInput&,
      const std::vector<aws::CallOption>&) override {
    return accessPoints;
  }
  util::Result<aws::DescribeFileSystemsOutput> DescribeFileSystems(
      const util::Context&, const aws::DescribeFileSystemsInput&,
      const std::vector<aws::CallOption>&) override {
    return fileSystems;
  }
  util::Result<aws::DescribeMountTargetsOutput> DescribeMountTargets(
      const util::Context&, const aws::DescribeMountTargetsInput&,
      const std::vector<aws::CallOption>&) override {
    return aws::DescribeMountTargetsOutput{};
  }
};

TEST(CloudAnswersTest, WrongSizesAndMissingMembers) {
  auto efs = std::make_shared<cannedEfs>();
  // The facade and the test hold the same client through a shared pointer, so answers changed
  // after this line are seen by the next call.
  cloud c(std::make_shared<metadata>("i-1", "r", "z"), efs, newRetryManager(false));
  auto ctx = util::Context::Background();

  // Two default entries are enough, because the count is checked before any member matters.
  efs->accessPoints.access_points.resize(2);
  auto two = c.DescribeAccessPoint(ctx, "fsap-1");
  ASSERT_FALSE(two);
  // Compared letter for letter, so a change to the facade's wording has to be repeated here.
  EXPECT_EQ(two.error().message(),
            "DescribeAccessPoint failed. Expected exactly 1 access point in DescribeAccessPoint "
            "result. However, recevied 2 access points");

  // The file system answer was never filled in, so the call itself succeeds with zero entries and
  // the facade has to turn that into an error.
  auto none = c.DescribeFileSystem(ctx, "fs-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "DescribeFileSystem failed. Expected exactly 1 file system in DescribeFileSystem "
            "result. However, recevied 0 file systems");

  // An entry without a token never matches, not even the empty token; a match without a
  // POSIX user or root directory reports none rather than failing.
  efs->accessPoints.access_points = {{.access_point_id = "fsap-notoken"},
                                     {.client_token = "", .access_point_id = "fsap-bare"}};
  // The entry without a token comes first, so a search that took a missing token for an empty one
  // would return fsap-notoken.
  auto found = c.FindAccessPointByClientToken(ctx, "", "fs-1");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->AccessPointId, "fsap-bare");
  EXPECT_EQ((*found)->AccessPointRootDir, "");
  EXPECT_FALSE((*found)->PosixUser);
}

}  // namespace
}  // namespace vellomir::cloud
