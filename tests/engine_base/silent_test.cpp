// The silent driver and the wrapper's stop, user control and link steps.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "engine_base/engine_test_util.h"
#include "global_config.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"

namespace {

using engine_test::EngineRecord;
using engine_test::EngineTest;
using engine_test::FakeEngine;
using engine_test::RecordingSilent;
using Script = FakeEngine::Script;

// Fixture for the silent front end; every test builds a RecordingSilent driven by a scripted
// FakeEngine and reads the results back through record_, the reports and the log.
class SilentTest : public EngineTest {
 protected:
  // A new EngineRecord is made on each call, so record_ always belongs to the latest engine; the
  // engine gets the front end as its notify target, the script to follow and the exit code it
  // returns (0 unless given).
  std::shared_ptr<RecordingSilent> MakeFront(Script script, int32_t exit_code = 0) {
    record_ = std::make_shared<EngineRecord>();
    auto front = InstallWrapper::Create<RecordingSilent>();
    front->SetEngine(std::make_unique<FakeEngine>(front, script, record_, exit_code));
    return front;
  }
  // Gathers the "state" parameter of every "common_action" report in order, so a completed run
  // reads {"start", "complete"} and a failed one only {"start"}.
  std::vector<std::string> CommonActionStates() {
    std::vector<std::string> states;
    for (auto& r : engine_test::ReportsNamed("common_action")) states.push_back(r["params"]["state"]);
    return states;
  }
  // Shared by the test and the FakeEngine, so it stays readable after the front end or the engine
  // is gone, as the stop-timeout test needs.
  std::shared_ptr<EngineRecord> record_;
};

TEST_F(SilentTest, ARunThatCompletesEndsWithExitCode0) {
  auto front = MakeFront(Script::kComplete);
  front->Exec();
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 0);
  EXPECT_TRUE(front->finished());
  EXPECT_TRUE(record_->run_returned);
  EXPECT_EQ(record_->stop_calls, 1);  // Stop asks even a finished engine
  EXPECT_EQ(CommonActionStates(), (std::vector<std::string>{"start", "complete"}));
  EXPECT_TRUE(engine_test::ReportsNamed("qx_error").empty());
  bool found = false;
  // The "[operator ()]:" prefix is part of the matched text, so only the success line carrying
  // that tag counts.
  for (const auto& line : log_.Lines()) {
    found |= line.find("[operator ()]: install_task exit, success") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST_F(SilentTest, AFailedRunKeepsItsExitCode) {
  // The engine's own exit code 7 passes through unchanged: it becomes the global exit code and
  // appears as the string "7" in the single qx_error report.
  auto front = MakeFront(Script::kFail, 7);
  front->Exec();
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 7);
  auto errors = engine_test::ReportsNamed("qx_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["params"]["error_code"], "7");
  EXPECT_EQ(CommonActionStates(), (std::vector<std::string>{"start"}));
  // A failed run ends on status state 100, while a stopped run ends on 101.
  EXPECT_EQ(front->statuses().back().state, 100);
  // A run that ended with a failure is not logged as a success.
  EXPECT_EQ(log_.Count("install_task exit, success"), 0);
  EXPECT_EQ(log_.Count("install_task exit, error_code: 7"), 1);
}

TEST_F(SilentTest, AStopRequestCancelsTheRunWith102) {
  auto front = MakeFront(Script::kWaitForStop);
  // Exec runs on its own thread because kWaitForStop blocks until stopped; the control request is
  // sent only after the engine reports state 1.
  std::thread exec([&] { front->Exec(); });
  ASSERT_TRUE(engine_test::WaitFor([&] { return front->engine()->state() == 1; }));
  // Code 2 asks for a stop, and the app id and source are the ones the fixture's configuration
  // matches, so the request is obeyed.
  InstallCtrl ctrl{2, std::string("com.example.app"), std::string("AppKeep")};
  front->OnUserInstallCtrl(ctrl);
  exec.join();
  // A user stop turns the run into exit code 102 with one qx_error report, and the engine is asked
  // to stop exactly once.
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 102);
  EXPECT_EQ(front->statuses().back().state, 101);
  EXPECT_EQ(engine_test::ReportsNamed("qx_error").size(), 1u);
  EXPECT_EQ(log_.Count("[user-ctrl] stop"), 1);
  EXPECT_EQ(log_.Count("install_task exit, success"), 0);
  EXPECT_EQ(log_.Count("install_task exit, error_code: 102"), 1);
  EXPECT_EQ(record_->stop_calls, 1);
}

TEST_F(SilentTest, NoEngineEndsTheRunWithCode12) {
  // No engine is set, so Exec cannot start one and ends with kExitEngineStartFailed, reported as
  // "12".
  auto front = InstallWrapper::Create<engine_test::RecordingSilent>();
  front->Exec();
  EXPECT_EQ(GlobalConfig::Instance().exit_code, kExitEngineStartFailed);
  const auto errors = engine_test::ReportsNamed("qx_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["params"]["error_code"], "12");
}

// The application component installed (its version and programs), and with `product_version`
// the product's own "Version" that an install writes last, with its records.
void WriteInstalledProduct(bool product_version) {
  // The application's version goes under HKEY_CURRENT_USER; the product's own version goes under
  // HKEY_LOCAL_MACHINE at GetRegKey(0), and without it the install counts as unfinished.
  const std::wstring app_key = MultiInst::GetRegKey(ComponentType::Application);
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, app_key, L"Version", L"5.1.0.3"));
  if (product_version) {
    ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), L"Version", L"5.1.0.3"));
  }
  const std::wstring folder = MultiInst::GetComponentVersionDir(ComponentType::Application);
  std::filesystem::create_directories(platform::HostPath(folder));  // the lookup makes no folder
  // Each program file is created holding the single byte "x" under the component's version folder.
  for (const wchar_t* name : {L"\\QuorvasStore.exe", L"\\Quorvas.exe", L"\\store_ui_dll.dll"}) {
    std::ofstream(platform::HostPath(folder + name)) << "x";
  }
  // The launcher and the uninstaller go into the component folder itself, not its version folder.
  for (const wchar_t* name : {L"\\QuorvasLauncher.exe", L"\\Uninstall.exe"}) {
    std::ofstream(platform::HostPath(MultiInst::GetComponentDir(ComponentType::Application) + name)) << "x";
  }
}

// Another installer's finished install: the records and files, without this run looking again.
void MakeInstalledBesideTheRun() { WriteInstalledProduct(true); }

// The same, as this run sees it at its start.
void MakeInstalled(bool product_version) {
  // The cached install state is cleared so IsInstalled reads the records just written, and the
  // assertion checks that it does.
  WriteInstalledProduct(product_version);
  ResetInstallStateForTesting();
  ASSERT_TRUE(IsInstalled());
}

// With the product fully installed, the engine is never run and never stopped, yet start and
// complete are still reported and the store is launched once.
TEST_F(SilentTest, AlreadyInstalledRunsNoEngine) {
  MakeInstalled(true);
  ASSERT_FALSE(IsInstallUnfinished());
  // pullup_type 1 leads to the single installer_launch_store report, and create_desktop_link 1
  // without a mark lets the link step set the mark.
  GlobalConfig::Instance().install_config.pullup_type = 1;
  GlobalConfig::Instance().install_config.create_desktop_link = 1;
  auto front = MakeFront(Script::kComplete);
  front->Exec();
  EXPECT_FALSE(record_->run_returned);
  EXPECT_EQ(record_->stop_calls, 0);
  EXPECT_EQ(CommonActionStates(), (std::vector<std::string>{"start", "complete"}));
  EXPECT_EQ(engine_test::ReportsNamed("installer_launch_store").size(), 1u);
  // The desktop link asked for and never made (no mark) is made by this run's link step.
  EXPECT_TRUE(RegistryMark(L"zidaz.sdk.desktop_link.mark").IsSet());
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 0);
  // Stop (later, at shut-down) has nothing to join.
  front->Stop();
}

// The installed test made before the run held its mutex is made again once it holds it: an
// installer that looked while another was installing finds the product installed and runs no
// engine over it.
TEST_F(SilentTest, AProductInstalledWhileTheRunWaitedForItsMutexIsLeftAlone) {
  ASSERT_FALSE(IsInstalled());  // what the run saw at its start
  MakeInstalledBesideTheRun();
  ASSERT_FALSE(IsInstalled());  // fixed for the process until looked at again
  // Re-reading the state stands for the second look the run takes once it holds its mutex.
  ReadInstallStateAgain();
  ASSERT_TRUE(IsInstalledNormally());
  auto front = MakeFront(Script::kComplete);
  front->Exec();
  EXPECT_FALSE(record_->run_returned);
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 0);
  front->Stop();
}

// Killed while a later component's setup ran, an install leaves the application installed but
// not the product's records: the next run installs again, and its outcome is the engine's.
struct UnfinishedCase {
  // The script the fake engine follows.
  Script script;
  // The engine's exit code, which is also the run's expected exit code.
  int32_t exit_code;
  // The expected sequence of common_action states.
  std::vector<std::string> states;
};
// Lets gtest name each case by its engine exit code.
void PrintTo(const UnfinishedCase& c, std::ostream* os) { *os << "engine exit " << c.exit_code; }

class UnfinishedInstallTest : public SilentTest, public ::testing::WithParamInterface<UnfinishedCase> {};

// Only the application records are written, so the install is unfinished: the engine runs again,
// and no store launch follows even when it completes.
TEST_P(UnfinishedInstallTest, RunsTheEngineAgainAndEndsWithItsOutcome) {
  const UnfinishedCase& c = GetParam();
  MakeInstalled(false);
  ASSERT_TRUE(IsInstallUnfinished());
  auto front = MakeFront(c.script, c.exit_code);
  front->Exec();
  EXPECT_TRUE(record_->run_returned);
  EXPECT_EQ(GlobalConfig::Instance().exit_code, c.exit_code);
  EXPECT_EQ(CommonActionStates(), c.states);
  EXPECT_TRUE(engine_test::ReportsNamed("installer_launch_store").empty());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UnfinishedInstallTest,
                         ::testing::Values(UnfinishedCase{Script::kComplete, 0, {"start", "complete"}},
                                           UnfinishedCase{Script::kFail, 7, {"start"}}));

// ---- Stop with an engine that ignores it ----

struct TimeoutCase {
  // The exit code in force when Stop gives up waiting.
  int32_t code_before;
  // The exit code expected after the timeout.
  int32_t code_after;
  // How many qx_error reports are expected.
  size_t errors;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << "exit " << c.code_before << " becomes " << c.code_after; }

class StopTimeoutTest : public SilentTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Worked cases: codes 0 and 102 both become 103 with one qx_error report, while code 2 stays 2
// with none.
TEST_P(StopTimeoutTest, DetachesAfterThreeSecondsAndKeepsTheEngineAlive) {
  const TimeoutCase& c = GetParam();
  auto front = MakeFront(Script::kIgnoreStop);
  std::thread exec([&] { front->Exec(); });
  ASSERT_TRUE(engine_test::WaitFor([&] { return front->engine()->state() == 1; }));
  // Set only after the engine reaches state 1, so this is the code the timed-out Stop finds; the
  // log check below expects this same number.
  GlobalConfig::Instance().exit_code = c.code_before;

  // The advancer moves the fake clock 50 ms per real millisecond or so, so the 3 s wait passes in
  // roughly 60 ms of real time; waited is read with platform::SteadyNow while this clock is in
  // scope.
  platform::ScopedFakeClock clock;
  std::atomic<bool> stopped{false};
  std::thread advancer([&] {
    while (!stopped) {
      clock->Advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = platform::SteadyNow();
  front->Stop();
  const auto waited = platform::SteadyNow() - start;
  // The advancer is stopped only after Stop has returned, so the clock keeps moving for the whole
  // wait.
  stopped = true;
  advancer.join();
  exec.join();  // Exec notices the finished flag and returns

  EXPECT_GE(waited, std::chrono::seconds(3));
  EXPECT_EQ(GlobalConfig::Instance().exit_code, c.code_after);
  EXPECT_EQ(engine_test::ReportsNamed("qx_error").size(), c.errors);
  bool found = false;
  for (const auto& line : log_.Lines()) {
    found |= line.find("[operator ()]: install_task exit, error_code: " + std::to_string(c.code_before)) !=
             std::string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(log_.Count("install_task exit, success"), 0);

  // A second Stop does nothing.
  front->Stop();
  // The second Stop did not reach the engine; the count is still 1.
  EXPECT_EQ(record_->stop_calls, 1);

  // The front end goes; the detached run keeps its engine until Run returns.
  front.reset();
  EXPECT_FALSE(record_->destroyed);
  // Release lets the engine that ignored the stop finish Run; it is then destroyed, and only after
  // Run returns.
  record_->Release();
  ASSERT_TRUE(engine_test::WaitFor([&] { return record_->destroyed.load(); }));
  EXPECT_TRUE(record_->destroyed_after_run);
}

INSTANTIATE_TEST_SUITE_P(Codes, StopTimeoutTest,
                         ::testing::Values(TimeoutCase{0, 103, 1}, TimeoutCase{102, 103, 1},
                                           TimeoutCase{2, 2, 0}));

// ---- user control ----

struct CtrlCase {
  // Shown as the test's name through PrintTo.
  const char* what;
  // The control code: 1 pauses, 0 resumes, 2 stops.
  int32_t code;
  // Compared with the configured app id; nullopt sends none.
  std::optional<std::string> app_id;
  // Compared with the configured source; nullopt sends none.
  std::optional<std::string> source;
  // The expected pause, resume and stop calls on the engine.
  int pauses, resumes, stops;
  // The expected word after "[user-ctrl] ", or nullptr when nothing may be logged.
  const char* line;
};
// Test names show the case, not its bytes.
void PrintTo(const CtrlCase& c, std::ostream* os) { *os << c.what; }

class UserCtrlTest : public SilentTest, public ::testing::WithParamInterface<CtrlCase> {};

// A request is obeyed only when both its app id and its source equal the configured values
// exactly; ids one character shorter or longer, another source, or a missing field are all ignored
// without any log line.
TEST_P(UserCtrlTest, ObeysOnlyMatchingRequests) {
  const CtrlCase& c = GetParam();
  // The engine never runs here; only its calls are counted.
  auto front = MakeFront(Script::kComplete);  // never run: only the calls are observed
  front->OnUserInstallCtrl(InstallCtrl{c.code, c.app_id, c.source});
  EXPECT_EQ(record_->pause_calls, c.pauses) << c.what;
  EXPECT_EQ(record_->resume_calls, c.resumes) << c.what;
  EXPECT_EQ(record_->stop_calls, c.stops) << c.what;
  bool logged = false;
  bool named = false;
  for (const auto& line : log_.Lines()) {
    logged |= line.find("[user-ctrl]") != std::string::npos;
    // The log must show the full "[OnUserInstallCtrl]: [user-ctrl] " prefix followed by the action
    // word.
    if (c.line) named |= line.find(std::string("[OnUserInstallCtrl]: [user-ctrl] ") + c.line) != std::string::npos;
  }
  EXPECT_EQ(named, c.line != nullptr) << c.what;
  EXPECT_EQ(logged, c.line != nullptr) << c.what;
}

// These are the values the obeyed rows of the table match.
const std::string kApp = "com.example.app";
const std::string kSrc = "AppKeep";

INSTANTIATE_TEST_SUITE_P(
    Table, UserCtrlTest,
    ::testing::Values(CtrlCase{"pause", 1, kApp, kSrc, 1, 0, 0, "pause"},
                      CtrlCase{"resume", 0, kApp, kSrc, 0, 1, 0, "resume"},
                      CtrlCase{"stop", 2, kApp, kSrc, 0, 0, 1, "stop"},
                      CtrlCase{"unknown code", 3, kApp, kSrc, 0, 0, 0, nullptr},
                      CtrlCase{"app id one shorter", 1, std::string("com.example.ap"), kSrc, 0, 0, 0, nullptr},
                      CtrlCase{"app id one longer", 1, std::string("com.example.app2"), kSrc, 0, 0, 0, nullptr},
                      CtrlCase{"other source", 1, kApp, std::string("Other"), 0, 0, 0, nullptr},
                      CtrlCase{"no source", 1, kApp, std::nullopt, 0, 0, 0, nullptr},
                      CtrlCase{"no app id", 1, std::nullopt, kSrc, 0, 0, 0, nullptr}));

// Without an engine, even a stop request leaves the front end unfinished and logs nothing.
TEST_F(SilentTest, WithoutAnEngineAControlRequestDoesNothing) {
  auto front = InstallWrapper::Create<RecordingSilent>();
  front->OnUserInstallCtrl(InstallCtrl{2, kApp, kSrc});
  EXPECT_FALSE(front->finished());
  EXPECT_EQ(log_.Count("[user-ctrl] stop"), 0);
}

// With no configured app id and an empty sdk_product, a request that carries neither field still
// matches, and the pause is obeyed once.
TEST_F(SilentTest, EmptyConfigurationMatchesAbsentFields) {
  GlobalConfig::Instance().install_config.app_id = std::nullopt;
  GlobalConfig::Instance().sdk_product.clear();
  auto front = MakeFront(Script::kComplete);
  front->OnUserInstallCtrl(InstallCtrl{1, std::nullopt, std::nullopt});
  EXPECT_EQ(record_->pause_calls, 1);
}

// ---- links ----

TEST_F(SilentTest, ARefusedDesktopLinkSetsTheMark) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.desktop_link_changed = true;
  config.install_config.create_desktop_link = 0;
  auto front = MakeFront(Script::kComplete);
  front->WriteDesktopLinkMark();
  EXPECT_TRUE(RegistryMark(L"zidaz.sdk.desktop_link.mark").IsSet());
}

// install_action 1 still ends with exit code 0 but skips the link step, so the refusal leaves no
// mark.
TEST_F(SilentTest, ADownloadOnlyRunWritesNoLinks) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_action = 1;
  config.desktop_link_changed = true;
  config.install_config.create_desktop_link = 0;  // would set the mark if the link step ran
  auto front = MakeFront(Script::kComplete);
  front->Exec();
  EXPECT_EQ(config.exit_code, 0);
  EXPECT_FALSE(RegistryMark(L"zidaz.sdk.desktop_link.mark").IsSet());
}

// Under the same refusal, a run with the default action does reach the link step and sets the
// mark.
TEST_F(SilentTest, ANormalRunWritesTheLinkStep) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.desktop_link_changed = true;
  config.install_config.create_desktop_link = 0;
  auto front = MakeFront(Script::kComplete);
  front->Exec();
  EXPECT_TRUE(RegistryMark(L"zidaz.sdk.desktop_link.mark").IsSet());
}

// A Stop made before Exec keeps the engine from running at all and still yields 102 with one
// qx_error report.
TEST_F(SilentTest, AStopBeforeTheRunStartsCancelsIt) {
  auto front = MakeFront(Script::kComplete);
  front->Stop();
  front->Exec();
  EXPECT_FALSE(record_->run_returned);
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 102);
  EXPECT_EQ(engine_test::ReportsNamed("qx_error").size(), 1u);
}

// The factory receives a weak_ptr to the notify target and returns the engine, and the built front
// end becomes the IPC target.
TEST_F(SilentTest, MakeSilentFrontEndHandsOverTheEngine) {
  record_ = std::make_shared<EngineRecord>();
  auto front = MakeSilentFrontEnd([this](std::weak_ptr<IInstallNotify> notify) {
    return std::make_unique<FakeEngine>(std::move(notify), Script::kComplete, record_);
  });
  ASSERT_TRUE(front->engine());
  EXPECT_EQ(IInstallNotify::IpcTarget().get(), front.get());
  // The run goes through the engine made by the factory, as run_returned shows.
  front->Exec();
  EXPECT_TRUE(record_->run_returned);
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 0);
}

}  // namespace
