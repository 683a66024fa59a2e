/*
 * Spawns a server program with its standard output sent to a file, then polls every 5 ms for
 * either a positive port in the port file or the child's early exit, until the timeout.
 * StopServerChild ends and reaps whatever StartServerChild left running, including a child that
 * timed out with port 0.
 */
#include "support/server_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

extern char** environ;

namespace quorvas_test {

ServerChild StartServerChild(std::vector<std::string> args, const std::filesystem::path& stdout_path,
                             const std::filesystem::path& port_file,
                             std::chrono::milliseconds timeout) {
  ServerChild child;
  if (args.empty()) return child;
  std::vector<char*> argv;
  // The argv pointers point into the by-value `args`, which outlives the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = stdout_path.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn takes argv[0] as a path and does not search PATH.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return child;
  child.pid = pid;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0) {
      child.port = port;
      return child;
    }
    int status = 0;
    // A child that exits before writing its port is reaped here, and pid -1 tells the caller so.
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      child.pid = -1;
      return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // On timeout the pid stays set and port is 0, so the caller must still stop the child.
  return child;
}

void StopServerChild(ServerChild* child) {
  if (child->pid <= 0) return;
  ::kill(child->pid, SIGKILL);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  child->pid = -1;
}

}  // namespace quorvas_test
