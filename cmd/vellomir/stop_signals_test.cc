#include "cmd/vellomir/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "pkg/util/spawn.h"
#include "test/support/process_state.h"

namespace vellomir {
namespace {

using namespace std::chrono_literals;

// The state letter of `pid` ('Z' for a zombie), or 0 when there is no such process.
char ProcessState(pid_t pid) { return test::ProcessState(pid).value_or(0); }

// A shutdown stuck past its budget: the deadline set with CallAt ends the process with status 1
// and takes the tracked children with it, which would otherwise outlive the driver.
TEST(StopSignalsDeathTest, AShutdownPastItsBudgetKillsTheChildrenAndExits1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string pidFile = ::testing::TempDir() + "/overrun-child.pid";
  ::unlink(pidFile.c_str());
  EXPECT_EXIT(
      {
        BlockProcessSignals();
        auto signals = StopSignals::Start([] {});
        if (!signals) std::_Exit(3);
        auto child = util::SpawnChild({"sleep", "600"}, STDOUT_FILENO, STDERR_FILENO);
        if (!child) std::_Exit(4);
        std::ofstream(pidFile) << *child << "\n";
        (*signals)->CallAt(StopSignals::Clock::now() + 100ms, [] { EndOverrunShutdown(1s); });
        std::this_thread::sleep_for(60s);  // the stuck shutdown
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(1),
      "The shutdown did not finish within 1s: killed 1 child processes; exiting");

  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0) << "the child was never started";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ProcessState(child) != 0 && ProcessState(child) != 'Z' &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const char state = ProcessState(child);
  if (state != 0 && state != 'Z') ::kill(child, SIGKILL);
  EXPECT_TRUE(state == 0 || state == 'Z') << "the child outlived the driver, in state " << state;
}

}  // namespace
}  // namespace vellomir
