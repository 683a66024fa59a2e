// Child processes of tests: starting one with its output where the test wants it, reaping it
// within a bound, and LineChild, a program whose standard output is read line by line and whose
// standard error is scanned for the "ready" line the test tools print once they serve. The test
// thread that owns a LineChild calls it; its destructor kills (SIGKILL) and reaps a child that is
// still running, so no test leaves a process behind.
//
//   quorvas_test::LineChild peer(BinDir() / "quorvas-ipc", {"serve", name});
//   ASSERT_TRUE(peer.WaitReady());
//   auto line = peer.ReadLine();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvas_test {

// Starts `program` with `args` and this process's environment, `extra_env` entries ("NAME=value")
// replacing variables of the same name; stdout, stderr and stdin are `out_fd`, `err_fd` and
// `in_fd` when >= 0 (inherited otherwise). The child's pid, or -1 when it could not be started.
pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args, int out_fd, int err_fd,
                 const std::vector<std::string>& extra_env = {}, int in_fd = -1);

// Reaps `pid`: its exit code (128 + signal when killed, -1 when it cannot be waited for), or
// nothing when it has not ended within `timeout`.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout);
// The same; a child still running after `timeout` is then killed (SIGKILL) and reaped, and nothing
// is returned.
std::optional<int> WaitChildOrKill(pid_t pid, std::chrono::milliseconds timeout);

// One test of this very program run in a child process of its own (a "...Child" test, which the
// suite leaves out), with `extra_env` entries as SpawnChild takes them.
struct OwnTestRun {
  std::optional<int> code;  // nothing when it had not ended within 60 s (it was killed)
  std::string output;       // its standard output and error
};
OwnTestRun RunOwnTest(const std::string& test, const std::vector<std::string>& extra_env);

class LineChild {
 public:
  LineChild(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env = {});
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for "ready" on stderr; false when the child ends or `timeout` passes first.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next stdout line, or nothing after `timeout` or at its end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Everything stdout still gives until the child closes it (lines joined by line feeds), read
  // for at most `timeout`.
  std::string ReadRest(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Signal(int sig);
  // The exit code (128 + signal when killed; -1 when it never started), or nothing when the
  // child has not ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool Running();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  std::optional<int> status_;
};

}  // namespace quorvas_test
