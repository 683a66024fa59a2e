// Helpers of the engine-base tests: the installer log (started once per test program in a root of
// its own), the report events of the current root, a fixture with a fresh machine and a known
// configuration, a scriptable fake engine, a recording front end, a quorvas-ipc peer process and a
// scenario run in a fresh copy of this test program (the IPC layer starts once per process).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/line_child.h"
#include "support/process_log.h"
#include "impl/install_impl.h"
#include "support/test_root.h"
#include "support/wait_for.h"
#include "wrapper/install_silent.h"

namespace engine_test {

// What the installer logged while a capture lives.
using LogCapture = quorvas_test::LogWatch;

// The report events written to the root's report log, in order.
std::vector<nlohmann::json> Reports();
std::vector<nlohmann::json> ReportsNamed(const std::string& name);

// The product environment, the report log of the current root, and the configuration fields these
// tests use set to known values; the once-only guards reset.
void PrepareMachine();

// A fresh machine, the product environment, and the configuration fields these tests use set to
// known values; the once-only guards reset.
class EngineTest : public quorvas_test::RootTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  LogCapture log_;
};

// What a fake engine saw; shared with the test so it outlives the engine.
struct EngineRecord {
  std::atomic<int> pause_calls{0};
  std::atomic<int> resume_calls{0};
  std::atomic<int> stop_calls{0};
  std::atomic<bool> run_returned{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyed_after_run{false};
  // For kIgnoreStop: Run ends only once released.
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  void Release();
};

class FakeEngine : public InstallImpl {
 public:
  enum class Script {
    kComplete,       // start, install stage with two components, complete
    kFail,           // start, then BadExit with the given exit code
    kWaitForStop,    // start, wait until stopped (honouring pause), then BadExit with 102
    kIgnoreStop,     // start, wait until the test releases it, then complete
  };
  FakeEngine(std::weak_ptr<IInstallNotify> notify, Script script, std::shared_ptr<EngineRecord> record,
             int32_t exit_code = 0);
  ~FakeEngine() override;

  int Run() override;
  void Stop() override;
  void Pause() override;
  void Resume() override;

  // Test access to the base.
  using InstallImpl::components_;
  using InstallImpl::state_;

 private:
  Script script_;
  std::shared_ptr<EngineRecord> record_;
  int32_t exit_code_;
};

// A silent front end that also records every InstallStatus and the user control requests.
class RecordingSilent : public InstallSilent {
 public:
  void NotifyInstallStatus(const InstallStatus& status) override;
  void NotifyAppStatus(const AppStatus& status) override;
  void NotifyInstallerParamsChange(const InstallerParamsChange& params) override;
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

  std::vector<InstallStatus> statuses();
  std::vector<AppStatus> app_statuses();
  std::vector<InstallerParamsChange> params_changes();
  std::vector<InstallCtrl> ctrls();
  // Whether OnUserInstallCtrl hands the request on to the base (default true).
  std::atomic<bool> forward_ctrl{true};

 private:
  std::mutex mutex_;
  std::vector<InstallStatus> statuses_;
  std::vector<AppStatus> app_statuses_;
  std::vector<InstallerParamsChange> params_changes_;
  std::vector<InstallCtrl> ctrls_;
};

using quorvas_test::WaitFor;  // the waits of the engine tests

// A quorvas-ipc process with its stdout read line by line.
class Peer : public quorvas_test::LineChild {
 public:
  explicit Peer(const std::vector<std::string>& args);
};

// Runs quorvas-ipc to its end: exit code and stdout.
struct ToolResult {
  int code = -1;
  std::string out;
};
ToolResult RunIpcTool(const std::vector<std::string>& args);

// Child scenarios: TEST(EngineChild, Name) bodies start with ENGINE_CHILD_SCENARIO(), which skips
// them unless this program was started for that scenario, and end with ChildScenarioPassed().
// RunChildScenario("Name") starts this program for it (same root) and answers whether the child
// passed.
bool IsChildScenario(const std::string& name);
void ChildScenarioPassed(const std::string& name);
bool RunChildScenario(const std::string& name);

}  // namespace engine_test

#define ENGINE_CHILD_SCENARIO(name)                                        \
  do {                                                                     \
    if (!::engine_test::IsChildScenario(name)) GTEST_SKIP() << "child only"; \
  } while (0)
