// A long-running child process of a test (the installer with its window, a listening IPC peer):
// `args[0]` is a path, the environment is this process's, standard input is /dev/null, standard
// output goes to `out` and standard error to `out` + ".err". The child is killed (SIGKILL) and
// reaped when the object goes, unless it has ended. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvas_test {

class SpawnedProcess {
 public:
  SpawnedProcess(std::vector<std::string> args, const std::filesystem::path& out);
  // The same with stdout and stderr both on `output_fd` (a pipe's write end, say).
  SpawnedProcess(std::vector<std::string> args, int output_fd);
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Sends `signal` to the child unless it has been reaped; false when it cannot be sent.
  bool Signal(int signal);
  // The exit code (128 + signal when killed), or nothing when it has not ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

}  // namespace quorvas_test
