#include "pkg/efsutils/efs_watch_dog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/efsutils/efs_utils_config.h"
#include "pkg/efsutils/efs_utils_files.h"
#include "pkg/log/testing.h"
#include "test/support/eventually.h"
#include "test/support/temp_dir.h"

namespace vellomir::efsutils {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body, 0755);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Names in `dir` that begin with "." (temporary files of an atomic write would).
std::vector<std::string> HiddenFiles(const std::string& dir) {
  std::vector<std::string> hidden;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".")) hidden.push_back(entry.path());
  }
  return hidden;
}

// Sets (or, with nullopt, unsets) an environment variable for one scope. Only used while no
// thread of the code under test runs.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using log::ScopedVerbosity;

// Whether `done` holds within 30 s (sanitizer builds are slow).
bool WaitFor(const std::function<bool()>& done) {
  return test::Eventually(done, std::chrono::seconds(30));
}

// The message part of the captured lines that contain `text`, in order.
std::vector<std::string> Messages(const log::LogCapture& capture, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& line : capture.Lines()) {
    if (line.text.find(text) == std::string::npos) continue;
    std::string message = line.text.substr(line.text.find("] ") + 2);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    found.push_back(message);
  }
  return found;
}

// True when the test process has no child left at all, zombies included.
bool NoChildLeft() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// A configuration directory, a static files directory and a state directory, and a watchdog
// stand-in script, all in a directory of the test's own. The environment variables that the
// configuration reads are unset for the test.
class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest()
      : region_("AWS_DEFAULT_REGION", std::nullopt),
        fips_("FIPS_ENABLED", std::nullopt),
        ports_("PORT_RANGE_UPPER_BOUND", std::nullopt) {
    fs::create_directories(cfgDir_);
    fs::create_directories(staticDir_);
    fs::create_directories(stateDir_);
  }

  std::unique_ptr<Watchdog> MakeWatchdog(const std::string& command,
                                         ExecWatchdogOptions options = {}) {
    options.efsClientSource = "k8s";
    options.stateDir = stateDir_;
    return newExecWatchdog(cfgDir_, staticDir_ + "/", command, {}, options);
  }

  ScopedEnv region_, fips_, ports_;
  test::TempDir root_{"watchdog"};
  const std::string cfgDir_ = root_.File("etc-amazon-efs");
  const std::string staticDir_ = root_.File("static");
  const std::string stateDir_ = root_.File("run-efs");
  const std::string script_ = root_.File("amazon-efs-mount-watchdog");
};

// --- The configuration file ---

std::string Golden() { return ReadFile(VELLOMIR_TESTDATA_DIR "/efs-utils.conf.golden"); }

// The golden text with one line replaced, so the line is checked at its place.
std::string GoldenWith(const std::string& line, const std::string& replacement) {
  std::string text = Golden();
  const size_t at = text.find("\n" + line + "\n");
  if (at == std::string::npos) ADD_FAILURE() << "golden file lacks " << line;
  return text.replace(at + 1, line.size(), replacement);
}

TEST_F(WatchdogTest, ConfigurationFromTheEnvironmentAtItsPlace) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    std::string goldenLine;  // the line of the golden file (all variables unset)
    std::string wantLine;
  };
  const std::string port = "port_range_upper_bound = 21049";
  const std::vector<Case> cases = {
      {"AWS_DEFAULT_REGION", std::nullopt, "#region = us-east-1", "#region = us-east-1"},
      {"AWS_DEFAULT_REGION", "us-west-2", "#region = us-east-1", "region = us-west-2"},
      {"FIPS_ENABLED", std::nullopt, "#fips_mode_enabled = false", "#fips_mode_enabled = false"},
      {"FIPS_ENABLED", "false", "#fips_mode_enabled = false", "fips_mode_enabled = false"},
      {"FIPS_ENABLED", "<<REGION_LINE>>", "#fips_mode_enabled = false",
       "fips_mode_enabled = <<REGION_LINE>>"},
      {"PORT_RANGE_UPPER_BOUND", std::nullopt, port, port},
      {"PORT_RANGE_UPPER_BOUND", "", port, port},
      {"PORT_RANGE_UPPER_BOUND", "abc", port, port},
      {"PORT_RANGE_UPPER_BOUND", "21048", port, port},
      {"PORT_RANGE_UPPER_BOUND", "-30000", port, port},
      {"PORT_RANGE_UPPER_BOUND", "30000x", port, port},
      {"PORT_RANGE_UPPER_BOUND", "99999999999999999999", port, port},
      {"PORT_RANGE_UPPER_BOUND", "21049", port, "port_range_upper_bound = 21049"},
      {"PORT_RANGE_UPPER_BOUND", "30000", port, "port_range_upper_bound = 30000"},
      {"PORT_RANGE_UPPER_BOUND", "+21050", port, "port_range_upper_bound = +21050"},
      {"PORT_RANGE_UPPER_BOUND", "030000", port, "port_range_upper_bound = 030000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("(unset)"));
    ScopedEnv env(c.variable, c.value);
    EXPECT_EQ(RenderEfsUtilsConfig(efsUtilsConfigFromEnvironment("k8s")),
              GoldenWith(c.goldenLine, c.wantLine));
  }
  // The client source is written as it stands, even when empty.
  EXPECT_EQ(RenderEfsUtilsConfig(efsUtilsConfigFromEnvironment("")),
            GoldenWith("source=k8s", "source="));
}

TEST_F(WatchdogTest, StartWritesTheConfigurationOverAnOldOne) {
  const std::string conf = cfgDir_ + "/efs-utils.conf";
  WriteFile(conf, "local edits that do not survive a restart\n", 0640);
  WriteScript(script_, "sleep 30\n");
  log::LogCapture capture;
  auto watchdog = MakeWatchdog(script_);

  ASSERT_TRUE(watchdog->start());
  EXPECT_EQ(ReadFile(conf), Golden());
  EXPECT_EQ(Mode(conf), 0640u);
  EXPECT_EQ(HiddenFiles(cfgDir_), std::vector<std::string>{});
}

// --- Static files ---

TEST_F(WatchdogTest, StaticFilesAreCopiedWithoutOverwritingButTheCertificate) {
  WriteFile(staticDir_ + "/efs-utils.crt", "new certificate\n");
  WriteFile(staticDir_ + "/x", "shipped x\n");
  WriteFile(staticDir_ + "/y", "shipped y\n");
  WriteFile(cfgDir_ + "/efs-utils.crt", "old certificate\n", 0600);
  WriteFile(cfgDir_ + "/x", "local x\n");
  WriteScript(script_, "sleep 30\n");
  log::LogCapture capture;
  auto watchdog = MakeWatchdog(script_);

  ASSERT_TRUE(watchdog->start());

  EXPECT_EQ(ReadFile(cfgDir_ + "/efs-utils.crt"), "new certificate\n");
  EXPECT_EQ(Mode(cfgDir_ + "/efs-utils.crt"), 0600u) << "the old file's permission bits stay";
  EXPECT_EQ(ReadFile(cfgDir_ + "/x"), "local x\n");
  EXPECT_EQ(ReadFile(cfgDir_ + "/y"), "shipped y\n");
  EXPECT_EQ(Messages(capture, "opy"),
            (std::vector<std::string>{"Copying " + cfgDir_ + "/efs-utils.crt ",
                                      "Skip copying " + cfgDir_ + "/x since it exists already",
                                      "Copying " + cfgDir_ + "/y since it doesn't exist"}));
  EXPECT_EQ(HiddenFiles(cfgDir_), std::vector<std::string>{});
}

// Files mounted on their own (a ConfigMap's subPath) cannot be renamed over: they are
// rewritten in place, and start-up goes on. Temporary files that an earlier run left in the
// middle of a rewrite are removed; a fresh one, maybe another writer's, stays.
TEST_F(WatchdogTest, FilesMountedOnTheirOwnAreRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const std::string conf = cfgDir_ + "/efs-utils.conf", crt = cfgDir_ + "/efs-utils.crt";
  const std::string confSource = root_.File("configmap-conf"), crtSource = root_.File("crt");
  WriteFile(staticDir_ + "/efs-utils.crt", "new certificate\n");
  WriteFile(confSource, "from a config map\n", 0640);
  WriteFile(crtSource, "old certificate\n");
  WriteFile(conf, "");
  WriteFile(crt, "");
  const std::string stray = cfgDir_ + "/.efs-utils.conf.tmp-41-0-0123abcd";
  const std::string fresh = cfgDir_ + "/.efs-utils.crt.tmp-42-3-89abcdef";
  WriteFile(stray, "half a");
  WriteFile(fresh, "half a");
  const timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stray.c_str(), anHourAgo, 0), 0);
  ASSERT_EQ(::mount(confSource.c_str(), conf.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(crtSource.c_str(), crt.c_str(), nullptr, MS_BIND, nullptr), 0);
  WriteScript(script_, "sleep 30\n");
  log::LogCapture capture;
  auto watchdog = MakeWatchdog(script_);

  auto started = watchdog->start();
  ::umount2(conf.c_str(), MNT_DETACH);
  ::umount2(crt.c_str(), MNT_DETACH);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(ReadFile(confSource), Golden());
  EXPECT_EQ(Mode(confSource), 0640u);
  EXPECT_EQ(ReadFile(crtSource), "new certificate\n");
  EXPECT_EQ(HiddenFiles(cfgDir_), std::vector<std::string>{fresh});
}

// A file that is a symbolic link is replaced where the link points, as writing through it
// would, and the link stays.
TEST_F(WatchdogTest, ReplacingALinkedFileKeepsTheLink) {
  const std::string shared = root_.File("shared.crt");
  WriteFile(shared, "old certificate\n", 0640);
  fs::create_symlink(shared, cfgDir_ + "/efs-utils.crt");
  WriteFile(staticDir_ + "/efs-utils.crt", "new certificate\n");
  log::LogCapture capture;

  ASSERT_TRUE(copyWithoutOverwriting(staticDir_, cfgDir_));
  EXPECT_TRUE(fs::is_symlink(cfgDir_ + "/efs-utils.crt"));
  EXPECT_EQ(ReadFile(shared), "new certificate\n");
  EXPECT_EQ(Mode(shared), 0640u);
}

// Each failure of the preparation ends start() with its error, before anything is launched.
TEST_F(WatchdogTest, PreparationFailuresEndStart) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantError;
  };
  const std::string launched = root_.File("launched");
  const std::vector<Case> cases = {
      {"configuration directory missing", [&] { fs::remove_all(cfgDir_); },
       "stat " + cfgDir_ + ": no such file or directory"},
      {"static files directory missing", [&] { fs::remove_all(staticDir_); },
       "open " + staticDir_ + "/: no such file or directory"},
      {"a sub-directory among the static files",
       [&] {
         fs::create_directories(staticDir_ + "/a-dir");
         WriteFile(staticDir_ + "/b-file", "b\n");
       },
       "read " + staticDir_ + "/a-dir: is a directory"},
      {"configuration file cannot be created",
       [&] {
         fs::remove_all(cfgDir_);
         WriteFile(cfgDir_, "a file, not a directory\n");
       },
       "cannot create config file " + cfgDir_ + " for efs-utils. Error: open " + cfgDir_ +
           "/efs-utils.conf: not a directory"},
      {"configuration file cannot be replaced",
       [&] { fs::create_directories(cfgDir_ + "/efs-utils.conf/taken"); },
       "cannot update config " + cfgDir_ + " for efs-utils. Error: rename " + cfgDir_ +
           "/efs-utils.conf: is a directory"},
  };
  WriteScript(script_, "touch " + launched + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfgDir_);
    fs::remove_all(staticDir_);
    fs::create_directories(cfgDir_);
    fs::create_directories(staticDir_);
    c.arrange();
    log::LogCapture capture;
    auto watchdog = MakeWatchdog(script_);

    auto started = watchdog->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.wantError);
    watchdog.reset();
    EXPECT_FALSE(fs::exists(launched));
    EXPECT_FALSE(fs::exists(cfgDir_ + "/b-file")) << "entries after a failed one stay alone";
    if (fs::is_directory(cfgDir_)) {
      EXPECT_EQ(HiddenFiles(cfgDir_), std::vector<std::string>{});
    }
  }
}

// --- Tunnel files ---

TEST_F(WatchdogTest, LibwrapIsRemovedFromTunnelFilesOnly) {
  const std::string dirty = stateDir_ + "/stunnel-config.fs-1";
  const std::string clean = stateDir_ + "/stunnel-config.fs-2";
  const std::string unreadable = stateDir_ + "/stunnel-config.fs-3";
  const std::string later = stateDir_ + "/stunnel-config.fs-4";
  const std::string other = stateDir_ + "/fs-1.mnt.20049";
  WriteFile(dirty, "foreground = yes\nlibwrap = no\nclient = yes\n", 0600);
  WriteFile(clean, "foreground = yes\nlibwrap=no\nlibwrap = yes\n", 0640);
  fs::create_directories(unreadable);  // reading a directory fails
  WriteFile(later, "a = 1\r\n  libwrap = no # twice: libwrap = no\r\n", 0644);
  WriteFile(other, "libwrap = no\n");
  const auto cleanBefore = fs::last_write_time(clean);
  struct stat cleanStat {};
  ::stat(clean.c_str(), &cleanStat);
  WriteScript(script_, "sleep 30\n");
  log::LogCapture capture;
  auto watchdog = MakeWatchdog(script_);

  ASSERT_TRUE(watchdog->start());

  EXPECT_EQ(ReadFile(dirty), "foreground = yes\n\nclient = yes\n");
  EXPECT_EQ(Mode(dirty), 0600u);
  EXPECT_EQ(ReadFile(later), "a = 1\r\n   # twice: \r\n");
  EXPECT_EQ(ReadFile(other), "libwrap = no\n") << "not a tunnel file";
  // A clean file is not even rewritten: same inode, same content, same time.
  struct stat cleanAfter {};
  ::stat(clean.c_str(), &cleanAfter);
  EXPECT_EQ(cleanAfter.st_ino, cleanStat.st_ino);
  EXPECT_EQ(fs::last_write_time(clean), cleanBefore);
  EXPECT_EQ(ReadFile(clean), "foreground = yes\nlibwrap=no\nlibwrap = yes\n");
  EXPECT_EQ(Messages(capture, "stunnel"),
            std::vector<std::string>{"Error processing stunnel file " + unreadable +
                                     ": failed to read stunnel config: read " + unreadable +
                                     ": is a directory"});
  EXPECT_EQ(HiddenFiles(stateDir_), std::vector<std::string>{});
}

TEST_F(WatchdogTest, MissingStateDirectoryIsOnlyAWarning) {
  fs::remove_all(stateDir_);
  WriteScript(script_, "sleep 30\n");
  log::LogCapture capture;
  auto watchdog = MakeWatchdog(script_);

  ASSERT_TRUE(watchdog->start());
  EXPECT_EQ(
      Messages(capture, "libwrap"),
      std::vector<std::string>{"Error removing libwrap option from state files: error "
                               "reading directory " +
                               stateDir_ + ": open " + stateDir_ + ": no such file or directory"});
}

// --- Supervision ---

TEST_F(WatchdogTest, OutputReachesTheLogAndTheWatchdogIsRelaunched) {
  ScopedVerbosity verbosity(4);
  // A partial line first: one entry per line, however the output is chunked.
  WriteScript(script_,
              "printf 'out '\nsleep 0.05\necho 'line 1'\necho 'out line 2'\n"
              "echo 'err line' >&2\nexit 3\n");
  log::LogCapture capture;
  auto watchdog = MakeWatchdog(script_);

  ASSERT_TRUE(watchdog->start());
  ASSERT_TRUE(WaitFor([&] { return capture.Count("exits exit status 3") >= 2; }));
  watchdog->stop();

  std::vector<std::string> forwarded;
  for (const auto& line : capture.Lines()) {
    const std::string message = line.text.substr(line.text.find("] ") + 2);
    if (!message.starts_with(script_)) continue;
    const char want = message.find("[Error]") != std::string::npos ? 'E' : 'I';
    EXPECT_EQ(line.text[0], want) << line.text;
    EXPECT_EQ(line.severity, want == 'E' ? log::Severity::kError : log::Severity::kInfo);
    forwarded.push_back(message);
  }
  ASSERT_GE(forwarded.size(), 6u);
  // Standard output and error are read side by side, so only each stream's order is fixed.
  const std::vector<std::string> firstLaunch(forwarded.begin(), forwarded.begin() + 3);
  EXPECT_NE(std::find(firstLaunch.begin(), firstLaunch.end(), script_ + "[Info]: out line 1\n"),
            firstLaunch.end());
  EXPECT_NE(std::find(firstLaunch.begin(), firstLaunch.end(), script_ + "[Info]: out line 2\n"),
            firstLaunch.end());
  EXPECT_NE(std::find(firstLaunch.begin(), firstLaunch.end(), script_ + "[Error]: err line\n"),
            firstLaunch.end());
  const auto exits = Messages(capture, "Process " + script_ + " exits");
  ASSERT_GE(exits.size(), 2u);
  EXPECT_EQ(exits[0], "Process " + script_ + " exits exit status 3");
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(WatchdogTest, StandardOutputNeedsVerbosityFour) {
  WriteScript(script_, "echo 'quiet line'\necho 'loud line' >&2\nexit 1\n");
  log::LogCapture capture;
  auto watchdog = MakeWatchdog(script_);

  ASSERT_TRUE(watchdog->start());
  ASSERT_TRUE(WaitFor([&] { return capture.Count("exits exit status 1") >= 1; }));
  watchdog->stop();
  EXPECT_EQ(capture.Count("quiet line"), 0u);
  EXPECT_GE(capture.Count(script_ + "[Error]: loud line"), 1u);
}

// The pauses after quick ends, in milliseconds, as the supervisor announces them.
std::vector<long> Pauses(const log::LogCapture& capture) {
  std::vector<long> pauses;
  for (const std::string& message : Messages(capture, "launching it again in ")) {
    const size_t at = message.rfind(" in ") + 4;
    pauses.push_back(std::stol(message.substr(at)));
  }
  return pauses;
}

TEST_F(WatchdogTest, QuickEndsBackOffDoublingUpToTheCap) {
  ScopedVerbosity verbosity(4);
  const std::string launches = root_.File("launches");
  // Exit status 0 too: a watchdog that ends at once is no better for ending cleanly.
  WriteScript(script_, "date +%s%N >> " + launches + "\n");
  log::LogCapture capture;
  auto watchdog = MakeWatchdog(
      script_, {.relaunchPauseBase = milliseconds(40), .relaunchPauseCap = milliseconds(160)});

  ASSERT_TRUE(watchdog->start());
  ASSERT_TRUE(WaitFor([&] { return Pauses(capture).size() >= 6; }));
  watchdog->stop();

  const std::vector<long> pauses = Pauses(capture);
  EXPECT_EQ(std::vector<long>(pauses.begin(), pauses.begin() + 6),
            (std::vector<long>{40, 80, 160, 160, 160, 160}));
  EXPECT_EQ(capture.Count("exits"), 0u) << "exit status 0 is no error";
  // The pauses really pass between the launches.
  std::vector<long long> times;
  std::ifstream in(launches);
  for (long long t; in >> t;) times.push_back(t);
  ASSERT_GE(times.size(), 6u);
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_GE((times[i] - times[i - 1]) / 1000000, pauses[i - 1]) << "launch " << i;
  }
}

TEST_F(WatchdogTest, ARunThatLastedIsRelaunchedAtOnceAndResetsTheBackOff) {
  ScopedVerbosity verbosity(4);
  const std::string counter = root_.File("count");
  WriteFile(counter, "0\n");
  // Launches 1 and 2 end at once, launch 3 runs a while, the later ones end at once again.
  // The window leaves a shell started on a loaded machine time to count as ending at once.
  WriteScript(script_, "n=$(($(cat " + counter + ") + 1))\necho $n > " + counter +
                           "\nif [ $n -eq 3 ]; then sleep 4; fi\nexit 1\n");
  log::LogCapture capture;
  auto watchdog = MakeWatchdog(script_, {.quickExitWindow = milliseconds(3000),
                                         .relaunchPauseBase = milliseconds(20),
                                         .relaunchPauseCap = milliseconds(1000)});

  ASSERT_TRUE(watchdog->start());
  ASSERT_TRUE(WaitFor([&] { return Pauses(capture).size() >= 4; }));
  watchdog->stop();

  const std::vector<long> pauses = Pauses(capture);
  EXPECT_EQ(std::vector<long>(pauses.begin(), pauses.begin() + 4),
            (std::vector<long>{20, 40, 20, 40}));
  // Launch 3's end is announced as an error and followed by launch 4 with no pause line.
  const auto lines = Messages(capture, "Process");
  ASSERT_GE(lines.size(), 7u);
  EXPECT_NE(lines[4].find("exits exit status 1"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("exits exit status 1"), std::string::npos) << lines[5];
}

TEST_F(WatchdogTest, MissingExecutableDoesNotSpin) {
  const std::string missing = "vellomir-no-such-watchdog";
  log::LogCapture capture;
  auto watchdog = MakeWatchdog(missing);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(watchdog->start()) << "start-up goes on without the watchdog";
  EXPECT_TRUE(WaitFor([&] { return Messages(capture, "exits").size() >= 2; })) << "it is retried";
  // Watched for a second at least: a retry without back-off would have run thousands of times.
  std::this_thread::sleep_until(started + std::chrono::seconds(1));
  watchdog->stop();

  const auto failures = Messages(capture, "exits");
  // With the default back-off (100, 200, 400, ... ms) about five launches fit in a second;
  // without it, thousands would.
  ASSERT_GE(failures.size(), 2u);
  EXPECT_LE(failures.size(), 8u);
  EXPECT_EQ(failures[0], "Process " + missing + " exits exec: \"" + missing +
                             "\": executable file not found in $PATH");
}

TEST_F(WatchdogTest, StopEndsAWatchdogThatIgnoresSigterm) {
  const std::string pidFile = root_.File("pid");
  // The shell ignores SIGTERM and leaves a child that holds its output open: stop must still
  // end the watchdog (SIGKILL after the grace period) and not wait for the child's output.
  WriteScript(script_, "trap '' TERM\necho $$ > " + pidFile + "\nwhile true; do sleep 0.2; done\n");
  log::LogCapture capture;
  auto watchdog = MakeWatchdog(script_, {.stopGracePeriod = milliseconds(200)});

  ASSERT_TRUE(watchdog->start());
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(pidFile).empty(); }));
  const pid_t pid = std::stoi(ReadFile(pidFile));
  watchdog->stop();

  EXPECT_NE(::kill(pid, 0), 0) << "the watchdog is gone, reaped";
  EXPECT_TRUE(NoChildLeft());
  EXPECT_EQ(Messages(capture, "exits"),
            std::vector<std::string>{"Process " + script_ + " exits signal: killed"});
}

TEST_F(WatchdogTest, DestructionStopsARunningWatchdogAndAPause) {
  const std::string pidFile = root_.File("pid");
  WriteScript(script_, "echo $$ > " + pidFile + "\nexec sleep 30\n");
  log::LogCapture capture;
  pid_t pid = 0;
  {
    auto watchdog = MakeWatchdog(script_);
    ASSERT_TRUE(watchdog->start());
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(pidFile).empty(); }));
    pid = std::stoi(ReadFile(pidFile));
  }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(NoChildLeft());

  // A stop during a long pause after a quick end does not wait the pause out.
  WriteScript(script_, "exit 1\n");
  auto watchdog = MakeWatchdog(script_, {.relaunchPauseBase = std::chrono::minutes(10)});
  ASSERT_TRUE(watchdog->start());
  ASSERT_TRUE(WaitFor([&] { return capture.Count("exits exit status 1") >= 1; }));
  watchdog->stop();
  EXPECT_EQ(capture.Count("exits exit status 1"), 1u);
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace vellomir::efsutils
