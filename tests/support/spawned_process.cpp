/*
 * Starts a child with posix_spawn and tracks it until it is reaped. Each constructor builds a
 * null-terminated argv pointing into its own copy of args, sets the child's standard streams
 * through spawn file actions, and records the pid, or -1 when nothing was started. Wait polls
 * waitpid without blocking and caches the exit code in code_. Once code_ holds a value, Signal and
 * the destructor leave the pid alone.
 */
#include "support/spawned_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/wait_for.h"

extern char** environ;

namespace quorvas_test {

SpawnedProcess::SpawnedProcess(std::vector<std::string> args, const std::filesystem::path& out) {
  if (args.empty()) return;
  std::vector<char*> argv;
  // argv points into the strings of args, which live until posix_spawn returns; argv[0] is taken
  // as a path, with no PATH search.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err = out.string() + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // pid_ is set to -1 on failure so that started() is false.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

SpawnedProcess::SpawnedProcess(std::vector<std::string> args, int output_fd) {
  if (args.empty() || output_fd < 0) return;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child gets its own copies of output_fd; this process keeps its descriptor open.
  posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

SpawnedProcess::~SpawnedProcess() {
  if (pid_ > 0 && !code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool SpawnedProcess::Signal(int signal) { return pid_ > 0 && !code_ && ::kill(pid_, signal) == 0; }

std::optional<int> SpawnedProcess::Wait(std::chrono::milliseconds limit) {
  if (code_ || pid_ <= 0) return code_;
  WaitFor(
      [this] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // A child ended by SIGKILL (9) gives 128 + 9 = 137.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return code_;
}

}  // namespace quorvas_test
