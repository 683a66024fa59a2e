// Runs one program for a benchmark and times it as a whole process. Used on the benchmark's main
// thread only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// This process's environment with `extra` ("NAME=value") added, as the array posix_spawn takes.
class SpawnEnvironment {
 public:
  explicit SpawnEnvironment(const std::vector<std::string>& extra) {
    for (char** e = environ; *e; ++e) texts_.emplace_back(*e);
    texts_.insert(texts_.end(), extra.begin(), extra.end());
    for (auto& s : texts_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  SpawnEnvironment(const SpawnEnvironment&) = delete;
  SpawnEnvironment& operator=(const SpawnEnvironment&) = delete;
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;  // into texts_, which never changes after construction
};

// Runs `args` (argv[0] looked up on PATH, no shell) with `extra_env` ("NAME=value") added to the
// environment, standard input from /dev/null and both outputs to `log`. Its wall time in seconds,
// or -1 when it could not start or did not exit with 0 (the cause is shown on stderr).
inline double TimeProgram(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
                          const std::filesystem::path& log = "/dev/null") {
  if (args.empty()) return -1;
  const SpawnEnvironment env(extra_env);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "%s could not start: error %d\n", args[0].c_str(), rc);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return s;
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "%s ended by signal %d\n", args[0].c_str(), WTERMSIG(status));
  } else {
    std::fprintf(stderr, "%s ended with exit code %d\n", args[0].c_str(), WEXITSTATUS(status));
  }
  return -1;
}

}  // namespace bench
