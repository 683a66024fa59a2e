// Helpers for the IPC tests: a quorvas-ipc peer process with its output read line by line, and
// a scenario run in a forked child (the IPC manager starts once per process).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ipc_test {

class Peer {
 public:
  // Starts build/bin/quorvas-ipc with `args`.
  explicit Peer(const std::vector<std::string>& args);
  ~Peer();  // SIGKILL and reap when still running
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Waits for "ready" on stderr.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next stdout line, or nothing after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  void Signal(int sig);
  // Exit code (128 + signal when killed); nothing after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  std::optional<int> status_;
};

// Runs a quorvas-ipc command to its end: exit code and stdout.
struct RunResult {
  int code = -1;
  std::string out;
};
RunResult RunTool(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs `body` in a forked child and returns its exit code (-1 on time-out, after SIGKILL).
int RunInChild(const std::function<int()>& body, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace ipc_test

// For child bodies: report the failed condition and end the child with 1.
#define CHILD_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                     \
    }                                                                               \
  } while (0)
