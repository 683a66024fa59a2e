// Helpers for the IPC tests: a quorvas-ipc peer process with its output read line by line, and
// a scenario run in a forked child (the IPC manager starts once per process).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/line_child.h"

namespace ipc_test {

// build/bin/quorvas-ipc with `args`, its output read line by line.
class Peer : public quorvas_test::LineChild {
 public:
  explicit Peer(const std::vector<std::string>& args);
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
