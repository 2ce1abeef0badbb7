/*
 * Starts a server as a child process, finds out when it first answers a Probe, and later ends and
 * reaps it. Start spawns the command, then alternates between checking that the child still lives
 * and probing the endpoint over a newly dialled channel. The ServedProcess owns the child from the
 * spawn on: a nonzero pid_ means it has yet to be reaped, and Stop, which the destructor also
 * calls, relies on that.
 */
#include "bench/csi_load/served_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "proto/csi/v1/csi.grpc.pb.h"

extern char** environ;

namespace vellomir::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// Each try dials its own channel, so the reconnect backoff that gRPC applies after a failed
// connection does not delay the next try. The deadline keeps a server that accepts but does not
// answer from blocking the wait.
bool ProbeAnswers(const std::string& endpoint) {
  auto channel = DialEndpoint(endpoint);
  if (!channel) return false;
  csi::v1::Identity::Stub stub(*channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  csi::v1::ProbeResponse resp;
  return stub.Probe(&ctx, csi::v1::ProbeRequest(), &resp).ok();
}

}  // namespace

util::Result<std::shared_ptr<grpc::Channel>> DialEndpoint(const std::string& endpoint) {
  std::string target;
  if (endpoint.starts_with("unix://")) {
    target = "unix:" + endpoint.substr(7);
  } else if (endpoint.starts_with("tcp://")) {
    target = endpoint.substr(6);
  } else {
    return util::Failf("endpoint \"{}\" is neither unix:///path nor tcp://host:port", endpoint);
  }
  grpc::ChannelArguments args;
  // One connection for every caller, as the kubelet and the side-cars use the socket.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

util::Result<std::unique_ptr<ServedProcess>> ServedProcess::Start(
    const std::vector<std::string>& command, const std::string& endpoint,
    const std::string& log_file, std::chrono::milliseconds limit) {
  if (command.empty()) return util::Fail(util::Error("no command to start"));
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  // The spawn call finds the end of the arguments by this null. The other pointers refer to
  // strings in `command`, which must stay unchanged until the spawn returns.
  argv.push_back(nullptr);
  const std::string socket = endpoint.starts_with("unix://") ? endpoint.substr(7) : "";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The child performs these actions in the order added, so stderr is duplicated from stdout
    // once that is already the log file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  const auto started = Clock::now();
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return util::Failf("cannot start {}: {}", command[0], std::strerror(err));
  std::unique_ptr<ServedProcess> process(new ServedProcess(pid));
  while (Clock::now() - started < limit) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is reaped, so its pid may be reused; zero keeps the destructor from signalling
      // another process.
      process->pid_ = 0;
      return util::Failf("{} ended before answering a Probe: {}", command[0],
                         DescribeWaitStatus(status));
    }
    struct stat st;
    // For a unix socket, the stat spares a dial while the file does not exist yet; the Probe alone
    // decides that the server is up.
    if ((socket.empty() || ::stat(socket.c_str(), &st) == 0) && ProbeAnswers(endpoint)) {
      process->startup_ = Clock::now() - started;
      return process;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Returning destroys `process`, whose destructor stops the server that was too slow.
  return util::Failf("{} did not answer a Probe on {} within {} ms", command[0], endpoint,
                     limit.count());
}

std::string ServedProcess::Stop() {
  if (pid_ == 0) return "not running";
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A server that does not end within ten seconds of SIGTERM is killed, and that is reported.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string how;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // `how` also marks that SIGKILL was sent, so it goes out once while the loop waits on for the
    // child to be reaped.
    if (Clock::now() > deadline && how.empty()) {
      ::kill(pid_, SIGKILL);
      how = " (killed: it did not end within 10 s of SIGTERM)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = 0;
  return DescribeWaitStatus(status) + how;
}

ServedProcess::~ServedProcess() { Stop(); }

}  // namespace vellomir::bench
