// Helpers of the reduced-mode switch, self-update and store-launch tests: the installer log
// (started once per program in a root of its own), the report events of the current root, the
// fake product program's run records, quorvas-ipc peers and long-running fake processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process_log.h"
#include "support/files.h"
#include "support/test_root.h"
#include "support/wait_for.h"

namespace engine2_test {

namespace fs = std::filesystem;

// What the installer logged while a capture lives.
using LogCapture = quorvas_test::LogWatch;

// Routes the report events of the current root to a file; Reports reads them back.
void RouteReports();
std::vector<nlohmann::json> ReportsNamed(const std::string& name);

using quorvas_test::ReadFile;
void WriteFile(const fs::path& path, const std::string& data);
const std::string& FakeProgramBytes();
// Copies quorvas-fake to `path` (parents made), executable.
void InstallFake(const fs::path& path, const nlohmann::json& script = nullptr);

// The records of the fake program's runs in `record_file`.
std::vector<nlohmann::json> FakeRuns(const fs::path& record_file);

using quorvas_test::WaitFor;

// A child process with its stdout read line by line and its stderr scanned for "ready".
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& extra_env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // The exit code once the child ended within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  std::optional<int> exit_code_;
};

// quorvas-ipc with `args`.
std::unique_ptr<Child> IpcPeer(const std::vector<std::string>& args);

}  // namespace engine2_test
