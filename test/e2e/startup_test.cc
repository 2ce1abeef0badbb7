// The vellomir executable's command line and start-up, run as a real process.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "proto/csi/v1/csi.grpc.pb.h"
#include "test/e2e/host_root.h"
#include "test/e2e/process.h"
#include "test/fakes/fake_aws_server.h"

namespace vellomir::e2e {
namespace {

const std::string kBinary = VELLOMIR_BINARY;

// The environment of a driver on an instance whose metadata service is the fake's, with no
// cluster and no container task around it, and the mount helper's directories below `host`.
std::vector<std::string> InstanceEnv(const fakes::FakeAwsServer& aws, const HostRoot& host) {
  std::vector<std::string> env = host.Env();
  // Variables of the container, the cluster and the metadata switch are set explicitly, even to
  // empty, so that values on the machine running the tests cannot change which metadata source the
  // driver finds.
  env.insert(env.end(),
             {"AWS_EC2_METADATA_SERVICE_ENDPOINT=" + aws.Url(), "AWS_EC2_METADATA_DISABLED=false",
              "ECS_CONTAINER_METADATA_URI_V4=", "KUBERNETES_SERVICE_HOST=", "KUBECONFIG=",
              "AWS_REGION=us-east-1", "AWS_ACCESS_KEY_ID=AKIDEXAMPLE",
              "AWS_SECRET_ACCESS_KEY=not-a-real-secret"});
  return env;
}

// `args` followed by the flags that put the helper's directories below `host`.
std::vector<std::string> WithHostFlags(std::vector<std::string> args, const HostRoot& host) {
  for (const auto& flag : host.Flags()) args.push_back(flag);
  return args;
}

// Runs with no host flags and no special environment, so printing the version must not depend on
// either.
TEST(StartupTest, VersionPrintsTheRecordAndExits) {
  ProcessResult r = RunProcess(kBinary, {"-version"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  // ordered_json keeps the keys in the order they were printed. The plain json type sorts them,
  // and the check on the first key would then say nothing about the output.
  auto json = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(json.size(), 7u);
  EXPECT_EQ(json.begin().key(), "driverVersion");
  EXPECT_EQ(json["efsClientSource"], "k8s");
}

TEST(StartupTest, CommandLineErrorsAndLimits) {
  fakes::FakeAwsServer aws;
  HostRoot host;
  // One command line with the exit status and a piece of standard error it must give. The rows
  // expect 2 for a flag that cannot be parsed, 1 for values that contradict each other, 255 for a
  // failure later in start-up and 0 for help. 255 is also how an exit code of -1 appears, as only
  // its low 8 bits are kept.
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
      {{"-h"},
       0,
       "NodePublishVolume then fails with DeadlineExceeded, DeleteVolume with Internal, as for "
       "any mount it could not make."},
      {{"-max-inflight-mount-calls-opt-in", "-max-inflight-mount-calls=0"},
       1,
       "Fatal error: maxInflightMountCalls must be greater than 0 when "
       "maxInflightMountCallsOptIn is true!"},
      {{"-volume-attach-limit-opt-in", "-volume-attach-limit=-5"},
       1,
       "Fatal error: volumeAttachLimit must be greater than 0 when volumeAttachLimitOptIn is "
       "true!"},
      {{"-endpoint", "ftp://somewhere"}, 255, "unsupported protocol: ftp"},
      {{"-logging-format=yaml"},
       2,
       "invalid value \"yaml\" for flag -logging-format: unsupported log format \"yaml\""},
      {{"-mount-timeout=soon"}, 2, "-mount-timeout"},
      // Bounded by default, below the kubelet's 2 minutes per call.
      {{"-h"}, 0, "0 means no limit. (default 1m30s)"},
      {{"-metrics-address=9809"},
       255,
       "cannot serve metrics on \"9809\": missing port in address; fix -metrics-address or "
       "leave it empty"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    // Each run ends before the next begins, so the cases can share one fake server and one host
    // root. A command line that wrongly started serving would block here instead of failing.
    ProcessResult r = RunProcess(kBinary, WithHostFlags(c.args, host), InstanceEnv(aws, host));
    EXPECT_EQ(r.exitStatus, c.status) << name << "\n" << r.err;
    // Help is looked for on standard error too, although it exits with 0.
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << name << "\n" << r.err;
  }
}

TEST(StartupTest, ServesIdentityAndSurvivesBadTags) {
  char tmpl[] = "/tmp/vellomir-e2e-sock-XXXXXX";
  // mkdtemp rewrites `tmpl` in place and makes a private directory, so the socket path is new for
  // each run.
  std::string dir = mkdtemp(tmpl);
  std::string socket = dir + "/csi.sock";
  fakes::FakeAwsServer aws;
  HostRoot host;
  // The tag string ends in a single backslash, written as two in the source. The driver is
  // expected to log that it cannot parse the string and then serve anyway.
  BackgroundProcess driver(
      kBinary, WithHostFlags({"-endpoint", "unix://" + socket, "-tags", "a:b c:d\\"}, host),
      InstanceEnv(aws, host));

  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  // A successful connection shows that the driver listens, so the log read further down should
  // already hold the start-up lines.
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
  HostRoot host;
  // Only the second case asks for task metadata, and this makes the fake answer it with 404.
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
    // Starts from the host's variables alone and not from InstanceEnv, because that would point
    // the driver at the fake's instance metadata and let it start.
    std::vector<std::string> env = host.Env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    ProcessResult r = RunProcess(
        kBinary, WithHostFlags({"-endpoint", "unix:///tmp/vellomir-never.sock"}, host), env);
    // RunProcess waits for the exit, so getting here at all shows that the driver gave up by
    // itself.
    EXPECT_EQ(r.exitStatus, 255) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << "\n" << r.err;
  }
}

// The whole start-up with every helper directory below a temporary root: the configuration
// directory is made, the helper's files written, old tunnel files cleaned, the watchdog
// supervised, and the log lines come in the documented order before serving.
TEST(StartupTest, PreparesTheMountHelperInOrderBeforeServing) {
  HostRoot host;
  // Left in place before the driver starts, as if by an earlier run. The libwrap line is what the
  // clean-up has to take out; the last check of this test shows the result.
  std::ofstream(host.StateDir() + "/stunnel-config.fs-1.mnt.20049")
      << "foreground = yes\nlibwrap = no\n[efs]\n";
  fakes::FakeAwsServer aws;
  std::string socket = host.Path("/csi.sock");
  BackgroundProcess driver(kBinary, WithHostFlags({"-endpoint", "unix://" + socket, "-v=4"}, host),
                           InstanceEnv(aws, host));
  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)))
      << driver.Stderr();
  // The stand-in watchdog's first words reach the log once it runs.
  std::string log;
  // Polls for up to about 5 seconds (200 rounds of 25 ms), since the watchdog is a separate
  // process and may write after the socket accepts connections. If its line never comes, the loop
  // just ends and the checks below fail with the log attached.
  for (int i = 0; i < 200; ++i) {
    log = driver.Stderr();
    if (log.find("local watchdog: watching") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  const std::string inOrder[] = {
      "Mounted directories do not exist, creating directory at '" + host.ConfigDir() + "'",
      "Registering Node Server",
      "Registering Controller Server",
      "Starting efs-utils watchdog",
      "Starting reaper",
      "Listening for connections on address: ",
  };
  // Each search starts where the previous match ended, so the lines must follow one another in
  // this order, with other lines allowed between them. If "Starting reaper" stood only before
  // "Starting efs-utils watchdog", the search for it would find nothing.
  size_t at = 0;
  for (const std::string& line : inOrder) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
  EXPECT_NE(log.find("local watchdog: watching the tunnel files in " + host.StateDir()),
            std::string::npos)
      << log;

  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string conf = read(host.ConfigDir() + "/efs-utils.conf");
  EXPECT_NE(conf.find("[mount]"), std::string::npos) << conf;
  EXPECT_NE(conf.find("source=k8s"), std::string::npos) << conf;
  EXPECT_EQ(read(host.ConfigDir() + "/efs-utils.crt"), "-----BEGIN CERTIFICATE-----\n");
  // The text of the libwrap line is gone but its line break stays, which leaves the empty line
  // between the first setting and [efs].
  EXPECT_EQ(read(host.StateDir() + "/stunnel-config.fs-1.mnt.20049"),
            "foreground = yes\n\n[efs]\n");
}

// A node whose mount helper files cannot be prepared does not serve.
TEST(StartupTest, MissingStaticFilesEndStartUpBeforeServing) {
  HostRoot host;
  fakes::FakeAwsServer aws;
  std::vector<std::string> args =
      WithHostFlags({"-endpoint", "unix://" + host.Path("/csi.sock")}, host);
  // Added after the host's flags, so this path comes last on the command line. The directory is
  // never created, and the error must name it.
  args.push_back("-efs-utils-static-files-path");
  args.push_back(host.Path("/missing-static-files/"));
  ProcessResult r = RunProcess(kBinary, args, InstanceEnv(aws, host));
  EXPECT_EQ(r.exitStatus, 255) << r.err;
  EXPECT_NE(r.err.find(host.Path("/missing-static-files")), std::string::npos) << r.err;
  // The exit status alone does not show when start-up stopped; the absent line shows that it was
  // before listening.
  EXPECT_EQ(r.err.find("Listening for connections"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vellomir::e2e
