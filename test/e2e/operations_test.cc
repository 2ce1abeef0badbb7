// The operator-facing additions through the real binary: the metrics endpoint scraped over
// HTTP after real calls, and JSON log lines read by a JSON parser.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "proto/csi/v1/csi.grpc.pb.h"
#include "test/e2e/csi_requests.h"
#include "test/e2e/host_root.h"
#include "test/e2e/process.h"
#include "test/fakes/fake_aws_server.h"
#include "test/support/eventually.h"

namespace vellomir::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = VELLOMIR_BINARY;
constexpr const char* kFs = "fs-0123456789abcdef0";

// The metadata, EFS and STS endpoints point at the fake server. The container and cluster
// variables are set to empty instead of being left out, because a value from the test's own
// environment is dropped only when an entry of the same name replaces it. The access key is the
// one the metrics test registers with the fake.
std::vector<std::string> Env(const fakes::FakeAwsServer& aws, const HostRoot& host) {
  std::vector<std::string> env = host.Env();
  env.insert(env.end(),
             {"AWS_EC2_METADATA_SERVICE_ENDPOINT=" + aws.Url(), "AWS_ENDPOINT_URL_EFS=" + aws.Url(),
              "AWS_ENDPOINT_URL_STS=" + aws.Url(), "ECS_CONTAINER_METADATA_URI_V4=",
              "KUBERNETES_SERVICE_HOST=", "KUBECONFIG=", "AWS_REGION=us-east-1",
              "AWS_ACCESS_KEY_ID=AKIDOPS", "AWS_SECRET_ACCESS_KEY=ops-secret"});
  return env;
}

std::vector<std::string> Args(const HostRoot& host, const std::string& socket,
                              std::vector<std::string> extra) {
  std::vector<std::string> args = {"-endpoint", "unix://" + socket};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const auto& flag : host.Flags()) args.push_back(flag);
  return args;
}

// The value of one sample line ("name{labels} value") in a scrape, or -1 when absent.
double Sample(const std::string& scrape, const std::string& series) {
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    // The added space forces a match on the whole series name and label set: asking for "a" skips
    // the line "a_total 3" and reads 3 from "a 3". The first matching line wins.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// Makes a known number of calls through the driver's socket, then compares the scraped counters
// with those numbers. The scrape has to come last, since it shows the counters as they stand at
// that moment.
TEST(OperationsTest, MetricsShowCallsCodesAndCloudThrottles) {
  fakes::FakeAwsServer aws;
  aws.AddAccessKey("AKIDOPS", "ops-secret");
  aws.AddFileSystem({.file_system_id = kFs, .mount_targets = {{.az_name = "us-east-1a"}}});
  // One throttling answer is queued for CreateAccessPoint, so the single CreateVolume below has to
  // get past one refusal to succeed. That is where the expected throttle and retry counts of 1
  // come from.
  aws.InjectErrors(fakes::FakeAwsServer::kCreateAccessPoint, "ThrottlingException", 400, 1);
  HostRoot host;
  const std::string socket = host.Path("/csi.sock");
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The port actually
  // chosen is read from the driver's log below.
  BackgroundProcess driver(kBinary, Args(host, socket, {"-metrics-address=127.0.0.1:0"}),
                           Env(aws, host));
  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) << driver.Stderr();

  std::smatch m;
  // The log needs a named string because the match results hold iterators into it. Matching
  // against a temporary would leave m[1] pointing at freed memory.
  const std::string log = driver.Stderr();
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex(R"(Serving metrics on http://127\.0\.0\.1:([0-9]+)/)")))
      << log;
  httplib::Client scraper("127.0.0.1", std::stoi(m[1]));

  auto identity = csi::v1::Identity::NewStub(channel);
  auto node = csi::v1::Node::NewStub(channel);
  auto controller = csi::v1::Controller::NewStub(channel);
  for (int i = 0; i < 2; ++i) {
    // A ClientContext serves one call only, so each round of the loop makes a new one.
    grpc::ClientContext ctx;
    csi::v1::GetPluginInfoResponse resp;
    ASSERT_TRUE(identity->GetPluginInfo(&ctx, {}, &resp).ok());
  }
  {
    grpc::ClientContext ctx;
    csi::v1::NodePublishVolumeResponse resp;
    // The request carries a secret and nothing else, so it is refused as invalid. The same secret
    // is then looked for in the scrape, to show that request contents do not end up in metrics.
    csi::v1::NodePublishVolumeRequest secret;
    (*secret.mutable_secrets())["token"] = "do-not-show-me";
    EXPECT_EQ(node->NodePublishVolume(&ctx, secret, &resp).error_code(),
              grpc::StatusCode::INVALID_ARGUMENT);
  }
  {
    grpc::ClientContext ctx;
    csi::v1::CreateVolumeRequest create;
    create.set_name("pvc-metrics");
    *create.add_volume_capabilities() = MountCapability();
    (*create.mutable_parameters())["provisioningMode"] = "efs-ap";
    (*create.mutable_parameters())["fileSystemId"] = kFs;
    (*create.mutable_parameters())["directoryPerms"] = "700";
    csi::v1::CreateVolumeResponse created;
    grpc::Status status = controller->CreateVolume(&ctx, create, &created);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << driver.Stderr();
  }

  auto got = scraper.Get("/metrics");
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  ASSERT_EQ(got->status, 200);
  const std::string& scrape = got->body;
  // A series missing from the scrape reads as -1, so these comparisons also fail when a metric was
  // never exported.
  EXPECT_EQ(Sample(scrape, R"(vellomir_csi_calls_total{method="GetPluginInfo",code="OK"})"), 2)
      << scrape;
  EXPECT_EQ(
      Sample(scrape,
             R"(vellomir_csi_calls_total{method="NodePublishVolume",code="InvalidArgument"})"),
      1)
      << scrape;
  EXPECT_EQ(Sample(scrape,
                   R"(vellomir_csi_call_duration_seconds_count{method="CreateVolume",code="OK"})"),
            1)
      << scrape;
  EXPECT_EQ(Sample(scrape, R"(vellomir_cloud_api_throttles_total{operation="CreateAccessPoint"})"),
            1)
      << scrape;
  EXPECT_EQ(Sample(scrape, R"(vellomir_cloud_api_retries_total{operation="CreateAccessPoint"})"), 1)
      << scrape;
  // The throttled attempt and its retry count as one call here: one call, one throttle, one retry.
  EXPECT_EQ(Sample(scrape, R"(vellomir_cloud_api_calls_total{operation="CreateAccessPoint"})"), 1)
      << scrape;
  EXPECT_NE(scrape.find("vellomir_build_info{driver_version="), std::string::npos) << scrape;
  EXPECT_EQ(scrape.find("do-not-show-me"), std::string::npos);
  EXPECT_EQ(scraper.Get("/")->status, 404);
}

// Reads the log strictly as one JSON object per line, so a single plain-text line from any part of
// the driver fails the test.
TEST(OperationsTest, JsonLogLinesParse) {
  fakes::FakeAwsServer aws;
  HostRoot host;
  const std::string socket = host.Path("/csi.sock");
  BackgroundProcess driver(kBinary, Args(host, socket, {"-logging-format=json", "-v=4"}),
                           Env(aws, host));
  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) << driver.Stderr();
  {
    grpc::ClientContext ctx;
    csi::v1::NodePublishVolumeResponse resp;
    csi::v1::NodePublishVolumeRequest req;
    (*req.mutable_secrets())["token"] = "do-not-show-me";
    EXPECT_FALSE(csi::v1::Node::NewStub(channel)->NodePublishVolume(&ctx, req, &resp).ok());
  }
  // The error line is written after the answer is sent.
  EXPECT_TRUE(test::Eventually([&] {
    return driver.Stderr().find("GRPC error: ") != std::string::npos;
  })) << driver.Stderr();
  // One snapshot is taken and used for the rest of the test, because the driver is still running
  // and may add lines between two reads.
  const std::string log = driver.Stderr();
  std::istringstream in(log);
  int lines = 0;
  bool sawListening = false;
  bool sawError = false;
  for (std::string line; std::getline(in, line);) {
    ++lines;
    // With exceptions turned off, bad input gives a discarded value instead of a throw, so the
    // assertion below can print the offending line.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    for (const char* key : {"ts", "caller", "msg", "v"}) {
      EXPECT_TRUE(parsed.contains(key)) << key << " missing: " << line;
    }
    const std::string msg = parsed.value("msg", "");
    sawListening |= msg.starts_with("Listening for connections on address: ");
    // The prefix marks the failed call's line. Its severity is checked here, while sawError makes
    // sure that such a line was seen at all.
    if (msg.starts_with("GRPC error: ")) {
      sawError = true;
      EXPECT_EQ(parsed.value("severity", ""), "error") << line;
    }
  }
  // Guards against a nearly empty log, for which the loop above would check next to nothing.
  EXPECT_GT(lines, 5);
  EXPECT_TRUE(sawListening) << log;
  EXPECT_TRUE(sawError) << log;
  EXPECT_EQ(log.find("do-not-show-me"), std::string::npos) << log;
}

}  // namespace
}  // namespace vellomir::e2e
