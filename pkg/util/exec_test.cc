#include "pkg/util/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "test/support/temp_dir.h"

namespace vellomir::util {
namespace {

using std::chrono::milliseconds;

// Makes pidfd_open fail with ENOSYS on the calling thread only, as on a kernel without it.
// Returns false where the filter cannot be installed.
bool HidePidfdOpenOnThisThread() {
#if defined(__x86_64__)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         ::syscall(SYS_pidfd_open, ::getpid(), 0) == -1 && errno == ENOSYS;
#else
  return false;
#endif
}

// How RunCommand learns that the child ended: a pidfd, or (kernels without pidfd_open)
// waitpid asked at short intervals. Every test runs both ways.
enum class ExitWatch { kPidfd, kWaitpidPolling };

// Commands below leave background grandchildren on purpose. As a subreaper this test process
// inherits them when their parent ends, so it can reap them and see how they ended instead
// of guessing from /proc.
class RunCommandTest : public ::testing::TestWithParam<ExitWatch> {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // RunCommand, on a thread of its own where pidfd_open is hidden in the polling mode (the
  // seccomp filter cannot be removed, so the test's own thread stays untouched).
  static Result<CommandResult> Run(const std::vector<std::string>& argv,
                                   const CommandOptions& options = {}) {
    if (GetParam() == ExitWatch::kPidfd) return RunCommand(argv, options);
    std::optional<Result<CommandResult>> result;
    std::thread([&] {
      if (!HidePidfdOpenOnThisThread()) {
        result = Fail(Error("cannot hide pidfd_open on this machine"));
        return;
      }
      result = RunCommand(argv, options);
    }).join();
    return *result;
  }

  // No child of ours is left, running or zombie.
  static void ExpectNoChildren(const std::string& context) {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << context << ": a child is left";
    EXPECT_EQ(errno, ECHILD) << context;
  }

  // Reaps an inherited grandchild that should have ended already and returns its wait status.
  // One still running after a grace period is a failure, and is killed so that nothing hangs.
  static int ReapGrandchild(pid_t pid) {
    int status = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return status;
      if (got < 0 && errno != EINTR) {
        ADD_FAILURE() << "grandchild " << pid << " was not ours to reap";
        return 0;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "grandchild " << pid << " is still running";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return 0;
  }

  static pid_t FirstLineAsPid(const std::string& output) {
    return static_cast<pid_t>(std::stol(output.substr(0, output.find('\n'))));
  }
};

TEST_P(RunCommandTest, ReportsHowTheCommandEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exitCode;
    int termSignal;
    std::string output;
  };
  const Case cases[] = {
      {"success", {"true"}, 0, 0, ""},
      {"exit status", {"sh", "-c", "exit 3"}, 3, 0, ""},
      {"killed by a signal", {"sh", "-c", "echo before; kill -TERM $$"}, -1, SIGTERM, "before\n"},
      {"stdout and stderr interleaved in order",
       {"sh", "-c", "echo one; echo two >&2; echo three; echo four >&2"},
       0,
       0,
       "one\ntwo\nthree\nfour\n"},
      {"stdin is empty", {"cat"}, 0, 0, ""},
      {"stdin is /dev/null", {"readlink", "/proc/self/fd/0"}, 0, 0, "/dev/null\n"},
  };
  for (const Case& c : cases) {
    auto result = Run(c.argv);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->exitCode, c.exitCode) << c.name;
    EXPECT_EQ(result->termSignal, c.termSignal) << c.name;
    EXPECT_FALSE(result->timedOut) << c.name;
    EXPECT_EQ(result->output, c.output) << c.name;
    ExpectNoChildren(c.name);
  }
}

// No shell sits between us and the program: blanks, quotes, ";" and "$(...)" arrive as they
// were given, one argument each.
TEST_P(RunCommandTest, ArgumentsReachTheProgramVerbatim) {
  const std::vector<std::string> tricky = {
      "two words", "it's", "\"quoted\"",  "a;touch /tmp/vellomir-pwned", "$(id)", "`id`", "*",
      "",          "-n",   "back\\slash",
  };
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), tricky.begin(), tricky.end());
  auto result = Run(argv);
  ASSERT_TRUE(result) << result.error();
  std::string expected;
  for (const std::string& arg : tricky) expected += "[" + arg + "]\n";
  EXPECT_EQ(result->output, expected);
  EXPECT_EQ(::access("/tmp/vellomir-pwned", F_OK), -1);
}

TEST_P(RunCommandTest, ChildInheritsNoOtherDescriptor) {
  // Opened without O_CLOEXEC, as a careless library elsewhere in the process might do.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(::dup2(opened, 57), 57);
  ::close(opened);
  auto result = Run({"sh", "-c", "test -e /proc/$$/fd/57; echo $?"});
  ::close(57);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output, "1\n") << "the command inherited descriptor 57";
}

// What this process ignores or blocks (gRPC touches SIGPIPE, for one) is not
// handed on: the command starts with default signal handling.
TEST_P(RunCommandTest, ChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore = {}, previous_action = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_action), 0);
  sigset_t term, previous_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous_mask), 0);

  auto result = Run({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous_action, nullptr);
  ASSERT_TRUE(result) << result.error();
  // glibc's own internal signals (32 and 33) may show as ignored; only ours matter.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(result->output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored),
            2)
      << result->output;
  EXPECT_EQ(blocked & (1ULL << (SIGTERM - 1)), 0U) << "SIGTERM is still blocked";
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << "SIGPIPE is still ignored";
}

TEST_P(RunCommandTest, OutputBeyondTheLimitIsReadAndDropped) {
  // More than a pipe holds: if reading stopped at the limit the writer would block for ever
  // and the time-out would fire.
  auto result = Run({"head", "-c", "300000", "/dev/zero"},
                    {.timeout = std::chrono::seconds(60), .outputLimit = 1000});
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->timedOut);
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_EQ(result->output, std::string(1000, '\0'));
}

// The shell's child sleeps in the same process group; the time-out must reach it too.
TEST_P(RunCommandTest, TimeOutKillsTheWholeProcessGroup) {
  auto result = Run({"sh", "-c", "sleep 300 & echo $!; wait"}, {.timeout = milliseconds(300)});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->timedOut);
  EXPECT_EQ(result->exitCode, -1);
  EXPECT_EQ(result->termSignal, SIGKILL);
  const pid_t sleeper = FirstLineAsPid(result->output);
  const int status = ReapGrandchild(sleeper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the grandchild sleep was not killed with its group";
  ExpectNoChildren("after the time-out");
}

// A stop request ends a running command like its time limit, its group included, and keeps a
// command from starting once it was made.
TEST_P(RunCommandTest, StopRequestKillsTheCommandOrKeepsItFromStarting) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = Run({"sh", "-c", "sleep 300 & echo $!; wait"},
                    {.timeout = std::chrono::seconds(120), .stop = stop.get_token()});
  stopper.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(result->stopped);
  EXPECT_FALSE(result->timedOut);
  EXPECT_EQ(result->termSignal, SIGKILL);
  const int status = ReapGrandchild(FirstLineAsPid(result->output));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ExpectNoChildren("after the stop");

  test::TempDir dir;
  const std::string marker = dir.File("ran");
  auto refused = Run({"touch", marker}, {.stop = stop.get_token()});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_TRUE(refused->stopped);
  EXPECT_FALSE(std::ifstream(marker).good()) << "the command ran after the stop";
}

// A daemon started by the command keeps the output pipe open; the caller gets its answer as
// soon as the command itself has ended, while the daemon is still running.
TEST_P(RunCommandTest, DescendantHoldingTheOutputDoesNotHoldTheCaller) {
  for (bool with_timeout : {false, true}) {
    CommandOptions options;
    if (with_timeout) options.timeout = std::chrono::seconds(120);
    auto result = Run({"sh", "-c", "sleep 300 & echo $!; echo started"}, options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->timedOut);
    EXPECT_EQ(result->exitCode, 0);
    const pid_t daemon = FirstLineAsPid(result->output);
    EXPECT_EQ(result->output, std::to_string(daemon) + "\nstarted\n");
    // Still running (not even a zombie waiting for us): the caller did not wait for it.
    EXPECT_EQ(::waitpid(daemon, nullptr, WNOHANG), 0) << "the daemon is gone already";
    ::kill(daemon, SIGKILL);
    ReapGrandchild(daemon);
    ExpectNoChildren("after the daemon");
  }
}

TEST_P(RunCommandTest, ProgramThatCannotStartIsAnErrorNamingIt) {
  test::TempDir dir;
  const std::string not_executable = dir.File("script.sh");
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const Case cases[] = {
      {{"vellomir-no-such-program", "x"},
       "exec: \"vellomir-no-such-program\": executable file not found in $PATH"},
      {{dir.File("missing")}, "exec: \"" + dir.File("missing") + "\": no such file or directory"},
      {{not_executable}, "exec: \"" + not_executable + "\": permission denied"},
      {{}, "exec: no command"},
  };
  for (const Case& c : cases) {
    auto result = Run(c.argv);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
    ExpectNoChildren(c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(ExitWatches, RunCommandTest,
                         ::testing::Values(ExitWatch::kPidfd, ExitWatch::kWaitpidPolling),
                         [](const auto& info) {
                           return info.param == ExitWatch::kPidfd ? "Pidfd" : "WaitpidPolling";
                         });

}  // namespace
}  // namespace vellomir::util
