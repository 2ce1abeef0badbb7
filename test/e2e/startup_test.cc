// The vellomir executable's command line and start-up, run as a real process.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "proto/csi/v1/csi.grpc.pb.h"
#include "test/e2e/process.h"
#include "test/fakes/fake_aws_server.h"

namespace vellomir::e2e {
namespace {

const std::string kBinary = VELLOMIR_BINARY;

// The environment of a driver on an instance whose metadata service is the fake's, with no
// cluster and no container task around it.
std::vector<std::string> InstanceEnv(const fakes::FakeAwsServer& aws) {
  return {"AWS_EC2_METADATA_SERVICE_ENDPOINT=" + aws.Url(),
          "AWS_EC2_METADATA_DISABLED=false",
          "ECS_CONTAINER_METADATA_URI_V4=",
          "KUBERNETES_SERVICE_HOST=",
          "KUBECONFIG=",
          "AWS_REGION=us-east-1",
          "AWS_ACCESS_KEY_ID=AKIDEXAMPLE",
          "AWS_SECRET_ACCESS_KEY=not-a-real-secret"};
}

TEST(StartupTest, VersionPrintsTheRecordAndExits) {
  ProcessResult r = RunProcess(kBinary, {"-version"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  auto json = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(json.size(), 7u);
  EXPECT_EQ(json.begin().key(), "driverVersion");
  EXPECT_EQ(json["efsClientSource"], "k8s");
}

TEST(StartupTest, CommandLineErrorsAndLimits) {
  fakes::FakeAwsServer aws;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-unmount-timeout=60"}, 2, "-unmount-timeout"},
      {{"-vol-metrics-fs-rate-limit=x"}, 2, "vol-metrics-fs-rate-limit"},
      {{"-version=maybe"}, 2, "-version"},
      {{"-h"}, 0, "-endpoint"},
      {{"--help"}, 0, "-unmount-timeout"},
      {{"-max-inflight-mount-calls-opt-in", "-max-inflight-mount-calls=0"},
       1,
       "Fatal error: maxInflightMountCalls must be greater than 0 when "
       "maxInflightMountCallsOptIn is true!"},
      {{"-volume-attach-limit-opt-in", "-volume-attach-limit=-5"},
       1,
       "Fatal error: volumeAttachLimit must be greater than 0 when volumeAttachLimitOptIn is "
       "true!"},
      {{"-endpoint", "ftp://somewhere"}, 255, "unsupported protocol: ftp"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    ProcessResult r = RunProcess(kBinary, c.args, InstanceEnv(aws));
    EXPECT_EQ(r.exitStatus, c.status) << name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << name << "\n" << r.err;
  }
}

TEST(StartupTest, ServesIdentityAndSurvivesBadTags) {
  char tmpl[] = "/tmp/vellomir-e2e-sock-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string socket = dir + "/csi.sock";
  fakes::FakeAwsServer aws;
  BackgroundProcess driver(kBinary, {"-endpoint", "unix://" + socket, "-tags", "a:b c:d\\"},
                           InstanceEnv(aws));

  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)))
      << driver.Stderr();
  auto identity = csi::v1::Identity::NewStub(channel);
  grpc::ClientContext ctx;
  csi::v1::GetPluginInfoResponse resp;
  ASSERT_TRUE(identity->GetPluginInfo(&ctx, {}, &resp).ok());
  EXPECT_EQ(resp.name(), "efs.vellomir.io");

  std::string log = driver.Stderr();
  EXPECT_NE(log.find("Failed to parse input tag string: a:b c:d\\"), std::string::npos) << log;
  EXPECT_NE(log.find("Listening for connections on address: &net.UnixAddr{Name:\"" + socket +
                     "\", Net:\"unix\"}"),
            std::string::npos)
      << log;
  std::filesystem::remove_all(dir);
}

TEST(StartupTest, DriverWithoutInstanceMetadataExitsBeforeServing) {
  fakes::FakeAwsServer aws;
  aws.SetTaskMetadata("not found", 404);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {"no source at all",
       {"AWS_EC2_METADATA_DISABLED=TRUE",
        "ECS_CONTAINER_METADATA_URI_V4=", "KUBERNETES_SERVICE_HOST=", "KUBECONFIG="},
       "error creating MetadataProvider: could not create MetadataProvider from any source"},
      {"task metadata that does not answer",
       {"ECS_CONTAINER_METADATA_URI_V4=" + aws.TaskMetadataUri(),
        "KUBERNETES_SERVICE_HOST=", "KUBECONFIG="},
       "could not get metadata: unable to get TaskMetadataService unable to get task metadata "
       "response: incorrect status code 404"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProcess(kBinary, {"-endpoint", "unix:///tmp/vellomir-never.sock"}, c.env);
    EXPECT_EQ(r.exitStatus, 255) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << "\n" << r.err;
  }
}

}  // namespace
}  // namespace vellomir::e2e
