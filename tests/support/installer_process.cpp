#include "support/installer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/root.h"
#include "platform/special_folders.h"
#include "support/files.h"
#include "support/test_root.h"

extern char** environ;

namespace quorvas_test {
namespace fs = std::filesystem;

std::string InstallerLog() {
  return ReadFile(platform::HostPath(platform::GetTempPathW() + L"Halcyte\\Quorvas\\quorvas_install.log"));
}

RunResult RunInstaller(const std::vector<std::string>& args, const fs::path& out_file,
                       const fs::path& program) {
  std::vector<std::string> all = {(program.empty() ? BinDir() / "QuorvasInstaller" : program).string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (rc != 0) {
    result.output = "cannot start the installer";
    return result;
  }
  // A run that hangs must not hang the suite: a generous bound, far above a normal run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.output = ReadFile(out_file) + "\n(killed after 120 s)";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = ReadFile(out_file);
  return result;
}

}  // namespace quorvas_test
