// The fake must reject what the real services reject, or tests built on it prove nothing.
#include "test/fakes/fake_aws_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/cloud/aws/sigv4_signer.h"
#include "pkg/http/openssl_http_client.h"
#include "test/support/temp_dir.h"

namespace vellomir::fakes {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

// SetUp registers this pair with the fake and static_ signs with it, so a call refused in a test
// is refused for what that test changed.
constexpr char kKeyId[] = "AKIDFAKETEST";
constexpr char kSecret[] = "fake-secret-for-tests";

// Returns what lies between the first open marker and the next close marker, or "" if either is
// missing, so an absent element and an empty one look alike. In "<Code>AccessDenied</Code>" the
// search for the end starts at 6 and finds it at 18, which gives the 12 characters between.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = text.find(close, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

// The token stays out for long-lived keys such as static_ and is passed for keys issued by
// AssumeRole or the instance role.
aws::Credentials Creds(std::string id, std::string secret, std::string token = "") {
  aws::Credentials c;
  c.access_key_id = std::move(id);
  c.secret_access_key = std::move(secret);
  c.session_token = std::move(token);
  return c;
}

// Sets the URL alone and leaves the method at HttpRequest's default. It takes an absolute URL,
// unlike Request, which prefixes the fake's address.
http::HttpRequest Get(std::string url) {
  http::HttpRequest req;
  req.url = std::move(url);
  return req;
}

// googletest builds a new fixture for each test, so each one has its own server, and access
// points, call counts and injected faults never carry over.
class FakeAwsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    aws_.AddAccessKey(kKeyId, kSecret);
    aws_.AddFileSystem(
        {.file_system_id = "fs-0123",
         .mount_targets = {
             {.az_name = "us-east-1a", .az_id = "use1-az1", .ip_address = "10.0.0.1"}}});
  }

  // The content type is set only for a body passed in here, and it is JSON. A caller that fills in
  // the body afterwards must set the header itself, as the STS tests do with their form bodies.
  http::HttpRequest Request(std::string method, std::string target, std::string body = "") {
    http::HttpRequest req = Get(aws_.Url() + target);
    req.method = std::move(method);
    req.body = std::move(body);
    if (!req.body.empty()) req.SetHeader("Content-Type", "application/json");
    return req;
  }

  // A transport failure is recorded as a test failure and an empty response comes back, so the
  // caller carries on. A test that expects the connection to break calls http_ directly instead.
  http::HttpResponse Send(const http::HttpRequest& req) {
    auto res = http_.Send(util::Context::Background(), req);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
    return res.value_or(http::HttpResponse{});
  }

  // Takes the request by value because signing changes it. The caller's copy stays unsigned and
  // can be sent again with other credentials, as the AssumeRole test does with its list request.
  http::HttpResponse SendSigned(http::HttpRequest req, const aws::Credentials& creds,
                                std::string service = "elasticfilesystem",
                                system_clock::time_point when = system_clock::now()) {
    auto signed_request =
        aws::SignRequest(req, creds, {.region = "us-east-1", .service = service, .time = when});
    // googletest evaluates the streamed message only when the check fails, so error() is not
    // reached on a successful result.
    EXPECT_TRUE(signed_request.has_value()) << signed_request.error();
    return Send(req);
  }

  // Everything but the token and the file system is fixed, so two calls with one token send
  // identical bodies. The data plane test compares its file with these values, so a change here
  // must be made there too.
  http::HttpResponse CreateAccessPoint(std::string token, std::string fs = "fs-0123") {
    json body{
        {"ClientToken", token},
        {"FileSystemId", fs},
        {"PosixUser", {{"Uid", 1000}, {"Gid", 50000}}},
        {"RootDirectory",
         {{"Path", "/dynamic/pv-1"},
          {"CreationInfo", {{"OwnerUid", 1000}, {"OwnerGid", 50000}, {"Permissions", "700"}}}}},
        {"Tags", {{{"Key", "efs.vellomir.io/cluster"}, {"Value", "true"}}}}};
    return SendSigned(Request("POST", "/2015-02-01/access-points", body.dump()), static_);
  }

  // Keeps the part of the header before the first colon: "AccessPointNotFound:x" gives
  // "AccessPointNotFound". Without a colon, find returns npos and the whole value is kept. STS
  // errors are read from the XML body with Between instead.
  static std::string ErrorCode(const http::HttpResponse& res) {
    const std::string* type = res.Header("x-amzn-ErrorType");
    return type ? type->substr(0, type->find(':')) : "";
  }

  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  FakeAwsServer aws_;
  http::OpenSslHttpClient http_;
  aws::Credentials static_ = Creds(kKeyId, kSecret);
};

// A correctly signed call goes through; each way of getting the signature wrong is refused
// with the code the service uses for it.
TEST_F(FakeAwsServerTest, ChecksSignatures) {
  auto ok = SendSigned(Request("GET", "/2015-02-01/access-points?FileSystemId=fs-0123"), static_);
  EXPECT_EQ(ok.status, 200) << ok.body;

  // Each case holds a function, not a finished request, so requests are built and signed when the
  // loop reaches them and their dates are fresh.
  struct Case {
    const char* name;
    std::function<http::HttpResponse()> send;
    int status;
    const char* code;
  } cases[] = {
      {"wrong secret",
       [&] {
         // The key ID is known, so only recomputing the signature can show that the secret is
         // wrong.
         return SendSigned(Request("GET", "/2015-02-01/access-points"), Creds(kKeyId, "nope"));
       },
       403, "SignatureDoesNotMatch"},
      {"body changed after signing",
       [&] {
         // Signs by hand, since SendSigned would sign and send in one step and leave no moment to
         // alter the request. Both bodies have the same length, so the content hash is what gives
         // the change away.
         auto req = Request("POST", "/2015-02-01/access-points", R"({"ClientToken":"a"})");
         EXPECT_TRUE(aws::SignRequest(
             req, static_,
             {.region = "us-east-1", .service = "elasticfilesystem", .time = system_clock::now()}));
         req.body = R"({"ClientToken":"b"})";
         return Send(req);
       },
       403, "SignatureDoesNotMatch"},
      {"query changed after signing",
       [&] {
         auto req = Request("GET", "/2015-02-01/access-points?FileSystemId=fs-0123");
         EXPECT_TRUE(aws::SignRequest(
             req, static_,
             {.region = "us-east-1", .service = "elasticfilesystem", .time = system_clock::now()}));
         // The signature covers the query string, so one added parameter is enough to break it.
         req.url += "&MaxResults=1";
         return Send(req);
       },
       403, "SignatureDoesNotMatch"},
      {"unknown key",
       [&] {
         // The secret is the right one here, which leaves the unknown ID as the reason for the
         // refusal.
         return SendSigned(Request("GET", "/2015-02-01/access-points"),
                           Creds("AKIDUNKNOWN", kSecret));
       },
       403, "UnrecognizedClientException"},
      {"signed for another service",
       [&] { return SendSigned(Request("GET", "/2015-02-01/access-points"), static_, "s3"); }, 403,
       "SignatureDoesNotMatch"},
      {"date ten minutes old",
       [&] {
         // The signature matches the date it carries and only its age is wrong, hence a code other
         // than SignatureDoesNotMatch.
         return SendSigned(Request("GET", "/2015-02-01/access-points"), static_,
                           "elasticfilesystem", system_clock::now() - std::chrono::minutes(10));
       },
       403, "InvalidSignatureException"},
      {"not signed", [&] { return Send(Request("GET", "/2015-02-01/access-points")); }, 403,
       "MissingAuthenticationTokenException"},
  };
  for (const auto& c : cases) {
    auto res = c.send();
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(ErrorCode(res), c.code) << c.name;
    // Refused calls must carry a request ID as well, including the one that was never signed.
    EXPECT_NE(res.Header("x-amzn-RequestId"), nullptr) << c.name;
  }
  // One of the refused calls was a create, so this shows that a refusal leaves no state behind.
  EXPECT_TRUE(aws_.AccessPoints().empty());
}

// A second create with a used client token creates nothing and names the existing one.
TEST_F(FakeAwsServerTest, CreateAccessPointClientTokenIdempotency) {
  auto first = CreateAccessPoint("token-1");
  ASSERT_EQ(first.status, 200) << first.body;
  json created = json::parse(first.body);
  std::string id = created["AccessPointId"];
  // regex_match must cover the whole string, so the ID is the prefix and exactly 17 lower-case hex
  // digits with nothing after them.
  EXPECT_TRUE(std::regex_match(id, std::regex("fsap-[0-9a-f]{17}"))) << id;
  EXPECT_EQ(created["LifeCycleState"], "available");
  EXPECT_EQ(created["RootDirectory"]["CreationInfo"]["Permissions"], "700");

  // The repeat is answered with 409 rather than a second 200, but its body still names the access
  // point, so a caller that lost the first answer can recover the ID.
  auto again = CreateAccessPoint("token-1");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorCode(again), "AccessPointAlreadyExists");
  EXPECT_EQ(json::parse(again.body)["AccessPointId"], id);
  ASSERT_EQ(aws_.AccessPoints().size(), 1u);
  EXPECT_EQ(aws_.AccessPoints()[0].client_token, "token-1");

  // A fresh token is used so that the refusal can only come from the file system. The code is then
  // checked in both the header and the body.
  auto missing_fs = CreateAccessPoint("token-2", "fs-missing");
  EXPECT_EQ(missing_fs.status, 404);
  EXPECT_EQ(ErrorCode(missing_fs), "FileSystemNotFound");
  EXPECT_EQ(json::parse(missing_fs.body)["ErrorCode"], "FileSystemNotFound");

  auto del = SendSigned(Request("DELETE", "/2015-02-01/access-points/" + id), static_);
  EXPECT_EQ(del.status, 204);
  // The second delete proves that the first one removed the access point and did not merely answer
  // 204.
  auto gone = SendSigned(Request("DELETE", "/2015-02-01/access-points/" + id), static_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(ErrorCode(gone), "AccessPointNotFound");
}

// Racing creates with one token: exactly one wins, the others are told its ID.
TEST_F(FakeAwsServerTest, ConcurrentCreatesWithOneTokenMakeOneAccessPoint) {
  // The added delay makes it likely that the eight calls are in progress together; without it they
  // could finish one after another and never race.
  aws_.SetLatency(FakeAwsServer::kCreateAccessPoint, std::chrono::milliseconds(20));
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates under them.
  std::vector<http::HttpResponse> answers(8);
  {
    // The jthreads join when this inner block ends, so every answer is complete before it is read
    // below.
    std::vector<std::jthread> callers;
    for (auto& answer : answers) {
      // The captured reference is bound to the vector element, not to the loop variable, so it
      // stays valid after the iteration ends.
      callers.emplace_back([&] { answer = CreateAccessPoint("shared-token"); });
    }
  }
  ASSERT_EQ(aws_.AccessPoints().size(), 1u);
  const std::string id = aws_.AccessPoints()[0].access_point_id;
  int created = 0;
  for (const auto& res : answers) {
    // Stops the test on any other status before its body is parsed for an ID it may not have.
    ASSERT_TRUE(res.status == 200 || res.status == 409) << res.status << " " << res.body;
    created += res.status == 200;
    EXPECT_EQ(json::parse(res.body)["AccessPointId"], id);
  }
  EXPECT_EQ(created, 1);
  // Creates answered with 409 count as calls too, so the count is 8 although one access point
  // exists.
  EXPECT_EQ(aws_.CallCount(FakeAwsServer::kCreateAccessPoint), 8);
}

// Listing pages with MaxResults/NextToken and filters by access point ID.
TEST_F(FakeAwsServerTest, DescribeAccessPointsPagesAndFilters) {
  // Seeded directly through the fake, without signed calls. The IDs are kept in creation order,
  // which the listing is expected to follow.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // Each access point gets its own gid, 50000 + i, so the filter check below can tell that it
    // got the right one: index 3 must show 50003.
    ids.push_back(aws_.AddAccessPoint({.file_system_id = "fs-0123",
                                       .client_token = "t" + std::to_string(i),
                                       .posix_user = FakePosixUser{.uid = 1, .gid = 50000 + i}}));
  }
  std::vector<std::string> seen;
  std::string next;
  // Five access points at two a page take three pages: 2, 2 and 1. The limit of ten ends the test
  // if the fake keeps handing out tokens.
  for (int page = 0; page < 10; ++page) {
    std::string target = "/2015-02-01/access-points?FileSystemId=fs-0123&MaxResults=2";
    if (!next.empty()) target += "&NextToken=" + next;
    auto res = SendSigned(Request("GET", target), static_);
    ASSERT_EQ(res.status, 200) << res.body;
    json body = json::parse(res.body);
    EXPECT_LE(body["AccessPoints"].size(), 2u);
    for (const auto& ap : body["AccessPoints"]) seen.push_back(ap["AccessPointId"]);
    // The last page is recognised by the missing NextToken, not by its size.
    if (!body.contains("NextToken")) break;
    next = body["NextToken"];
  }
  // Comparing the vectors checks order as well as content, so a skipped, repeated or reordered
  // entry fails.
  EXPECT_EQ(seen, ids);

  auto one =
      SendSigned(Request("GET", "/2015-02-01/access-points?AccessPointId=" + ids[3]), static_);
  ASSERT_EQ(one.status, 200);
  // at(0) throws on an empty list, so a filter that matches nothing fails here.
  json ap = json::parse(one.body)["AccessPoints"].at(0);
  EXPECT_EQ(ap["AccessPointId"], ids[3]);
  EXPECT_EQ(ap["PosixUser"]["Gid"], 50003);

  auto missing =
      SendSigned(Request("GET", "/2015-02-01/access-points?AccessPointId=fsap-0"), static_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ErrorCode(missing), "AccessPointNotFound");
}

// Pages as the service does: 100 by default, at most 1000 whatever MaxResults asks, and a
// NextToken that neither skips nor repeats access points created or deleted between pages.
TEST_F(FakeAwsServerTest, DescribeAccessPointsPagesLikeTheService) {
  std::vector<std::string> ids;
  // 1500 is more than the largest page, so a capped first page must leave 500 for the second.
  for (int i = 0; i < 1500; ++i) ids.push_back(aws_.AddAccessPoint({.file_system_id = "fs-0123"}));
  // The query is appended to one that already has a parameter, so it must start with "&" or be
  // empty. The lambda returns a value, which rules out the ASSERT macros, as they return void.
  auto page = [&](const std::string& query) {
    auto res = SendSigned(Request("GET", "/2015-02-01/access-points?FileSystemId=fs-0123" + query),
                          static_);
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body);
  };
  EXPECT_EQ(page("")["AccessPoints"].size(), 100u);

  json first = page("&MaxResults=5000");
  ASSERT_EQ(first["AccessPoints"].size(), 1000u);
  // Between pages, an access point already read goes and a new one comes.
  ASSERT_TRUE(
      SendSigned(Request("DELETE", "/2015-02-01/access-points/" + ids[10]), static_).status == 204);
  // The deleted ids[10] was on the first page. If the token were a plain offset of 1000, the list
  // would now have moved up by one and the second page would start at ids[1001], missing
  // ids[1000].
  std::string added = aws_.AddAccessPoint({.file_system_id = "fs-0123"});
  // What is left is ids[1000] to ids[1499] and the new access point, 501 in all. That fits in one
  // page, so no further token may come.
  json second = page("&MaxResults=5000&NextToken=" + first["NextToken"].get<std::string>());
  EXPECT_FALSE(second.contains("NextToken"));

  std::vector<std::string> seen;
  for (const json* p : {&first, &second}) {
    for (const auto& ap : (*p)["AccessPoints"]) seen.push_back(ap["AccessPointId"]);
  }
  // ids[10] stays in the expected list because it was read before it was deleted, which makes 1501
  // entries.
  std::vector<std::string> want = ids;
  want.push_back(added);
  EXPECT_EQ(seen, want);
}

// A rate limit lets a second's worth through at once, then throttles.
TEST_F(FakeAwsServerTest, RateLimitThrottlesBeyondTheRate) {
  // With a rate of 5 a second, five calls pass at once and one more becomes possible every 200 ms.
  aws_.SetRateLimit(FakeAwsServer::kDescribeFileSystems, 5);
  int ok = 0, throttled = 0;
  for (int i = 0; i < 20; ++i) {
    auto res = SendSigned(Request("GET", "/2015-02-01/file-systems?FileSystemId=fs-0123"), static_);
    (res.status == 200 ? ok : throttled) += 1;
    if (res.status != 200) {
      EXPECT_EQ(ErrorCode(res), "ThrottlingException");
    }
  }
  // 20 calls take far less than the 3 s that would refill 15 tokens.
  EXPECT_GE(ok, 5);
  // The exact number depends on how long the loop takes: if it runs for 400 ms, about 7 calls
  // pass. Only the bounds are checked, so a slow machine does not fail the test.
  EXPECT_LT(ok, 20);
  EXPECT_EQ(ok + throttled, 20);
  // A rate of 0 removes the limit, so the next call passes although the tokens were just used up.
  aws_.SetRateLimit(FakeAwsServer::kDescribeFileSystems, 0);
  EXPECT_EQ(
      SendSigned(Request("GET", "/2015-02-01/file-systems?FileSystemId=fs-0123"), static_).status,
      200);
}

// Injected errors answer exactly `count` calls; every call is counted either way.
TEST_F(FakeAwsServerTest, InjectedFaultsAndDeniedResources) {
  // Two calls are to fail. They use the same client token as the third, which then gets 200 and
  // not 409, so an injected failure must not have stored anything.
  aws_.InjectErrors(FakeAwsServer::kCreateAccessPoint, "ThrottlingException", 429, 2);
  for (int i = 0; i < 2; ++i) {
    auto res = CreateAccessPoint("token-t");
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(ErrorCode(res), "ThrottlingException");
  }
  EXPECT_EQ(CreateAccessPoint("token-t").status, 200);
  EXPECT_EQ(aws_.CallCount(FakeAwsServer::kCreateAccessPoint), 3);
  EXPECT_EQ(aws_.CallCount(FakeAwsServer::kDeleteAccessPoint), 0);

  // Rates of 1.0 and 0.0 throttle every call or none, so the result does not rest on chance.
  aws_.SetThrottleRate(FakeAwsServer::kDescribeFileSystems, 1.0);
  auto throttled =
      SendSigned(Request("GET", "/2015-02-01/file-systems?FileSystemId=fs-0123"), static_);
  EXPECT_EQ(throttled.status, 429);
  aws_.SetThrottleRate(FakeAwsServer::kDescribeFileSystems, 0.0);
  auto fs = SendSigned(Request("GET", "/2015-02-01/file-systems?FileSystemId=fs-0123"), static_);
  EXPECT_EQ(fs.status, 200);
  EXPECT_EQ(json::parse(fs.body)["FileSystems"].at(0)["FileSystemId"], "fs-0123");

  aws_.DenyAccess("fs-0123");
  auto denied =
      SendSigned(Request("GET", "/2015-02-01/mount-targets?FileSystemId=fs-0123"), static_);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(ErrorCode(denied), "AccessDeniedException");
  // The test sends one request at a time, so the last record is the denied call. The signer's key
  // ID is recorded for refused calls as well.
  auto requests = aws_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().access_key_id, kKeyId);
  EXPECT_EQ(requests.back().status, 403);
}

// Credentials from AssumeRole sign EFS calls until they expire.
TEST_F(FakeAwsServerTest, AssumeRoleIssuesWorkingTemporaryCredentials) {
  const std::string role = "arn:aws:iam::123456789012:role/efs";
  aws_.AddRole(role);
  // Only the colons are escaped, so "arn:aws" is sent as "arn%3Aaws". The role was registered
  // unescaped, so the fake has to decode the form before it looks the role up.
  auto form = [](std::string arn) {
    return "Action=AssumeRole&Version=2011-06-15&RoleSessionName=test&RoleArn=" +
           std::regex_replace(arn, std::regex(":"), "%3A");
  };
  // The request is made without a body so that Request does not label it JSON. The form body and
  // its header are set before signing, and the signature is scoped to "sts" rather than to EFS.
  auto sts = [&](std::string body) {
    auto req = Request("POST", "/");
    req.body = std::move(body);
    req.SetHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    return SendSigned(req, static_, "sts");
  };

  auto unknown = sts(form("arn:aws:iam::123456789012:role/other"));
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(Between(unknown.body, "<Code>", "</Code>"), "AccessDenied");

  auto res = sts(form(role));
  ASSERT_EQ(res.status, 200) << res.body;
  aws::Credentials temp = Creds(Between(res.body, "<AccessKeyId>", "</AccessKeyId>"),
                                Between(res.body, "<SecretAccessKey>", "</SecretAccessKey>"),
                                Between(res.body, "<SessionToken>", "</SessionToken>"));
  // AWS gives temporary keys the prefix ASIA and long-lived ones AKIA.
  EXPECT_TRUE(temp.access_key_id.starts_with("ASIA"));
  auto list = Request("GET", "/2015-02-01/access-points?FileSystemId=fs-0123");
  EXPECT_EQ(SendSigned(list, temp).status, 200);

  // The request is signed with the altered token, so the signature agrees with what is sent and
  // the token itself has to be checked.
  aws::Credentials wrong_token = temp;
  wrong_token.session_token += "x";
  EXPECT_EQ(ErrorCode(SendSigned(list, wrong_token)), "UnrecognizedClientException");

  // Expires the keys at once, so the test need not wait out their lifetime. The same key and token
  // that worked above now get their own error code.
  aws_.ExpireIssuedCredentials();
  EXPECT_EQ(ErrorCode(SendSigned(list, temp)), "ExpiredTokenException");
}

// The web identity exchange is unsigned and checks the token; the last token is recorded.
TEST_F(FakeAwsServerTest, AssumeRoleWithWebIdentity) {
  const std::string role = "arn:aws:iam::123456789012:role/irsa";
  aws_.AddRole(role);
  aws_.AddWebIdentityToken("good-token");
  // Uses Send, not SendSigned: the token is the proof of identity, and a caller has no AWS keys
  // yet. The ARN goes in with its colons unescaped, unlike in the AssumeRole test.
  auto call = [&](std::string token) {
    auto req = Request("POST", "/");
    req.SetHeader("Content-Type", "application/x-www-form-urlencoded");
    req.body =
        "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleSessionName=s1"
        "&RoleArn=" +
        role + "&WebIdentityToken=" + token;
    return Send(req);
  };
  auto bad = call("stale-token");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Between(bad.body, "<Code>", "</Code>"), "InvalidIdentityToken");
  // The token is recorded even when it is refused, so a test can see what a client sent.
  EXPECT_EQ(aws_.LastWebIdentityToken(), "stale-token");

  auto good = call("good-token");
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_NE(Between(good.body, "<SessionToken>", "</SessionToken>"), "");
  EXPECT_NE(good.body.find("<AssumeRoleWithWebIdentityResult>"), std::string::npos);
  EXPECT_EQ(aws_.LastWebIdentityToken(), "good-token");
  // The refused exchange counts as well as the successful one.
  EXPECT_EQ(aws_.CallCount(FakeAwsServer::kAssumeRoleWithWebIdentity), 2);
}

// The data plane directory follows the fake's state: file systems present before and after
// the call get a directory, access points get a file while the API has them, and IDs or
// values that could steer a file name or add a line get nothing.
TEST_F(FakeAwsServerTest, DataPlaneDirFollowsTheApi) {
  namespace fs = std::filesystem;
  // A file that cannot be opened reads as "", so a missing file shows up as a failed comparison.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // directory_iterator gives no fixed order, hence the unordered matchers below. It lists
  // everything in the directory, so a leftover temporary file would be seen too.
  auto entries = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
  };
  // Added before the directory is set, to check that state which already exists is written out as
  // well.
  const std::string seeded = aws_.AddAccessPoint({.file_system_id = "fs-0123"});
  test::TempDir dir("fake-aws-data-plane");
  aws_.SetDataPlaneDir(dir.path());
  EXPECT_TRUE(fs::is_directory(dir.File("fs/fs-0123")));
  // This access point has no root directory or POSIX user, so the path is written as "/" and the
  // uid, gid and permissions lines are left out.
  EXPECT_EQ(read(dir.File("access-points/" + seeded)), "file_system_id=fs-0123\npath=/\n");

  aws_.AddFileSystem({.file_system_id = "fs-later"});
  // Used as a file name, this ID would climb out of "fs" and land on "escaped" beside it, which is
  // checked below. The next one would make a nested directory.
  aws_.AddFileSystem({.file_system_id = "../escaped"});
  aws_.AddFileSystem({.file_system_id = "fs-a/b"});
  EXPECT_THAT(entries(dir.File("fs")), ::testing::UnorderedElementsAre("fs-0123", "fs-later"));
  EXPECT_FALSE(fs::exists(dir.File("escaped")));

  auto created = CreateAccessPoint("token-data-plane");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["AccessPointId"];
  EXPECT_EQ(read(dir.File("access-points/" + id)),
            "file_system_id=fs-0123\npath=/dynamic/pv-1\nuid=1000\ngid=50000\npermissions=700\n");

  aws_.AddAccessPoint({.access_point_id = "../fsap-escaped", .file_system_id = "fs-0123"});
  // The line break in the path is the point: written as it stands, it would add a second
  // file_system_id line naming fs-later. The create itself succeeds, and only the data plane file
  // is withheld.
  json injected{{"ClientToken", "token-injected"},
                {"FileSystemId", "fs-0123"},
                {"RootDirectory", {{"Path", "/x\nfile_system_id=fs-later"}}}};
  auto made = SendSigned(Request("POST", "/2015-02-01/access-points", injected.dump()), static_);
  ASSERT_EQ(made.status, 200) << made.body;
  // Only the two plain, one-line-per-key access points, and no temporary file left behind.
  EXPECT_THAT(entries(dir.File("access-points")), ::testing::UnorderedElementsAre(seeded, id));
  EXPECT_FALSE(fs::exists(dir.File("fsap-escaped")));

  // Deleting through the API removes the file of that access point alone; the seeded one stays.
  auto del = SendSigned(Request("DELETE", "/2015-02-01/access-points/" + id), static_);
  ASSERT_EQ(del.status, 204);
  EXPECT_THAT(entries(dir.File("access-points")), ::testing::ElementsAre(seeded));
  EXPECT_TRUE(fs::is_directory(dir.File("fs/fs-0123")));  // the data outlives access points
}

// IMDSv2 answers only with a session token, and can be switched off.
TEST_F(FakeAwsServerTest, ImdsRequiresSessionToken) {
  aws_.SetInstanceIdentity(
      {.instance_id = "i-0abc", .region = "eu-west-1", .availability_zone = "eu-west-1b"});
  aws_.SetInstanceRole("node-role");
  EXPECT_EQ(Send(Request("GET", "/latest/meta-data/instance-id")).status, 401);
  EXPECT_EQ(Send(Request("PUT", "/latest/api/token")).status, 400);  // no TTL

  // Kept in a variable because the broken connection check at the end sends it again.
  auto token_req = Request("PUT", "/latest/api/token");
  token_req.SetHeader("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = Send(token_req);
  ASSERT_EQ(token.status, 200);
  // The session token is the whole response body, and each read has to send it back in this
  // header.
  auto get = [&](std::string path) {
    auto req = Request("GET", path);
    req.SetHeader("X-aws-ec2-metadata-token", token.body);
    return Send(req);
  };
  EXPECT_EQ(get("/latest/meta-data/instance-id").body, "i-0abc");
  json doc = json::parse(get("/latest/dynamic/instance-identity/document").body);
  EXPECT_EQ(doc["region"], "eu-west-1");
  EXPECT_EQ(doc["availabilityZone"], "eu-west-1b");
  // With the trailing slash the path lists the role name, and with the name added it returns the
  // keys, which is how a client discovers the role.
  EXPECT_EQ(get("/latest/meta-data/iam/security-credentials/").body, "node-role");
  json creds = json::parse(get("/latest/meta-data/iam/security-credentials/node-role").body);
  EXPECT_EQ(creds["Code"], "Success");
  aws::Credentials role = Creds(creds["AccessKeyId"], creds["SecretAccessKey"], creds["Token"]);
  // The role's keys must also pass the signature check of the EFS calls, so both parts of the fake
  // share the keys they issue.
  EXPECT_EQ(SendSigned(Request("GET", "/2015-02-01/file-systems"), role).status, 200);

  // The session token is still sent, so the 404 comes from the mode and not from a missing token.
  aws_.SetImdsMode(ImdsMode::kNotFound);
  EXPECT_EQ(get("/latest/meta-data/instance-id").status, 404);
  aws_.SetImdsMode(ImdsMode::kBrokenConnection);
  // Calls http_ directly because a transport error is the expected result here, and Send would
  // record it as a failure.
  EXPECT_FALSE(http_.Send(util::Context::Background(), token_req).has_value());
}

// Covers the two endpoints a container uses. Both are reached through absolute URIs supplied by
// the fake, so the requests are made with Get and not with Request.
TEST_F(FakeAwsServerTest, TaskMetadataAndContainerCredentials) {
  // Until metadata is set, the endpoint answers 404.
  EXPECT_EQ(Send(Request("GET", "/task-metadata/task")).status, 404);
  aws_.SetTaskMetadata(R"({"TaskARN":"arn:aws:ecs:us-east-1:1:task/c/abc"})");
  auto task = http_.Send(util::Context::Background(), Get(aws_.TaskMetadataUri() + "/task"));
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(json::parse(task->body)["TaskARN"], "arn:aws:ecs:us-east-1:1:task/c/abc");

  // The expected value includes the "Bearer " scheme, and the client sends that same string as its
  // whole Authorization header.
  aws_.SetContainerCredentialsToken("Bearer pod-token");
  http::HttpRequest req = Get(aws_.ContainerCredentialsUri());
  EXPECT_EQ(Send(req).status, 401);
  req.SetHeader("Authorization", "Bearer pod-token");
  auto creds = Send(req);
  ASSERT_EQ(creds.status, 200);
  EXPECT_TRUE(json::parse(creds.body)["AccessKeyId"].get<std::string>().starts_with("ASIA"));
}

}  // namespace
}  // namespace vellomir::fakes
