/*
 * Test support for the engine tests. PrepareMachine resets the process-wide install state and
 * configuration and points reporting at a JSON-lines file under the test root, which ReportsNamed
 * then filters by name. FakeEngine replays a scripted run through the InstallImpl notices and
 * records its lifecycle in an EngineRecord it shares with the test. RecordingSilent stores every
 * notice under its mutex before passing it to InstallSilent. Child scenarios rerun this binary
 * filtered to one EngineChild test, flagged by an environment variable; a child passes only if it
 * exits with code 0 and has written its marker file.
 */
#include "support/files.h"
#include "support/process_log.h"
#include "engine_base/engine_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "global_config.h"
#include "product_records.h"
#include "platform/files/root.h"
#include "platform/base/text.h"

namespace engine_test {
namespace fs = std::filesystem;

namespace {

const fs::path& LogFile() { return quorvas_test::ProcessLogFile(); }

// This file is set as the report log in PrepareMachine.
fs::path ReportFile() { return platform::Root() / "reports.jsonl"; }

}  // namespace

// ---- log ----

// ---- reports ----

std::vector<nlohmann::json> Reports() { return quorvas_test::ReadJsonLines(ReportFile()); }

std::vector<nlohmann::json> ReportsNamed(const std::string& name) {
  std::vector<nlohmann::json> out;
  for (auto& r : Reports()) {
    // Records without a "name" field compare as an empty name.
    if (r.value("name", "") == name) out.push_back(r);
  }
  return out;
}

// ---- fixture ----

void PrepareMachine() {
  // The returned path is discarded; the call only makes sure the process log file is resolved
  // before anything else runs.
  LogFile();
  MultiInst::Init(L"Quorvas");
  ResetInstallStateForTesting();
  product_records::ResetForTesting();
  InstallWrapper::ResetStopGuardForTesting();
  InstallImpl::ResetProgressNoticeThrottleForTesting();
  platform::SetSetting("/report/log_file", ReportFile().string());
  GlobalConfig& config = GlobalConfig::Instance();
  config.exit_code.ResetForTesting();
  // The tests rely on these values: sdk_product "AppKeep", rid "rid-7" and app_id
  // "com.example.app".
  config.detail_code_0 = config.detail_code_1 = config.detail_code_2 = config.detail_code_3 = 0;
  config.error_message.clear();
  config.current_component.clear();
  config.sdk_product = "AppKeep";
  config.install_action = 0;
  config.install_ui = 0;
  config.show_install_tips = false;
  config.desktop_link_changed = false;
  config.rid = "rid-7";
  config.install_config.app_id = "com.example.app";
  config.install_config.channel_id = 2000;
  config.install_config.pullup_type = 0;
  config.install_config.create_desktop_link = 0;
  config.install_config.create_start_menu_link = 0;
  config.install_config.client_pseudo_protocol = "";
}

void EngineTest::SetUp() { PrepareMachine(); }

// The exit code is reset again after each test, so a code set by one test never reaches the next.
void EngineTest::TearDown() { GlobalConfig::Instance().exit_code.ResetForTesting(); }

// ---- fake engine ----

void EngineRecord::Release() {
  // released is set under the mutex, so a waiter on cv cannot miss it between its check and its
  // sleep.
  std::lock_guard<std::mutex> lock(mutex);
  released = true;
  cv.notify_all();
}

FakeEngine::FakeEngine(std::weak_ptr<IInstallNotify> notify, Script script, std::shared_ptr<EngineRecord> record,
                       int32_t exit_code)
    : InstallImpl(std::move(notify)), script_(script), record_(std::move(record)), exit_code_(exit_code) {}

FakeEngine::~FakeEngine() {
  // Records whether Run had already returned when the engine was destroyed.
  record_->destroyed_after_run.store(record_->run_returned.load());
  record_->destroyed.store(true);
}

// Every script begins with NotifyStart (state 1). kComplete walks two components through the
// install notices. kFail ends through BadExit with exit_code_. kWaitForStop blocks until Stop and
// then exits cancelled. kIgnoreStop ignores Stop and completes only after EngineRecord::Release.
int FakeEngine::Run() {
  GlobalConfig& config = GlobalConfig::Instance();
  NotifyStart();
  int result = 0;
  switch (script_) {
    case Script::kComplete:
      components_ = {data::Component{1, 1, "app", "", "", "1"}, data::Component{1, 2, "box", "", "", "1"}};
      NotifyInstallStart();
      NotifyInstalling(0, 1);
      NotifyInstalling(1, 2);
      NotifyInstallEnd();
      NotifyComplete();
      break;
    case Script::kFail:
      config.exit_code = exit_code_;
      result = BadExit("fake engine failed");
      break;
    case Script::kWaitForStop: {
      std::unique_lock<std::mutex> lock(pause_mutex_);
      // Pause and Resume change control_, but only Stop's value 2 ends this wait.
      pause_cv_.wait(lock, [&] { return control_ == 2; });
      // Unlocked first, so BadExit runs without pause_mutex_ held.
      lock.unlock();
      config.exit_code = kExitCancelled;
      result = BadExit("fake engine stopped");
      break;
    }
    case Script::kIgnoreStop: {
      std::unique_lock<std::mutex> lock(record_->mutex);
      record_->cv.wait(lock, [&] { return record_->released; });
      lock.unlock();
      NotifyComplete();
      break;
    }
  }
  // Set before returning, so the destructor can see that Run finished.
  record_->run_returned.store(true);
  return result;
}

void FakeEngine::Stop() {
  record_->stop_calls++;
  std::lock_guard<std::mutex> lock(pause_mutex_);
  // Pause moves control_ only from 0 to 1 and Resume only from 1 to 0, so a stop, once set, stays.
  control_ = 2;
  pause_cv_.notify_all();
}

void FakeEngine::Pause() {
  record_->pause_calls++;
  std::lock_guard<std::mutex> lock(pause_mutex_);
  // There is no notify here, because no wait wakes on value 1.
  if (control_ == 0) control_ = 1;
}

void FakeEngine::Resume() {
  record_->resume_calls++;
  std::lock_guard<std::mutex> lock(pause_mutex_);
  if (control_ == 1) control_ = 0;
  pause_cv_.notify_all();
}

// ---- recording front end ----

void RecordingSilent::NotifyInstallStatus(const InstallStatus& status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(status);
  }
  // The lock is released before forwarding, so the base handler runs without mutex_ held.
  InstallSilent::NotifyInstallStatus(status);
}

void RecordingSilent::NotifyAppStatus(const AppStatus& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_statuses_.push_back(status);
}

void RecordingSilent::NotifyInstallerParamsChange(const InstallerParamsChange& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_changes_.push_back(params);
}

void RecordingSilent::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ctrls_.push_back(ctrl);
  }
  // forward_ctrl decides whether controls also reach InstallSilent.
  if (forward_ctrl.load()) InstallSilent::OnUserInstallCtrl(ctrl);
}

std::vector<InstallStatus> RecordingSilent::statuses() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each getter returns a copy taken under the lock, so a test can read while another thread keeps
  // appending.
  return statuses_;
}
std::vector<AppStatus> RecordingSilent::app_statuses() {
  std::lock_guard<std::mutex> lock(mutex_);
  return app_statuses_;
}
std::vector<InstallerParamsChange> RecordingSilent::params_changes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_changes_;
}
std::vector<InstallCtrl> RecordingSilent::ctrls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ctrls_;
}

// ---- peer ----

Peer::Peer(const std::vector<std::string>& args)
    : LineChild((quorvas_test::BinDir() / "quorvas-ipc").string(), args) {}

// Runs quorvas-ipc to completion and captures its standard output through a close-on-exec pipe.
// The parent closes its copy of the write end so that read reports end of file once the child is
// done. A pipe or spawn failure returns the default result. If no exit code is obtained within 20
// s, the code is -1.
ToolResult RunIpcTool(const std::vector<std::string>& args) {
  ToolResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  pid_t pid = quorvas_test::SpawnChild((quorvas_test::BinDir() / "quorvas-ipc").string(), args, out[1], -1);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return result;
  }
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(out[0], chunk, sizeof(chunk))) > 0) result.out.append(chunk, static_cast<size_t>(n));
  ::close(out[0]);
  result.code = quorvas_test::WaitChild(pid, std::chrono::seconds(20)).value_or(-1);
  return result;
}

// ---- child scenarios ----

namespace {
constexpr char kChildEnv[] = "QUORVAS_ENGINE_CHILD";
fs::path ChildMarker(const std::string& name) { return platform::Root() / ("child-" + name + ".ok"); }
}  // namespace

// True only in the child process started for this scenario name.
bool IsChildScenario(const std::string& name) {
  const char* env = std::getenv(kChildEnv);
  return env && name == env;
}

void ChildScenarioPassed(const std::string& name) {
  // The marker is written only when the current test has no failure, so a failing child leaves
  // none behind.
  if (::testing::Test::HasFailure()) return;
  std::ofstream(ChildMarker(name)) << "ok\n";
}

bool RunChildScenario(const std::string& name) {
  std::error_code ec;
  // This test binary's own path, read from /proc.
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  pid_t pid = quorvas_test::SpawnChild(self, {"--gtest_filter=EngineChild." + name}, -1, -1,
                                       {fmt::format("{}={}", kChildEnv, name)});
  if (pid < 0) return false;
  const auto code = quorvas_test::WaitChildOrKill(pid, std::chrono::seconds(60));
  // Passes only if the child exited with code 0 within 60 s and wrote its marker. A child that was
  // killed or produced no code counts as failed.
  return code && *code == 0 && fs::exists(ChildMarker(name));
}

}  // namespace engine_test
