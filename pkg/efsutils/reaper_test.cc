#include "pkg/efsutils/reaper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/testing.h"
#include "pkg/util/exec.h"
#include "pkg/util/read_file.h"
#include "pkg/util/spawn.h"
#include "pkg/util/tracked_children.h"
#include "test/support/eventually.h"
#include "test/support/process_state.h"
#include "test/support/temp_dir.h"

extern char** environ;

namespace vellomir::efsutils {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A SIGCHLD handler that was there before any reaper, as a library loaded early might install
// one. Installed before main(), so every reaper in this binary finds it.
std::atomic<int> earlierHandlerCalls{0};
void EarlierHandler(int) { earlierHandlerCalls.fetch_add(1); }
const bool earlierHandlerInstalled = [] {
  struct sigaction action {};
  action.sa_handler = EarlierHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGCHLD, &action, nullptr) == 0;
}();

// No process can have this PID: it is above the kernel's largest pid_max.
constexpr pid_t kNoSuchPid = 2147483647;

using log::ScopedVerbosity;

bool WaitUntil(const std::function<bool()>& done) {
  return test::Eventually(done, std::chrono::seconds(20));
}

// The state letter of a process ('R', 'S', 'Z', ...), or nullopt once it is gone.
std::optional<char> StateOf(pid_t pid) { return test::ProcessState(pid); }

std::string CommOf(pid_t pid) {
  std::istringstream commFile(
      util::ReadFile("/proc/" + std::to_string(pid) + "/comm").value_or(""));
  std::string comm;
  std::getline(commFile, comm);
  return comm;
}

bool IsZombie(pid_t pid) { return StateOf(pid) == 'Z'; }
bool IsGone(pid_t pid) { return !StateOf(pid).has_value(); }

// Starts `path` as our child, with standard output on `stdoutFd` when that is given.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args, int stdoutFd = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(err, 0) << path << ": " << util::ErrnoText(err);
  return err == 0 ? pid : -1;
}

// Executables named like the mount helper's tunnels: the kernel names a process after the
// file it was started from, so a symbolic link to /bin/true or /bin/sleep will do.
class TunnelPrograms {
 public:
  TunnelPrograms() {
    std::filesystem::create_directories(dir_.File("exiting"));
    std::filesystem::create_directories(dir_.File("running"));
    std::filesystem::create_symlink("/bin/true", exiting("stunnel5"));
    std::filesystem::create_symlink("/bin/true", exiting("efs-proxy"));
    std::filesystem::create_symlink("/bin/sleep", dir_.File("running/stunnel5"));
  }
  // A tunnel named `name` that ends at once.
  std::string exiting(const std::string& name) const { return dir_.File("exiting/" + name); }
  // A tunnel that runs for as many seconds as its argument says (a symbolic link to sleep).
  std::string running() const { return dir_.File("running/stunnel5"); }
  pid_t StartRunning() const { return Spawn(running(), {"stunnel5", "60"}); }
  pid_t StartExiting(const std::string& name) const { return Spawn(exiting(name), {name}); }

 private:
  test::TempDir dir_{"vellomir-reaper"};
};

std::string Entry(pid_t pid, const std::string& executable) {
  return fmt::format("{}", ProcEntry{pid, executable});
}

TEST(ParseProcStatTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<ProcEntry> want;  // nullopt: an error
  } cases[] = {
      {"plain", "4242 (stunnel5) Z 1 4242 4242 0 -1 4194564 ...\n",
       ProcEntry{4242, "stunnel5", 1, 'Z'}},
      {"name with blanks and parentheses", "17 (a (b) c) S 9 17", ProcEntry{17, "a (b) c", 9, 'S'}},
      {"empty name", "9 () S 1", ProcEntry{9, "", 1, 'S'}},
      {"PID 1, whose parent is 0", "1 (vellomir) S 0 1", ProcEntry{1, "vellomir", 0, 'S'}},
      {"no parent", "9 (x) S", std::nullopt},
      {"parent not a number", "9 (x) S -1 9", std::nullopt},
      {"state of two letters", "9 (x) SS 1 9", std::nullopt},
      {"no parentheses", "4242 stunnel5 Z 1", std::nullopt},
      {"no closing parenthesis", "4242 (stunnel5 Z 1", std::nullopt},
      {"process ID not a number", "x42 (stunnel5) Z", std::nullopt},
      {"process ID zero", "0 (stunnel5) Z", std::nullopt},
      {"process ID too large", "99999999999 (stunnel5) Z", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseProcStat(c.content);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": parsed as " << fmt::format("{}", *got);
      EXPECT_NE(got.error().message().find("malformed stat line"), std::string::npos)
          << c.name << ": " << got.error();
    }
  }
}

// A process directory that is unreadable, half-written or gone is left out; the rest stays.
TEST(ProcFsTableTest, ListsReadableProcessesInPidOrder) {
  test::TempDir root;
  auto addProcess = [&](const std::string& dir, const std::optional<std::string>& stat) {
    std::filesystem::create_directories(root.File(dir));
    if (stat) std::ofstream(root.File(dir + "/stat")) << *stat;
  };
  addProcess("300", "300 (efs-proxy) Z 1 300");
  addProcess("20", "20 (stunnel 5) S 1 20");
  addProcess("self", "1 (self) S 0 1");  // not a process directory
  addProcess("41", std::nullopt);        // ended while the table was read
  addProcess("42", "garbage");           // not understood
  std::ofstream(root.File("uptime")) << "1.0 2.0\n";

  auto procs = ProcFsTable(root.path()).List();
  ASSERT_TRUE(procs) << procs.error();
  EXPECT_EQ(*procs,
            (std::vector<ProcEntry>{{20, "stunnel 5", 1, 'S'}, {300, "efs-proxy", 1, 'Z'}}));
}

TEST(ProcFsTableTest, MissingDirectoryIsAnError) {
  test::TempDir root;
  auto procs = ProcFsTable(root.File("absent")).List();
  ASSERT_FALSE(procs);
  EXPECT_EQ(procs.error().message(), "open " + root.File("absent") + ": no such file or directory");
}

TEST(ProcFsTableTest, SystemTableHoldsThisProcess) {
  auto procs = ProcFsTable().List();
  ASSERT_TRUE(procs) << procs.error();
  auto self = std::find_if(procs->begin(), procs->end(),
                           [](const ProcEntry& e) { return e.pid == ::getpid(); });
  ASSERT_NE(self, procs->end());
  EXPECT_EQ(self->executable, CommOf(::getpid()));
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(ProcFsTable().Self(), ::getpid());
}

// The decision on one entry, from a status file in a directory of the test's own. The PID
// belongs to no process, so a wait that is attempted fails visibly.
TEST(WaitIfZombieStunnelTest, DecidesFromNameAndState) {
  const std::string zombie = "Name:\tx\nUmask:\t0022\nState:\tZ (zombie)\nTgid:\t1\n";
  struct Case {
    const char* name;
    std::string executable;
    std::optional<std::string> status;  // nullopt: no status file
    bool waited;
    std::vector<std::string> logs;  // the lines written, in order
  } cases[] = {
      {"a zombie that is no tunnel", "sleep", zombie, false, {}},
      {"names are case-sensitive", "Stunnel5", zombie, false, {}},
      {"a running tunnel", "stunnel5", "Name:\tstunnel5\nState:\tS (sleeping)\n", false, {}},
      {"no State line", "efs-proxy", "Name:\tefs-proxy\nPid:\t7\n", false, {}},
      {"a status that cannot be read",
       "stunnel",
       std::nullopt,
       false,
       {"W",
        "reaper: failed to read process " + Entry(kNoSuchPid, "stunnel") + "'s status: open "}},
      {"a zombie tunnel that is not our child",
       "my-efs-proxy",
       zombie,
       true,
       {"W",
        "reaper: failed to wait for process " + Entry(kNoSuchPid, "my-efs-proxy") +
            ": no child processes",
        "I", "reaper: waited for process " + Entry(kNoSuchPid, "my-efs-proxy")}},
  };
  ScopedVerbosity verbose(4);
  for (const Case& c : cases) {
    test::TempDir root;
    std::filesystem::create_directories(root.File(std::to_string(kNoSuchPid)));
    if (c.status) std::ofstream(root.File(std::to_string(kNoSuchPid) + "/status")) << *c.status;
    Reaper reaper(std::make_unique<ProcFsTable>(root.path()), root.path());

    log::LogCapture capture;
    EXPECT_EQ(reaper.waitIfZombieStunnel({kNoSuchPid, c.executable}), c.waited) << c.name;
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size() * 2, c.logs.size()) << c.name << ":\n" << capture.Text();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text.substr(0, 1), c.logs[2 * i]) << c.name << ": " << lines[i].text;
      EXPECT_NE(lines[i].text.find(c.logs[2 * i + 1]), std::string::npos)
          << c.name << ": " << lines[i].text;
    }
  }
}

TEST(ReaperTest, WaitsForATunnelThatEnds) {
  TunnelPrograms programs;
  ScopedVerbosity verbose(4);
  log::LogCapture capture;
  auto reaper = newReaper();
  reaper->start();

  const pid_t tunnel = programs.StartExiting("stunnel5");
  ASSERT_GT(tunnel, 0);
  EXPECT_TRUE(WaitUntil([&] { return IsGone(tunnel); })) << "still " << *StateOf(tunnel);
  reaper->stop();
  EXPECT_EQ(capture.Count("reaper: waited for process " + Entry(tunnel, "stunnel5") + "\n"), 1)
      << capture.Text();
}

// Notifications coalesce: several tunnels that end close together may leave one. Exits that
// happen before start() are noted too, so here all of them meet a single notification.
TEST(ReaperTest, OneNotificationWaitsForEveryTunnelZombie) {
  TunnelPrograms programs;
  ScopedVerbosity verbose(4);
  log::LogCapture capture;
  auto reaper = newReaper();

  const pid_t running = programs.StartRunning();  // first in the table: the search goes past it
  const pid_t stunnel = programs.StartExiting("stunnel5");
  const pid_t proxy = programs.StartExiting("efs-proxy");
  const pid_t other = Spawn("/bin/true", {"true"});  // someone else's child to wait for
  ASSERT_TRUE(running > 0 && stunnel > 0 && proxy > 0 && other > 0);
  ASSERT_TRUE(WaitUntil([&] { return IsZombie(stunnel) && IsZombie(proxy) && IsZombie(other); }));

  reaper->start();
  EXPECT_TRUE(WaitUntil([&] { return IsGone(stunnel) && IsGone(proxy); }))
      << "stunnel5 " << StateOf(stunnel).value_or('-') << ", efs-proxy "
      << StateOf(proxy).value_or('-') << "\n"
      << capture.Text();
  reaper->stop();

  EXPECT_EQ(capture.Count("reaper: waited for process " + Entry(stunnel, "stunnel5")), 1);
  EXPECT_EQ(capture.Count("reaper: waited for process " + Entry(proxy, "efs-proxy")), 1);
  EXPECT_NE(StateOf(running).value_or('Z'), 'Z') << "the running tunnel was disturbed";
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), other) << "the other child was taken";
  ::kill(running, SIGKILL);
  ::waitpid(running, &status, 0);
}

// A tunnel left by a process that never waits for it: the wait fails, is reported, and the
// process still counts as handled.
TEST(ReaperTest, TunnelZombieOfAnotherParent) {
  TunnelPrograms programs;
  // Orphans come to us once their parent is gone, so the test can clean up after itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  util::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  // The shell starts the tunnel, prints its PID and becomes a sleep that never waits for it.
  // The tunnel is ended only once the shell is gone: a shell may reap its own children.
  const pid_t parent = Spawn(
      "/bin/sh", {"sh", "-c", "\"$0\" 60 </dev/null & echo $!; exec sleep 60", programs.running()},
      writeEnd.get());
  writeEnd.Close();
  ASSERT_GT(parent, 0);
  std::string line;
  for (char c; ::read(readEnd.get(), &c, 1) == 1 && c != '\n';) line += c;
  const pid_t tunnel = std::stoi(line);
  ASSERT_TRUE(WaitUntil([&] { return CommOf(parent) == "sleep"; }));
  ASSERT_EQ(::kill(tunnel, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return IsZombie(tunnel); }));

  ScopedVerbosity verbose(4);
  log::LogCapture capture;
  auto reaper = newReaper();
  EXPECT_TRUE(reaper->waitIfZombieStunnel({tunnel, "stunnel5"}));
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u) << capture.Text();
  EXPECT_EQ(lines[0].severity, log::Severity::kWarning);
  EXPECT_NE(lines[0].text.find("] reaper: failed to wait for process " + Entry(tunnel, "stunnel5") +
                               ": no child processes\n"),
            std::string::npos)
      << lines[0].text;
  EXPECT_NE(lines[1].text.find("] reaper: waited for process " + Entry(tunnel, "stunnel5") + "\n"),
            std::string::npos)
      << lines[1].text;
  EXPECT_TRUE(IsZombie(tunnel));

  ::kill(parent, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_EQ(::waitpid(tunnel, &status, 0), tunnel);  // ours now
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Commands that the driver runs and waits for itself keep their exit status while tunnels
// come and go around them.
TEST(ReaperTest, CommandsKeepTheirExitStatus) {
  TunnelPrograms programs;
  auto reaper = newReaper();
  reaper->start();

  std::vector<pid_t> tunnels;
  std::jthread tunnelExits([&] {
    for (int i = 0; i < 20; ++i) {
      tunnels.push_back(programs.StartExiting(i % 2 == 0 ? "stunnel5" : "efs-proxy"));
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  for (int i = 0; i < 30; ++i) {
    auto result = util::RunCommand({"sh", "-c", "exit 3"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exitCode, 3) << "run " << i;
  }
  tunnelExits.join();
  for (pid_t tunnel : tunnels) {
    EXPECT_TRUE(WaitUntil([&] { return IsGone(tunnel); })) << tunnel << " was left";
  }
}

// As PID 1 or a subreaper: an orphan that ended is waited for; a child that other code waits
// for (tracked from its start) keeps its exit status, and a running child is left alone.
TEST(ReaperTest, OrphansAreReapedButTrackedChildrenAreNot) {
  TunnelPrograms programs;
  Reaper reaper(std::make_unique<ProcFsTable>("/proc"), "/proc", /*reapOrphans=*/true);
  ASSERT_TRUE(reaper.start());

  int nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  util::UniqueFd devNull(nullFd);
  auto tracked = util::SpawnChild({"sh", "-c", "exit 7"}, devNull.get(), devNull.get());
  ASSERT_TRUE(tracked) << tracked.error();
  const pid_t orphan = Spawn("/bin/true", {"true"});  // nobody waits for it
  const pid_t running = Spawn("/bin/sleep", {"sleep", "60"});
  ASSERT_TRUE(orphan > 0 && running > 0);

  EXPECT_TRUE(WaitUntil([&] { return IsGone(orphan); })) << "the orphan was left a zombie";
  ASSERT_TRUE(WaitUntil([&] { return IsZombie(*tracked); }));
  // Exits after the tracked child's wake the reaper again; it must still leave it alone.
  const pid_t later = Spawn("/bin/true", {"true"});
  EXPECT_TRUE(WaitUntil([&] { return IsGone(later); }));
  int status = 0;
  ASSERT_EQ(::waitpid(*tracked, &status, 0), *tracked) << "the tracked child was taken";
  util::ForgetChild(*tracked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  // Still there and not ended: asleep, or still starting on a loaded machine.
  const std::optional<char> runningState = StateOf(running);
  EXPECT_TRUE(runningState && *runningState != 'Z') << runningState.value_or('-');
  ::kill(running, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return IsGone(running); })) << "an orphan that ended later";
  reaper.stop();
}

class FailingTable : public ProcessTable {
 public:
  util::Result<std::vector<ProcEntry>> List() override {
    return util::Failf("open /proc: too many open files");
  }
};

TEST(ReaperTest, TableFailureIsReportedAndTheLoopGoesOn) {
  log::LogCapture capture;
  Reaper reaper(std::make_unique<FailingTable>(), "/proc");
  reaper.start();
  for (int round = 1; round <= 2; ++round) {
    const pid_t child = Spawn("/bin/true", {"true"});
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WaitUntil([&] {
      return capture.Count("reaper: failed to get all procs: open /proc: too many open files") >=
             static_cast<size_t>(round);
    })) << "round "
        << round << ":\n"
        << capture.Text();
  }
}

TEST(ReaperTest, EarlierSigchldHandlerIsStillCalled) {
  ASSERT_TRUE(earlierHandlerInstalled);
  auto reaper = newReaper();
  const int before = earlierHandlerCalls.load();
  const pid_t child = Spawn("/bin/true", {"true"});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WaitUntil([&] { return earlierHandlerCalls.load() > before; }));
}

TEST(ReaperTest, StopIsSafeInAnyState) {
  auto reaper = newReaper();
  reaper->stop();  // never started
  reaper->start();
  reaper->start();  // already running
  reaper->stop();
  reaper->stop();
}

}  // namespace
}  // namespace vellomir::efsutils
