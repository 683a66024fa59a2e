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

#include "support/line_child.h"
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
using Child = quorvas_test::LineChild;

// A test with its own platform root, prepared as the installer is for a run: elevated, report
// events routed to a file, the product's instance name set. Fixtures that add to SetUp call
// Engine2Test::SetUp() first.
class Engine2Test : public quorvas_test::RootTest {
 protected:
  void SetUp() override;
};

// quorvas-ipc with `args`.
std::unique_ptr<Child> IpcPeer(const std::vector<std::string>& args);

}  // namespace engine2_test
