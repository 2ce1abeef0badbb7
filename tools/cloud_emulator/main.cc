// vellomir-cloud-emulator: the local stand-in for the cloud, for demos and manual testing.
//
// Serves the EFS API, STS, the instance metadata service and the task metadata endpoint on one
// loopback port, with one file system and its mount targets. It accepts requests signed with
// the key pair in its own environment (AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY), so the
// driver started beside it with the same environment reaches it as it would reach the cloud.
//
//   vellomir-cloud-emulator -file-system-id fs-12345678 -az us-east-1a
//   -> prints "listening on http://127.0.0.1:PORT" and serves until stopped.
//
// With -data-dir DIR it also keeps DIR in step with its file systems and access points, in the
// layout the test mount helper reads (tools/local-efs/mount.efs): the driver's
// `mount -t efs` then mounts for real on this machine when VELLOMIR_LOCAL_EFS_DIR=DIR is in
// its environment. Without it (the default) there is no data plane and mounting is up to
// whatever /sbin/mount.efs is installed.
//
// To reproduce races between the driver's calls by hand, -latency delays chosen operations
// ("DescribeAccessPoints=300ms,DeleteAccessPoint=2s") and -listing-lag keeps new access points
// out of listings for a while, as a lagging listing of the service would.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "pkg/flags/flag_set.h"
#include "pkg/flags/go_syntax.h"
#include "pkg/util/strings.h"
#include "test/fakes/fake_aws_server.h"

namespace vellomir::tools {
namespace {

int Main(int argc, char** argv) {
  std::string fileSystemId = "fs-12345678";
  std::string region = "us-east-1";
  std::string az = "us-east-1a";
  std::string instanceId = "i-0123456789abcdef0";
  std::string mountTargetIp = "127.0.0.1";
  std::string dataDir;
  std::string latency;
  std::chrono::nanoseconds listingLag{0};
  flags::FlagSet fs("vellomir-cloud-emulator");
  fs.StringVar(&fileSystemId, "file-system-id", fileSystemId, "ID of the one file system served");
  fs.StringVar(&region, "region", region, "Region requests must be signed for");
  fs.StringVar(&az, "az", az, "Availability zone of the instance and the mount target");
  fs.StringVar(&instanceId, "instance-id", instanceId, "Instance ID the metadata service reports");
  fs.StringVar(&mountTargetIp, "mount-target-ip", mountTargetIp, "IP address of the mount target");
  fs.StringVar(&dataDir, "data-dir", dataDir,
               "Directory kept in step with the file systems and access points for the test "
               "mount helper; empty for none");
  fs.StringVar(&latency, "latency", latency,
               "Comma-separated OPERATION=DURATION pairs: each call of the operation waits that "
               "long before it is carried out (e.g. DeleteAccessPoint=2s)");
  fs.DurationVar(&listingLag, "listing-lag", listingLag,
                 "How long a new access point stays out of DescribeAccessPoints listings");
  fs.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));

  std::vector<std::pair<std::string, std::chrono::milliseconds>> latencies;
  if (!latency.empty()) {
    for (std::string_view pair : util::Split(latency, ',')) {
      size_t eq = pair.find('=');
      auto d =
          eq == std::string_view::npos ? std::nullopt : flags::ParseDuration(pair.substr(eq + 1));
      if (!d) {
        std::cerr << "vellomir-cloud-emulator: -latency: " << pair
                  << " is not OPERATION=DURATION (e.g. DescribeAccessPoints=300ms)\n";
        return 2;
      }
      latencies.emplace_back(std::string(pair.substr(0, eq)),
                             std::chrono::duration_cast<std::chrono::milliseconds>(*d));
    }
  }

  const char* keyId = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (!keyId || !*keyId || !secret || !*secret) {
    std::cerr << "vellomir-cloud-emulator: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY to the "
                 "key pair the driver will sign with\n";
    return 2;
  }

  // Block the stop signals before the server's threads start, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fakes::FakeAwsServer aws;
  aws.SetRegion(region);
  aws.AddAccessKey(keyId, secret);
  fakes::FakeInstanceIdentity identity;
  identity.instance_id = instanceId;
  identity.region = region;
  identity.availability_zone = az;
  aws.SetInstanceIdentity(identity);
  fakes::FakeFileSystem fileSystem;
  fileSystem.file_system_id = fileSystemId;
  fakes::FakeMountTarget mountTarget;
  mountTarget.az_name = az;
  mountTarget.ip_address = mountTargetIp;
  fileSystem.mount_targets.push_back(mountTarget);
  aws.AddFileSystem(fileSystem);
  if (!dataDir.empty()) aws.SetDataPlaneDir(dataDir);
  for (const auto& [op, delay] : latencies) aws.SetLatency(op, delay);
  aws.SetListingLag(std::chrono::duration_cast<std::chrono::milliseconds>(listingLag));

  std::cout << "listening on " << aws.Url() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace
}  // namespace vellomir::tools

int main(int argc, char** argv) { return vellomir::tools::Main(argc, argv); }
