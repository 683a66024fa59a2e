/*
 * Starts the quorvas-ipc binary from the test bin directory as a line-read child process and runs
 * test bodies in a forked child under a time limit.
 */
#include "ipc/peer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "support/test_root.h"

namespace ipc_test {

Peer::Peer(const std::vector<std::string>& args)
    : LineChild((quorvas_test::BinDir() / "quorvas-ipc").string(), args) {}

RunResult RunTool(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  Peer peer(args);
  RunResult r;
  // One deadline covers reading and waiting. Each read gets the remaining time, and the wait adds
  // 100 ms so that an exit at the deadline is still collected.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = peer.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()))) {
    r.out += *line + "\n";
  }
  auto code = peer.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()) +
                        std::chrono::milliseconds(100));
  r.code = code.value_or(-1);
  return r;
}

int RunInChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
  // Flushing before fork keeps buffered output from being written by both parent and child.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child exception: %s\n", e.what());
    }
    // _exit skips stdio flushing, hence the explicit flush; an exception leaves the exit code at
    // 1.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(rc);
  }
  if (pid < 0) return -1;
  return quorvas_test::WaitChildOrKill(pid, timeout).value_or(-1);
}

}  // namespace ipc_test
