// The test mount helper, driven the way the node driver drives it: through mount(8)'s
// `mount -t efs` and umount(8), for real, as root.
#include "test/support/local_efs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cloud/aws/sigv4_signer.h"
#include "pkg/http/openssl_http_client.h"
#include "test/fakes/fake_aws_server.h"
#include "test/support/temp_dir.h"

namespace vellomir::test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs `argv` through the shell with every word quoted, as an operator would type it.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& arg : argv) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += quoted + "' ";
  }
  command += "2>&1";
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) result.output.append(buf, n);
  int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path) << content;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool IsMounted(const std::string& path) {
  for (const std::string& point : MountPoints()) {
    if (point == path) return true;
  }
  return false;
}

class LocalEfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LocalEfs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    efs_.AddFileSystem("fs-1");
    fs_root_ = efs_.FileSystemRoot("fs-1");
    fs::create_directories(efs_.dir() + "/access-points");
  }

  // A fresh, empty mount target inside the data directory, so leftovers are cleaned with it.
  std::string Target(const std::string& name) {
    std::string path = efs_.dir() + "/mnt/" + name;
    fs::create_directories(path);
    return path;
  }

  CommandResult Mount(const std::string& source, const std::string& target,
                      const std::string& options = "") {
    std::vector<std::string> argv = {"mount", "-t", "efs"};
    if (!options.empty()) argv.insert(argv.end(), {"-o", options});
    argv.insert(argv.end(), {source, target});
    return RunCommand(argv);
  }

  void Unmount(const std::string& target) {
    CommandResult res = RunCommand({"umount", target});
    EXPECT_EQ(res.exit_code, 0) << res.output;
  }

  void AddAccessPoint(const std::string& id, const std::string& content) {
    WriteFile(efs_.dir() + "/access-points/" + id, content);
  }

  LocalEfs efs_;
  std::string fs_root_;
};

// Each source form reaches the directory it names, and the mount is the file system itself:
// what is written through it lands in the file system's directory.
TEST_F(LocalEfsTest, MountsTheFileSystemOrOneOfItsDirectories) {
  fs::create_directories(fs_root_ + "/data/deeper");
  for (const char* dir : {"", "/data", "/data/deeper"}) WriteFile(fs_root_ + dir + "/where", dir);

  struct Case {
    const char* source;
    const char* dir;  // below the file system root
  } cases[] = {
      {"fs-1", ""},           {"fs-1:", ""},
      {"fs-1:/", ""},         {"fs-1:/data", "/data"},
      {"fs-1:data", "/data"}, {"fs-1:/data/./deeper/", "/data/deeper"},
  };
  for (const auto& c : cases) {
    std::string target = Target("with space");  // the mount table escapes it as \040
    CommandResult res = Mount(c.source, target);
    ASSERT_EQ(res.exit_code, 0) << c.source << ": " << res.output;
    EXPECT_TRUE(IsMounted(target)) << c.source;
    EXPECT_EQ(ReadFile(target + "/where"), c.dir) << c.source;
    WriteFile(target + "/written", c.source);
    EXPECT_EQ(ReadFile(fs_root_ + c.dir + "/written"), c.source);
    Unmount(target);
    EXPECT_FALSE(IsMounted(target)) << c.source;
  }
}

// An access point's root is created on first use with the owner and mode it names; a
// sub-path is then relative to that root, and a root that exists is left as it is.
TEST_F(LocalEfsTest, AccessPointRootIsCreatedOnFirstUse) {
  AddAccessPoint(
      "fsap-1", "file_system_id=fs-1\npath=/dynamic/pv-1\nuid=1000\ngid=50000\npermissions=0750\n");
  const std::string root = fs_root_ + "/dynamic/pv-1";
  std::string target = Target("ap");
  CommandResult res = Mount("fs-1", target, "accesspoint=fsap-1,tls");
  ASSERT_EQ(res.exit_code, 0) << res.output;
  struct stat st;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 50000u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  WriteFile(target + "/written", "through the access point");
  EXPECT_EQ(ReadFile(root + "/written"), "through the access point");
  Unmount(target);

  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  fs::create_directory(root + "/inner");
  WriteFile(root + "/inner/where", "inner");
  for (const char* source : {"fs-1:/inner", "fs-1:inner"}) {
    res = Mount(source, target, "accesspoint=fsap-1");
    ASSERT_EQ(res.exit_code, 0) << source << ": " << res.output;
    EXPECT_EQ(ReadFile(target + "/where"), "inner") << source;
    Unmount(target);
  }
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the creation info applies only when creating";

  // Without creation info, a root that exists is used as it is.
  AddAccessPoint("fsap-plain", "file_system_id=fs-1\npath=/dynamic\n");
  res = Mount("fs-1", target, "accesspoint=fsap-plain");
  ASSERT_EQ(res.exit_code, 0) << res.output;
  EXPECT_TRUE(fs::is_directory(target + "/pv-1"));
  Unmount(target);
}

// "ro" gives a mount that refuses writes, while the file system itself stays writable; the
// helper also takes the flags and argument forms mount(8) may add when calling it directly.
TEST_F(LocalEfsTest, ReadOnlyMountRefusesWrites) {
  WriteFile(fs_root_ + "/existing", "old");
  std::string target = Target("ro");
  CommandResult res = Mount("fs-1", target, "ro,tls");
  ASSERT_EQ(res.exit_code, 0) << res.output;
  int fd = ::open((target + "/new").c_str(), O_WRONLY | O_CREAT, 0644);
  int open_error = errno;
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(open_error, EROFS);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(ReadFile(target + "/existing"), "old");
  WriteFile(fs_root_ + "/beside", "still writable");
  EXPECT_EQ(ReadFile(target + "/beside"), "still writable");
  Unmount(target);

  res = RunCommand({"/sbin/mount.efs", "fs-1", target, "-sv", "-orw,iam,ro", "-n", "-t", "efs"});
  ASSERT_EQ(res.exit_code, 0) << res.output;
  int writable = ::access((target + "/existing").c_str(), W_OK);
  int access_error = errno;
  EXPECT_EQ(writable, -1);
  EXPECT_EQ(access_error, EROFS);
  Unmount(target);
}

// The log keeps what mount(8) passed, options untouched and in order, failures included.
TEST_F(LocalEfsTest, LogsEveryAttemptVerbatim) {
  fs::create_directory(fs_root_ + "/data");
  std::string target = Target("log");
  CommandResult res =
      Mount("fs-1:/data", target, "tls,iam,mounttargetip=127.0.0.1,noresvport,crossaccount");
  ASSERT_EQ(res.exit_code, 0) << res.output;
  Unmount(target);
  EXPECT_EQ(Mount("fs-missing", target).exit_code, 32);

  auto mounts = efs_.Mounts();
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].source, "fs-1:/data");
  EXPECT_EQ(mounts[0].target, target);
  EXPECT_EQ(mounts[0].options, "rw,tls,iam,mounttargetip=127.0.0.1,noresvport,crossaccount");
  EXPECT_EQ(mounts[1].source, "fs-missing");
  EXPECT_EQ(mounts[1].options, "rw");
}

// Every refusal exits 32 with a message that names the problem, mounts nothing and creates
// nothing: unknown IDs, IDs that could name other files, and paths that leave their base.
TEST_F(LocalEfsTest, RefusesWhatItCannotMount) {
  efs_.AddFileSystem("fs-2");
  fs::create_directory(fs_root_ + "/dir");
  fs::create_directory_symlink("../../fs-2", fs_root_ + "/dir/link-out");
  fs::create_directory_symlink("..", fs_root_ + "/dir/link-up");
  AddAccessPoint("fsap-1", "file_system_id=fs-1\npath=/dir\n");
  AddAccessPoint("fsap-2", "file_system_id=fs-2\npath=/\n");
  AddAccessPoint("fsap-up",
                 "file_system_id=fs-1\npath=/../fs-2/made\nuid=0\ngid=0\npermissions=0755\n");
  AddAccessPoint("fsap-nocreate", "file_system_id=fs-1\npath=/not-yet\n");

  struct Case {
    const char* source;
    const char* options;
    const char* message;
  } cases[] = {
      {"fs-none", "", "mount.efs: file system fs-none not found"},
      {"fs-1", "accesspoint=fsap-none", "access point fsap-none not found"},
      {"fs-1", "accesspoint=fsap-2", "access point fsap-2 does not belong to file system fs-1"},
      {"fs-1/../fs-2", "", "invalid file system ID 'fs-1/../fs-2'"},
      {"fs-..", "", "invalid file system ID 'fs-..'"},
      {"fs-1", "accesspoint=../access-points/fsap-1", "invalid access point ID"},
      {"fs-1", "accesspoint=fsap-1/..", "invalid access point ID"},
      {"fs-1:/missing", "", "fs-1:/missing: no such directory in file system fs-1"},
      {"fs-1:/../fs-2", "", "path '/../fs-2' leads outside file system fs-1"},
      {"fs-1:../../..", "", "leads outside file system fs-1"},
      {"fs-1:/dir/link-out", "", "leads outside file system fs-1"},
      {"fs-1:/..", "accesspoint=fsap-1", "leads outside the root of access point fsap-1"},
      {"fs-1:/link-up", "accesspoint=fsap-1", "leads outside the root of access point fsap-1"},
      {"fs-1", "accesspoint=fsap-up", "path '/../fs-2/made' leads outside file system fs-1"},
      {"fs-1", "accesspoint=fsap-nocreate", "has no creation info"},
  };
  std::string target = Target("refused");
  for (const auto& c : cases) {
    CommandResult res = Mount(c.source, target, c.options);
    EXPECT_EQ(res.exit_code, 32) << c.source << " " << c.options << ": " << res.output;
    EXPECT_THAT(res.output, HasSubstr(c.message)) << c.source << " " << c.options;
    EXPECT_FALSE(IsMounted(target)) << c.source << " " << c.options;
  }
  EXPECT_FALSE(fs::exists(efs_.FileSystemRoot("fs-2") + "/made"));
  EXPECT_FALSE(fs::exists(fs_root_ + "/not-yet"));

  CommandResult unset =
      RunCommand({"env", "-u", LocalEfs::kEnvVar, "mount", "-t", "efs", "fs-1", target});
  EXPECT_EQ(unset.exit_code, 32);
  EXPECT_THAT(unset.output, HasSubstr("VELLOMIR_LOCAL_EFS_DIR is not set"));
}

// A mount started while the data directory is held waits, and completes once released.
TEST_F(LocalEfsTest, HeldMountWaitsForRelease) {
  std::string target = Target("held");
  efs_.Hold();
  CommandResult res;
  std::jthread mounting([&] { res = Mount("fs-1", target); });
  // Declared after the thread, so a failed assertion releases the mount before the join.
  struct ReleaseOnExit {
    const LocalEfs& efs;
    ~ReleaseOnExit() { efs.Release(); }
  } release_on_exit{efs_};
  // The helper logs the attempt before it waits, so the log says it has started.
  for (int i = 0; i < 3000 && efs_.Mounts().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(efs_.Mounts().size(), 1u) << "the mount never started";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(IsMounted(target)) << "mounted while held";
  efs_.Release();
  mounting.join();
  EXPECT_EQ(res.exit_code, 0) << res.output;
  EXPECT_TRUE(IsMounted(target));
}

// An access point created through the fake cloud's API is mountable by the helper at once,
// and is gone for it once the API deletes it.
TEST_F(LocalEfsTest, MountsAccessPointCreatedThroughTheFakeCloud) {
  fakes::FakeAwsServer aws;
  aws.AddAccessKey("AKIDLOCALEFS", "local-efs-secret");
  aws.SetDataPlaneDir(efs_.dir());
  aws.AddFileSystem({.file_system_id = "fs-cloud"});
  aws::Credentials creds;
  creds.access_key_id = "AKIDLOCALEFS";
  creds.secret_access_key = "local-efs-secret";
  http::OpenSslHttpClient http;
  auto send = [&](std::string method, std::string path, std::string body) {
    http::HttpRequest req;
    req.method = std::move(method);
    req.url = aws.Url() + path;
    req.body = std::move(body);
    if (!req.body.empty()) req.SetHeader("Content-Type", "application/json");
    auto signedReq = aws::SignRequest(req, creds,
                                      {.region = "us-east-1",
                                       .service = "elasticfilesystem",
                                       .time = std::chrono::system_clock::now()});
    EXPECT_TRUE(signedReq.has_value()) << signedReq.error();
    auto res = http.Send(util::Context::Background(), req);
    EXPECT_TRUE(res.has_value());
    return res.value_or(http::HttpResponse{});
  };

  nlohmann::json body{
      {"ClientToken", "pvc-1"},
      {"FileSystemId", "fs-cloud"},
      {"RootDirectory",
       {{"Path", "/dynamic/pvc-1"},
        {"CreationInfo", {{"OwnerUid", 1001}, {"OwnerGid", 50001}, {"Permissions", "700"}}}}}};
  auto created = send("POST", "/2015-02-01/access-points", body.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = nlohmann::json::parse(created.body)["AccessPointId"];

  std::string target = Target("cloud");
  CommandResult res = Mount("fs-cloud", target, "tls,accesspoint=" + id);
  ASSERT_EQ(res.exit_code, 0) << res.output;
  WriteFile(target + "/data", "volume content");
  Unmount(target);
  const std::string root = efs_.FileSystemRoot("fs-cloud") + "/dynamic/pvc-1";
  EXPECT_EQ(ReadFile(root + "/data"), "volume content");
  struct stat st;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_gid, 50001u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(send("DELETE", "/2015-02-01/access-points/" + id, "").status, 204);
  res = Mount("fs-cloud", target, "tls,accesspoint=" + id);
  EXPECT_EQ(res.exit_code, 32);
  EXPECT_THAT(res.output, HasSubstr("access point " + id + " not found"));
}

// The tree removal leaves a mount point and everything seen through it alone, even when the
// mount is of the same file system (a bind mount keeps the device number).
TEST_F(LocalEfsTest, TreeRemovalNeverEntersAMount) {
  TempDir outside("local-efs-outside");
  WriteFile(outside.File("keep"), "must survive");
  // Inside the data directory, so that a leftover mount goes with efs_.
  const std::string scratch = efs_.dir() + "/scratch";
  fs::create_directories(scratch + "/a/mounted");
  WriteFile(scratch + "/a/file", "goes");
  fs::create_directories(scratch + "/b/c");
  ASSERT_EQ(RunCommand({"mount", "--bind", outside.path(), scratch + "/a/mounted"}).exit_code, 0);

  EXPECT_FALSE(RemoveTreeSparingMounts(scratch));
  EXPECT_EQ(ReadFile(outside.File("keep")), "must survive");
  EXPECT_TRUE(IsMounted(scratch + "/a/mounted"));
  EXPECT_FALSE(fs::exists(scratch + "/a/file"));
  EXPECT_FALSE(fs::exists(scratch + "/b"));
  Unmount(scratch + "/a/mounted");
  EXPECT_TRUE(RemoveTreeSparingMounts(scratch));
  EXPECT_FALSE(fs::exists(scratch));
}

// A LocalEfs that goes takes its mounts with it (its own, stacked ones, and those in a
// watched directory), removes its directory without touching data behind them, and gives
// the environment variable back.
TEST_F(LocalEfsTest, DestructorUnmountsEverythingItOwns) {
  TempDir outside("local-efs-outside");
  WriteFile(outside.File("keep"), "must survive");
  TempDir watched("local-efs-watched");
  std::string inner_dir;
  {
    LocalEfs inner;
    inner_dir = inner.dir();
    EXPECT_EQ(Env(LocalEfs::kEnvVar), inner_dir);
    inner.WatchForMounts(watched.path());
    inner.AddFileSystem("fs-inner");
    fs::create_directories(inner_dir + "/mnt/deep");
    fs::create_directory(inner.FileSystemRoot("fs-inner") + "/er");  // seen through mnt/deep
    ASSERT_EQ(Mount("fs-inner", inner_dir + "/mnt/deep").exit_code, 0);
    ASSERT_EQ(RunCommand({"mount", "--bind", outside.path(), inner_dir + "/mnt/deep/er"}).exit_code,
              0);
    ASSERT_EQ(RunCommand({"mount", "--bind", outside.path(), inner_dir + "/mnt/deep"}).exit_code,
              0);
    fs::create_directory(watched.File("w"));
    ASSERT_EQ(Mount("fs-inner", watched.File("w")).exit_code, 0);
    fs::create_directories(inner_dir + "/mnt/with space");
    ASSERT_EQ(Mount("fs-inner", inner_dir + "/mnt/with space").exit_code, 0);
  }
  for (const std::string& point : MountPoints()) {
    EXPECT_FALSE(AtOrBelow(point, inner_dir)) << point;
    EXPECT_FALSE(AtOrBelow(point, watched.path())) << point;
  }
  EXPECT_FALSE(fs::exists(inner_dir));
  EXPECT_EQ(ReadFile(outside.File("keep")), "must survive");
  EXPECT_EQ(Env(LocalEfs::kEnvVar), efs_.dir());
}

}  // namespace
}  // namespace vellomir::test
