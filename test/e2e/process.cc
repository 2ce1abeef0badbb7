/*
 * Starts a program with posix_spawn, its output sent to files, and reads those files back as
 * strings. Both ways of running a program go through Spawn, which builds the arguments and
 * environment and hands back the pid. RunProcess blocks until the child ends, then reads and
 * removes its two files. BackgroundProcess returns at once and keeps one log file for its
 * lifetime; reaped_ tells its destructor whether WaitExit has already collected the child.
 */
#include "test/e2e/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vellomir::e2e {
namespace {

// The pointers borrow from `path` and `args`, which must outlive the spawn call. The closing null
// is how the new program finds the end of the list.
std::vector<char*> Argv(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The test's environment with `extra` ("NAME=value") replacing entries of the same name.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced |= name(x) == name(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The caller must not change `strings` while the pointers are in use, since a reallocation would
// leave them dangling.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// mkstemp fills in the X characters in place, so `tmpl` ends up as the real name. The empty file
// stays on disk, and the caller has to unlink it.
std::string TempFile(const char* tag) {
  std::string tmpl = std::string("/tmp/vellomir-e2e-") + tag + "-XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return tmpl;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Spawn(const std::string& path, const std::vector<std::string>& args,
          const std::vector<std::string>& extraEnv, const std::string& outPath,
          const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Without O_CREAT the output files must already exist, which TempFile sees to.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_TRUNC, 0);
  auto argv = Argv(path, args);
  auto env = Environment(extraEnv);
  auto envp = Pointers(env);
  pid_t pid = -1;
  // posix_spawn returns its error number directly, so `rc` is tested and not errno.
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + path);
  return pid;
}

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnv) {
  // Files, unlike pipes, cannot fill up and block the child while the parent sits in waitpid.
  std::string outPath = TempFile("out"), errPath = TempFile("err");
  int pid = Spawn(path, args, extraEnv, outPath, errPath);
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult result{ExitStatus(status), ReadFile(outPath), ReadFile(errPath)};
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                                     const std::vector<std::string>& extraEnv)
    : stderrPath_(TempFile("log")) {
  pid_ = Spawn(path, args, extraEnv, "/dev/null", stderrPath_);
}

BackgroundProcess::~BackgroundProcess() {
  // Once the child is reaped, the system may give its pid to another process, so no signal may be
  // sent to it then.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(stderrPath_.c_str());
}

std::string BackgroundProcess::Stderr() const { return ReadFile(stderrPath_); }

int BackgroundProcess::WaitExit(int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // WNOHANG makes waitpid return 0 at once while the child still runs, so the loop polls about
    // every 20 ms until the deadline.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return ExitStatus(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -2;
}

}  // namespace vellomir::e2e
