// A test server started as a child process: the program writes the port it listens on to a file
// once it is ready. Used by the fixtures of the backend tool and the analytics collector.
//
//   ServerChild child = StartServerChild(args, "/dev/null", dir / "port", std::chrono::seconds(10));
//   ... child.port ...
//   StopServerChild(&child);   // killed and reaped
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvas_test {

struct ServerChild {
  pid_t pid = -1;  // -1 when it could not be started or has ended before it was ready
  int port = 0;    // 0 until the child wrote its port
};

// Starts args[0] with `args` (standard output to `stdout_path`) and waits up to `timeout` for a
// positive number in `port_file`.
ServerChild StartServerChild(std::vector<std::string> args, const std::filesystem::path& stdout_path,
                             const std::filesystem::path& port_file,
                             std::chrono::milliseconds timeout);
// Kills (SIGKILL) and reaps the child; nothing when it is not running.
void StopServerChild(ServerChild* child);

}  // namespace quorvas_test
