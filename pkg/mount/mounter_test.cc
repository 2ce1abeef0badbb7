#include "pkg/mount/mounter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/testing.h"
#include "pkg/mount/mount_info.h"
#include "pkg/mount/mount_point_check.h"
#include "pkg/mount/mount_table.h"
#include "test/support/temp_dir.h"

namespace vellomir::mount {
namespace {

using std::chrono::milliseconds;

// Keeps the mount command's arguments the same on hosts with and without systemd.
constexpr const char* kNoSystemdRun = "vellomir-no-systemd-run";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

using log::ScopedVerbosity;

// Real mounts in a directory of the test's own. Every mount a test makes through the helpers
// below, and anything left mounted inside the directory, is detached in TearDown, whatever
// the outcome. Tests that mount skip when not run as root.
class MounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mount tests need root (they mount tmpfs and binds)";
  }

  void TearDown() override {
    // Ours first, latest first, without relying on the table parser under test.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    // Then whatever the code under test left inside the directory.
    auto mounts = newNodeMounter({.umountCommand = "true"})->List();
    ASSERT_TRUE(mounts) << mounts.error();
    for (auto it = mounts->rbegin(); it != mounts->rend(); ++it) {
      if (it->Path.starts_with(dir_.path() + "/")) ::umount2(it->Path.c_str(), MNT_DETACH);
    }
  }

  // A directory inside the test directory, made with its parents.
  std::string Dir(const std::string& name) {
    const std::string path = dir_.File(name);
    std::filesystem::create_directories(path);
    return path;
  }

  // A tmpfs on `path` whose device name is unique to this test, so the table shows it apart.
  std::string MountTmpfs(const std::string& path) {
    const std::string device = fmt::format("vellomir-test-{}-{}", ::getpid(), made_.size());
    made_.push_back(path);
    EXPECT_EQ(::mount(device.c_str(), path.c_str(), "tmpfs", 0, "size=1m"), 0)
        << "mount tmpfs on " << path << ": " << std::strerror(errno);
    return device;
  }

  void Bind(const std::string& from, const std::string& to) {
    made_.push_back(to);
    EXPECT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0)
        << "bind " << from << " on " << to << ": " << std::strerror(errno);
  }

  // The entries of the real table mounted on `path`.
  static std::vector<MountPoint> MountedAt(const std::string& path) {
    std::vector<MountPoint> found;
    auto mounts = newNodeMounter({.umountCommand = "true"})->List();
    EXPECT_TRUE(mounts) << mounts.error();
    if (!mounts) return found;
    for (const MountPoint& mp : *mounts) {
      if (mp.Path == path) found.push_back(mp);
    }
    return found;
  }

  test::TempDir dir_{"vellomir-mounter"};
  std::vector<std::string> made_;  // mount points made by the helpers, in order
};

// ---- Directories and status: no root needed.

TEST(MakeDirTest, CreatesMissingParentsWith0755AndAcceptsExistingDirectories) {
  test::TempDir dir;
  const std::string file = dir.File("file");
  std::ofstream(file) << "x";
  auto mounter = newNodeMounter();

  const mode_t previous = ::umask(0);
  auto created = mounter->MakeDir(dir.File("a/b/c"));
  ::umask(previous);
  ASSERT_TRUE(created) << created.error();
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    struct stat status;
    ASSERT_EQ(::stat(dir.File(level).c_str(), &status), 0) << level;
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << level;
    EXPECT_EQ(status.st_mode & 07777, 0755U) << level;
  }

  struct Case {
    std::string path;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {dir.File("a/b/c"), ""},
      {dir.File("a/b/c/"), ""},
      {dir.path(), ""},
      {file, "mkdir " + file + ": not a directory"},
      {dir.File("file/sub"), "mkdir " + file + ": not a directory"},
  };
  for (const Case& c : cases) {
    auto made = mounter->MakeDir(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << c.path << ": " << made.error();
    } else {
      ASSERT_FALSE(made) << c.path;
      EXPECT_EQ(made.error().message(), c.error);
    }
  }
}

TEST(StatTest, FollowsLinksAndNamesThePathOnFailure) {
  test::TempDir dir;
  std::ofstream(dir.File("file")) << "12345";
  ASSERT_EQ(::symlink(dir.File("file").c_str(), dir.File("link").c_str()), 0);
  auto mounter = newNodeMounter();

  auto status = mounter->Stat(dir.File("link"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(S_ISREG(status->st_mode));
  EXPECT_EQ(status->st_size, 5);

  auto missing = mounter->Stat(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "stat " + dir.File("missing") + ": no such file or directory");
}

// ---- The mount table parser, on fixture files.

TEST(ListTest, ParsesAFixtureTable) {
  test::TempDir dir;
  const std::string table = dir.File("mounts");
  std::ofstream(table) << "proc /proc proc rw,nosuid,relatime 0 0\n"
                          "\n"
                          "fs-1:/ /mnt/with\\040space nfs4 rw,vers=4.1 0 0\n"
                          "dev\\011tab /a\\012b\\134c tmpfs rw 0 0\n"
                          "odd\\9 /not\\7octal tmpfs rw 0 0\n";
  auto mounts = newNodeMounter({.umountCommand = "true", .mountTable = table})->List();
  ASSERT_TRUE(mounts) << mounts.error();
  ASSERT_EQ(mounts->size(), 4U);
  EXPECT_EQ((*mounts)[0].Device, "proc");
  EXPECT_EQ((*mounts)[0].Path, "/proc");
  EXPECT_EQ((*mounts)[0].Type, "proc");
  EXPECT_EQ((*mounts)[0].Opts, (std::vector<std::string>{"rw", "nosuid", "relatime"}));
  EXPECT_EQ((*mounts)[1].Path, "/mnt/with space");
  EXPECT_EQ((*mounts)[1].Opts, (std::vector<std::string>{"rw", "vers=4.1"}));
  EXPECT_EQ((*mounts)[2].Device, "dev\ttab");
  EXPECT_EQ((*mounts)[2].Path, "/a\nb\\c");
  EXPECT_EQ((*mounts)[3].Device, "odd\\9") << "a backslash without three octal digits stays";
  EXPECT_EQ((*mounts)[3].Path, "/not\\7octal");
}

TEST(ListTest, MalformedOrMissingTableIsAnErrorNamingTheLine) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"too few fields", "proc /proc proc rw 0 0\nbroken /x tmpfs\n",
       "line 2: expected 6 fields, got 3: \"broken /x tmpfs\""},
      {"too many fields", "a /b tmpfs rw 0 0 extra\n",
       "line 1: expected 6 fields, got 7: \"a /b tmpfs rw 0 0 extra\""},
  };
  for (const Case& c : cases) {
    const std::string table = dir.File(c.name);
    std::ofstream(table) << c.content;
    auto mounts = newNodeMounter({.umountCommand = "true", .mountTable = table})->List();
    ASSERT_FALSE(mounts) << c.name;
    EXPECT_EQ(mounts.error().message(), "malformed mount table " + table + " " + c.error);
  }

  auto mounter = newNodeMounter({.umountCommand = "true", .mountTable = dir.File("none")});
  auto missing = mounter->List();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read mount table: open " + dir.File("none") + ": no such file or directory");
  auto device = mounter->GetDeviceName("/");
  ASSERT_FALSE(device) << "a table that cannot be read is GetDeviceName's error";
}

// The per-process table names each mount by ID and device; stacked mounts are listed oldest
// first, so the last one at a path is the one in sight.
TEST(MountInfoTest, ParsesIdentitiesAndFindsTheMountInSight) {
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "\n"
      "40 22 0:50 / /mnt/with\\040space rw - tmpfs dev\\011tab rw,size=1024k\n"
      "41 40 0:51 / /mnt/with\\040space rw master:3 unbindable - fuse.fault_fs fault_fs rw\n"
      "57 22 0:52 / /srv/other rw - tmpfs\n";
  auto mounts = ParseMountInfo(table, "mountinfo");
  ASSERT_TRUE(mounts) << mounts.error();
  ASSERT_EQ(mounts->size(), 4U);
  EXPECT_EQ((*mounts)[0].identity, "22 0:21");
  EXPECT_EQ((*mounts)[1].path, "/mnt/with space");
  EXPECT_EQ((*mounts)[1].source, "dev\ttab");
  EXPECT_EQ((*mounts)[2].type, "fuse.fault_fs") << "optional fields are skipped";
  EXPECT_EQ((*mounts)[3].source, "") << "a mount without a source";
  EXPECT_EQ(MountIdentityAt("/mnt/with space", *mounts), "41 0:51");
  EXPECT_EQ(MountIdentityAt("/mnt/with space/", *mounts), "41 0:51");
  EXPECT_EQ(MountIdentityAt("/mnt", *mounts), "");

  for (const char* broken : {"22 1 0:21 / /proc rw shared:12 proc proc rw\n",  // no "-"
                             "22 1 0:21 / /proc rw -\n", "22 1 0:21 /\n"}) {
    auto parsed = ParseMountInfo(broken, "mountinfo");
    ASSERT_FALSE(parsed) << broken;
    EXPECT_TRUE(parsed.error().message().starts_with("malformed mount table mountinfo line 1: "))
        << parsed.error().message();
  }
}

// A table read in chunks can skip or repeat a line while mounts change: it is read until two
// reads in a row agree, a few times at most.
TEST(ReadConsistentlyTest, ReadsUntilTwoReadsAgree) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;  // what each read gives; an "!" read fails
    int maxReads;
    std::string want;  // the content, or the error
  };
  const Case cases[] = {
      {"the first two agree", {"a", "a"}, 5, "a"},
      {"a line was skipped once", {"a", "ab", "ab"}, 5, "ab"},
      {"changing until the last read", {"a", "b", "c", "d", "d"}, 5, "d"},
      {"never two alike",
       {"a", "b", "c"},
       3,
       "the table changed between each of 3 reads in a row; try again"},
      {"a read fails", {"a", "!"}, 5, "cannot read"},
  };
  for (const Case& c : cases) {
    size_t next = 0;
    auto read = [&]() -> util::Result<std::string> {
      const std::string& content = c.reads.at(std::min(next++, c.reads.size() - 1));
      if (content == "!") return util::Failf("cannot read");
      return content;
    };
    auto content = ReadConsistently(read, c.maxReads, "the table");
    EXPECT_EQ(content ? *content : content.error().message(), c.want) << c.name;
  }
}

// ---- Mount point tests on real mounts.

TEST_F(MounterTest, IsLikelyNotMountPoint) {
  const std::string plain = Dir("plain");
  const std::string tmpfs = Dir("tmpfs");
  MountTmpfs(tmpfs);
  // A bind mount of a directory from the same file system: the device test cannot see it.
  const std::string bound = Dir("bound");
  Bind(Dir("bind-source"), bound);
  const std::string link = dir_.File("link-to-tmpfs");
  ASSERT_EQ(::symlink(tmpfs.c_str(), link.c_str()), 0);
  std::ofstream(dir_.File("file")) << "x";
  auto mounter = newNodeMounter();

  struct Case {
    std::string name;
    std::string path;
    bool likelyNot;
  };
  const Case cases[] = {
      {"missing path: false, no error", dir_.File("missing"), false},
      {"plain directory", plain, true},
      {"tmpfs mount", tmpfs, false},
      {"bind mount within one file system", bound, false},
      {"symbolic link to a mount", link, false},
      {"a regular file", dir_.File("file"), true},
  };
  for (const Case& c : cases) {
    auto got = mounter->IsLikelyNotMountPoint(c.path);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.likelyNot) << c.name;
  }

  auto underFile = mounter->IsLikelyNotMountPoint(dir_.File("file/below"));
  ASSERT_FALSE(underFile) << "ENOTDIR is a failure, not a missing path";
  EXPECT_EQ(underFile.error().message(), "stat " + dir_.File("file/below") + ": not a directory");
}

// The fallback for kernels that do not report mount roots.
TEST_F(MounterTest, LikelyNotMountPointByDeviceComparesWithTheParent) {
  const std::string tmpfs = Dir("tmpfs");
  MountTmpfs(tmpfs);
  struct Case {
    std::string path;
    bool likelyNot;
  };
  const Case cases[] = {
      {dir_.File("missing"), false},
      {Dir("plain"), true},
      {tmpfs, false},
      {tmpfs + "/", false},
  };
  for (const Case& c : cases) {
    auto got = LikelyNotMountPointByDevice(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(*got, c.likelyNot) << c.path;
  }
}

TEST_F(MounterTest, DeviceNameRefsAndMountPointFromTheTable) {
  // A name with a blank: /proc/mounts shows it as \040.
  const std::string target = Dir("mount with space");
  const std::string device = MountTmpfs(target);
  const std::string second = Dir("second");
  Bind(target, second);
  const std::string link = dir_.File("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string plain = Dir("plain");
  auto mounter = newNodeMounter();

  for (const std::string& path : {target, link}) {
    auto name = mounter->GetDeviceName(path);
    ASSERT_TRUE(name) << path << ": " << name.error();
    EXPECT_EQ(name->first, device) << path;
    EXPECT_EQ(name->second, 2) << path << ": the mount and its bind";
    EXPECT_EQ(mounter->IsMountPoint(path).value_or(false), true) << path;
  }
  using Paths = std::vector<std::string>;
  EXPECT_EQ(mounter->GetMountRefs(link).value_or(Paths{}), Paths{second});
  EXPECT_EQ(mounter->GetMountRefs(second).value_or(Paths{}), Paths{target});

  for (const std::string& path : {plain, dir_.File("missing")}) {
    auto name = mounter->GetDeviceName(path);
    ASSERT_TRUE(name) << path << ": " << name.error();
    EXPECT_EQ(*name, (std::pair<std::string, int>{"", 0})) << path;
    auto refs = mounter->GetMountRefs(path);
    ASSERT_TRUE(refs) << path << ": " << refs.error();
    EXPECT_TRUE(refs->empty()) << path;
  }
  EXPECT_EQ(mounter->IsMountPoint(plain).value_or(true), false);
  EXPECT_FALSE(mounter->IsMountPoint(dir_.File("missing"))) << "nothing to resolve is an error";
}

// ---- Mounting and unmounting with the real commands.

TEST_F(MounterTest, MountAndUnmountATmpfs) {
  const std::string target = Dir("target");
  auto mounter = newNodeMounter();
  auto mounted = mounter->Mount("vellomir-mount-test", target, "tmpfs", {"size=1m", "mode=0700"});
  ASSERT_TRUE(mounted) << mounted.error();
  auto entries = MountedAt(target);
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].Device, "vellomir-mount-test");
  EXPECT_EQ(entries[0].Type, "tmpfs");
  EXPECT_NE(std::find(entries[0].Opts.begin(), entries[0].Opts.end(), "mode=700"),
            entries[0].Opts.end());

  auto unmounted = mounter->Unmount(target);
  ASSERT_TRUE(unmounted) << unmounted.error();
  EXPECT_TRUE(MountedAt(target).empty());
}

TEST_F(MounterTest, MountFailureCarriesCommandArgumentsAndOutput) {
  const std::string missing = dir_.File("missing");
  auto mounter = newNodeMounter({.systemdRunCommand = kNoSystemdRun});
  auto mounted = mounter->Mount("none", missing, "tmpfs", {"ro", "size=1m"});
  ASSERT_FALSE(mounted);
  const std::string& text = mounted.error().message();
  EXPECT_TRUE(
      text.starts_with("mount failed: exit status 32\n"
                       "Mounting command: mount\n"
                       "Mounting arguments: -t tmpfs -o ro,size=1m none " +
                       missing + "\nOutput: mount: " + missing))
      << text;
  EXPECT_NE(text.find("mount point does not exist"), std::string::npos) << text;
}

// A mount command that fails or is stopped after it mounted leaves nothing it made: the table is
// read again and each mount it added is undone, also when the target is named through a
// symbolic link or with a trailing slash. A mount that stood there before the command stays.
TEST_F(MounterTest, FailedMountCommandLeavesNothingItMounted) {
  const std::string real = Dir("real");
  ASSERT_EQ(::symlink(real.c_str(), dir_.File("link").c_str()), 0);
  struct Case {
    std::string name;
    std::string script;  // what the stand-in for mount(8) does; its last argument is the target
    bool throughLink;    // the target given as LINK/NAME/, the table lists REAL/NAME
    bool mountedBefore;
    std::chrono::nanoseconds timeout;
  };
  const std::string mountOnce = R"(for t; do :; done; mount -t tmpfs vellomir-left "$t")";
  const Case cases[] = {
      {"mounted, then failed", mountOnce + "\nexit 32\n", false, false, {}},
      {"mounted twice, then failed", mountOnce + "\n" + mountOnce + "\nexit 1\n", false, false, {}},
      {"failed, named through a link with a trailing slash",
       mountOnce + "\nexit 32\n",
       true,
       false,
       {}},
      {"stopped at its time-out, named through a link", mountOnce + "\nexec sleep 30\n", true,
       false, std::chrono::seconds(1)},
      {"failed over a mount that stood there before", "exit 32\n", false, true, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string name = fmt::format("t{}", i);
    const std::string listed = Dir("real/" + name);
    const std::string target = c.throughLink ? dir_.File("link/" + name + "/") : listed;
    if (c.mountedBefore) MountTmpfs(listed);
    const std::string stub = dir_.File(fmt::format("mount-{}", i));
    WriteScript(stub, c.script);
    auto mounter = newNodeMounter(
        {.mountCommand = stub, .systemdRunCommand = kNoSystemdRun, .mountTimeout = c.timeout});
    auto mounted = mounter->Mount("fs-1:/", target, "efs", {});
    EXPECT_FALSE(mounted) << c.name;
    EXPECT_EQ(MountedAt(listed).size(), c.mountedBefore ? 1U : 0U) << c.name;
  }
}

// What reaches mount(8), recorded by a stand-in that prints its arguments back, and what the
// log and the error show of it.
TEST_F(MounterTest, MountArgumentsAndMaskedSensitiveOptions) {
  const std::string record = dir_.File("mount-args");
  const std::string stub = dir_.File("mount");
  WriteScript(stub, fmt::format(R"(printf '%s\n' "$@" > {}
echo "mount helper rejected: $*" >&2
exit 32
)",
                                record));
  auto mounter = newNodeMounter(
      {.mountCommand = stub, .umountCommand = "true", .systemdRunCommand = kNoSystemdRun});
  ScopedVerbosity verbose(4);

  struct Case {
    std::string name;
    std::function<util::Result<void>(Mounter&)> call;
    std::string argv;   // one argument a line
    std::string shown;  // the arguments as the log and the error give them
  };
  const Case cases[] = {
      {"plain options", [](Mounter& m) { return m.Mount("fs-1:/", "/t", "efs", {"tls"}); },
       "-t\nefs\n-o\ntls\nfs-1:/\n/t\n", "-t efs -o tls fs-1:/ /t"},
      {"no options: no -o", [](Mounter& m) { return m.Mount("fs-1:/", "/t", "efs", {}); },
       "-t\nefs\nfs-1:/\n/t\n", "-t efs fs-1:/ /t"},
      {"sensitive options",
       [](Mounter& m) {
         return m.MountSensitive("fs-1:/", "/t", "efs", {"tls"}, {"secret-a", "secret-b"});
       },
       "-t\nefs\n-o\ntls,secret-a,secret-b\nfs-1:/\n/t\n",
       "-t efs -o tls,<masked>,<masked> fs-1:/ /t"},
      {"only sensitive options",
       [](Mounter& m) {
         return m.MountSensitiveWithoutSystemd("s:/", "/t", "efs", {}, {"secret-a"});
       },
       "-t\nefs\n-o\nsecret-a\ns:/\n/t\n", "-t efs -o <masked> s:/ /t"},
      {"mount flags first",
       [](Mounter& m) {
         return m.MountSensitiveWithoutSystemdWithMountFlags("fs-1:/", "/t", "efs", {"tls"},
                                                             {"secret-a"}, {"--no-canonicalize"});
       },
       "--no-canonicalize\n-t\nefs\n-o\ntls,secret-a\nfs-1:/\n/t\n",
       "--no-canonicalize -t efs -o tls,<masked> fs-1:/ /t"},
  };
  for (const Case& c : cases) {
    log::LogCapture capture;
    auto mounted = c.call(*mounter);
    EXPECT_EQ(ReadFile(record), c.argv) << c.name;
    ASSERT_FALSE(mounted) << c.name;
    const std::string& text = mounted.error().message();
    EXPECT_NE(text.find("Mounting arguments: " + c.shown + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Output: mount helper rejected: " + c.shown), std::string::npos)
        << c.name << ": the helper's echo of the secret is masked too: " << text;
    EXPECT_EQ(capture.Count("with arguments (" + c.shown + ")"), 1U) << capture.Text();
    for (const char* secret : {"secret-a", "secret-b"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(capture.Count(secret), 0U) << c.name << ": " << capture.Text();
    }
  }
}

// Where systemd runs, mounts go through a transient scope; the host is asked once, even when
// the first mounts come at the same time. A stand-in systemd-run passes the probe and
// records what it is asked to run.
TEST_F(MounterTest, MountsRunInASystemdScopeWhenTheProbeSucceeds) {
  const std::string record = dir_.File("systemd-run-calls");
  const std::string stub = dir_.File("systemd-run");
  WriteScript(stub, "echo \"$*\" >> " + record + "\n");
  auto mounter =
      newNodeMounter({.mountCommand = "true", .umountCommand = "true", .systemdRunCommand = stub});
  std::vector<std::thread> firstMounts;
  for (int i = 0; i < 4; ++i) {
    firstMounts.emplace_back([&, i] {
      auto mounted =
          mounter->MountSensitive("fs-1:/", fmt::format("/t{}", i), "efs", {"tls"}, {"secret"});
      EXPECT_TRUE(mounted) << mounted.error();
    });
  }
  for (auto& t : firstMounts) t.join();
  ASSERT_TRUE(mounter->MountSensitiveWithoutSystemd("fs-1:/", "/direct", "efs", {}, {}));

  const std::string calls = ReadFile(record);
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t pos = 0; (pos = calls.find(line + "\n", pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  EXPECT_EQ(count("--description=Kubernetes systemd probe --scope true"), 1U) << calls;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(count(fmt::format("--description=Kubernetes transient mount for /t{0} --scope -- "
                                "true -t efs -o tls,secret fs-1:/ /t{0}",
                                i)),
              1U)
        << calls;
  }
  EXPECT_EQ(calls.find("/direct"), std::string::npos) << "a mount without systemd used the scope";
}

// This machine has systemd-run but systemd is not PID 1: the probe fails, that is logged
// once, and mounts go on without a scope.
TEST_F(MounterTest, FailedSystemdProbeIsLoggedOnceAndMountsGoOn) {
  if (::access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "systemd runs on this host";
  log::LogCapture capture;
  ScopedVerbosity verbose(2);
  auto mounter = newNodeMounter();
  const std::string first = Dir("first");
  const std::string second = Dir("second");
  for (const std::string& target : {first, second}) {
    auto mounted = mounter->Mount("vellomir-no-systemd", target, "tmpfs", {});
    ASSERT_TRUE(mounted) << mounted.error();
    EXPECT_EQ(MountedAt(target).size(), 1U) << target;
  }
  EXPECT_EQ(capture.Count("mounts run without a systemd scope"), 1U) << capture.Text();
}

TEST_F(MounterTest, UnmountingAnUnmountedDirectoryDependsOnTheDetectedBehaviour) {
  const std::string target = Dir("never-mounted");
  auto safe = newNodeMounter();
  EXPECT_TRUE(safe->CanSafelySkipMountPointCheck());
  auto unmounted = safe->Unmount(target);
  EXPECT_TRUE(unmounted) << unmounted.error();

  // A umount that fails without saying "not mounted", at detection and later alike.
  const std::string stub = dir_.File("umount");
  const std::string detectionRecord = dir_.File("first-call");
  WriteScript(stub, fmt::format(R"([ -e {0} ] || echo "$1" > {0}
echo "umount: $1: something else went wrong" >&2
exit 32
)",
                                detectionRecord));
  auto unsafe = newNodeMounter({.umountCommand = stub});
  EXPECT_FALSE(unsafe->CanSafelySkipMountPointCheck());
  auto failed = unsafe->Unmount(target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "unmount failed: exit status 32\nUnmounting arguments: " + target +
                "\nOutput: umount: " + target + ": something else went wrong\n");

  // The detection ran on a fresh directory of its own, removed again.
  const std::string detectionDir = ReadFile(detectionRecord);
  EXPECT_TRUE(detectionDir.starts_with(
      (std::filesystem::temp_directory_path() / "kubelet-detect-safe-umount").string()))
      << detectionDir;
  EXPECT_EQ(detectionDir.find('\n'), detectionDir.size() - 1) << "run once: " << detectionDir;
  EXPECT_FALSE(std::filesystem::exists(detectionDir.substr(0, detectionDir.size() - 1)));
}

// A umount that hangs is stopped after the time-out (its child too) and "umount -f" decides.
class UnmountWithForceTest : public MounterTest {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void SetUp() override {
    MounterTest::SetUp();
    if (IsSkipped()) return;
    stub_ = dir_.File("umount");
    WriteScript(stub_, fmt::format(R"(case "$1" in
  *kubelet-detect-safe-umount*) echo "umount: $1: not mounted." >&2; exit 32;;
  -f) echo "$@" >> {}; exec /bin/umount -f "$2";;
  *) sleep 300 & echo $! > {}; wait;;
esac
)",
                                   forced_, sleeper_));
  }

  // The stub's sleep, inherited by this process when its shell was killed, ended by SIGKILL.
  // Reaps it, so that nothing is left behind.
  void ExpectSleeperKilled() {
    const std::string written = ReadFile(sleeper_);
    std::filesystem::remove(sleeper_);
    // Killed before it could start the sleep or write its pid: the group kill got it anyway.
    if (written.empty()) return;
    const pid_t pid = static_cast<pid_t>(std::stol(written));
    int status = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        return;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "the hanging umount's sleep " << pid << " is still running";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }

  std::string stub_;
  std::string forced_ = dir_.File("forced-calls");
  std::string sleeper_ = dir_.File("sleeper-pid");
};

TEST_F(UnmountWithForceTest, ForcedUnmountRunsAfterTheTimeOut) {
  const std::string target = Dir("target");
  MountTmpfs(target);
  log::LogCapture capture;
  ScopedVerbosity verbose(2);
  auto mounter = newNodeMounter({.umountCommand = stub_});

  auto unmounted = mounter->UnmountWithForce(target, milliseconds(100));
  ASSERT_TRUE(unmounted) << unmounted.error();
  ExpectSleeperKilled();
  EXPECT_EQ(capture.Count("Timed out waiting for unmount of " + target + ", trying with -f"), 1U)
      << capture.Text();
  EXPECT_EQ(ReadFile(forced_), "-f " + target + "\n");
  EXPECT_TRUE(MountedAt(target).empty());
}

// On a target that is not mounted the real "umount -f" says "not mounted": that is success
// only where the safe behaviour was detected, and otherwise the forced command's failure,
// with its arguments, is the result.
TEST_F(UnmountWithForceTest, ForcedUnmountResultIsTheResult) {
  const std::string target = Dir("never-mounted");
  const std::string detectsUnsafe = dir_.File("umount-unsafe");
  WriteScript(detectsUnsafe, fmt::format(R"(case "$1" in
  *kubelet-detect-safe-umount*) exit 1;;
  *) exec {} "$@";;
esac
)",
                                         stub_));
  struct Case {
    std::string umount;
    bool ok;
  };
  for (const Case& c : {Case{stub_, true}, Case{detectsUnsafe, false}}) {
    auto unmounted =
        newNodeMounter({.umountCommand = c.umount})->UnmountWithForce(target, milliseconds(100));
    ExpectSleeperKilled();
    if (c.ok) {
      EXPECT_TRUE(unmounted) << c.umount << ": " << unmounted.error();
      continue;
    }
    ASSERT_FALSE(unmounted) << c.umount;
    EXPECT_EQ(unmounted.error().message(),
              "unmount failed: exit status 32\nUnmounting arguments: -f " + target +
                  "\nOutput: umount: " + target + ": not mounted.\n");
  }
}

TEST_F(UnmountWithForceTest, QuickFailureIsHandledAsUnmountWithoutForce) {
  const std::string target = Dir("target");
  const std::string failing = dir_.File("umount-busy");
  WriteScript(failing, fmt::format(R"(case "$1" in
  *kubelet-detect-safe-umount*) echo "umount: $1: not mounted." >&2; exit 32;;
  -f) echo "$@" >> {}; exit 0;;
  *) echo "umount: $1: target is busy." >&2; exit 32;;
esac
)",
                                   forced_));
  auto failed =
      newNodeMounter({.umountCommand = failing})->UnmountWithForce(target, milliseconds(60000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "unmount failed: exit status 32\nUnmounting arguments: " + target +
                "\nOutput: umount: " + target + ": target is busy.\n");
  EXPECT_EQ(::access(forced_.c_str(), F_OK), -1) << "no forced unmount without a time-out";
}

// Paths that begin with "-" would be options to mount(8) and umount(8) ("umount -a").
TEST_F(MounterTest, OptionLikePathsAreRefusedBeforeAnyCommandRuns) {
  const std::string record = dir_.File("calls");
  const std::string stub = dir_.File("record");
  WriteScript(stub, fmt::format(R"(case "$1" in *kubelet-detect-safe-umount*) exit 0;; esac
echo "$@" >> {}
)",
                                record));
  auto mounter = newNodeMounter({.mountCommand = stub, .umountCommand = stub});
  const std::vector<util::Result<void>> results = {
      mounter->Unmount("-a"),
      mounter->UnmountWithForce("--all", milliseconds(100)),
      mounter->Mount("-oremount", "/t", "efs", {}),
      mounter->MountSensitiveWithoutSystemd("fs-1:/", "-a", "efs", {}, {}),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("would be read as an option"), std::string::npos)
        << result.error();
  }
  EXPECT_EQ(::access(record.c_str(), F_OK), -1) << ReadFile(record);
}

}  // namespace
}  // namespace vellomir::mount
