#include "wrapper/install_wrapper.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/util/logger.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "impl/install.h"
#include "platform/base/clock.h"
#include "platform/base/thread_start.h"
#include "report/report_events.h"
#include "tool/launch_market.h"
#include "tool/oem.h"

namespace {

constexpr auto kStopWait = std::chrono::seconds(3);

// The once-per-process guard of Stop. Held while the steps run, so a concurrent second caller
// returns only after the engine thread has been released.
struct StopGuard {
  std::mutex mutex;
  bool done = false;
  std::atomic<bool> given_up{false};
};

StopGuard& Guard() {
  static StopGuard* guard = new StopGuard();  // never destroyed: IPC threads may call late
  return *guard;
}

}  // namespace

InstallWrapper::InstallWrapper() = default;

InstallWrapper::~InstallWrapper() = default;

void InstallWrapper::NotifyInstallerParamsChange(const InstallerParamsChange&) {}

void InstallWrapper::OnInstallerParamsChange(const InstallerParamsChange&) {}

void InstallWrapper::SetEngine(std::unique_ptr<InstallImpl> engine) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  engine_ = std::move(engine);
}

std::shared_ptr<InstallImpl> InstallWrapper::engine() const {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return engine_;
}

bool InstallWrapper::EngineGivenUp() { return Guard().given_up.load(); }

void InstallWrapper::ResetStopGuardForTesting() {
  StopGuard& guard = Guard();
  std::lock_guard<std::mutex> lock(guard.mutex);
  guard.done = false;
  guard.given_up = false;
}

InstallWrapper::StartResult InstallWrapper::StartEngineThread() {
  StopGuard& guard = Guard();
  std::lock_guard<std::mutex> lock(guard.mutex);
  if (guard.done) return StartResult::kAlreadyStopped;
  std::shared_ptr<InstallImpl> run_engine = engine();
  if (!run_engine) return StartResult::kNoEngine;
  if (platform::ThreadStart started = platform::StartThread("install engine", engine_thread_, [run_engine] { run_engine->Run(); });
      !started) {
    engine_start_cause_ = started.cause;
    return StartResult::kNoThread;
  }
  engine_started_.store(true);
  return StartResult::kStarted;
}

bool InstallWrapper::RunHasEnded() const {
  if (!engine_started_.load()) return true;
  const std::shared_ptr<InstallImpl> run_engine = engine();
  return !run_engine || run_engine->IsRunEnded();
}

InstallWrapper::StartResult InstallWrapper::StartRunOrSetExitCode() {
  const StartResult result = StartEngineThread();
  GlobalConfig& config = GlobalConfig::Instance();
  switch (result) {
    case StartResult::kStarted:
      (void)NoteNoStage();
      break;
    case StartResult::kAlreadyStopped:
      // A stop came before the run could start: the run counts as cancelled.
      if (config.exit_code == kExitSuccess) config.exit_code = kExitCancelled;
      break;
    case StartResult::kNoEngine:
    case StartResult::kNoThread:
      // No run is possible; the process still ends with a failure code of its own.
      QLOG("install_task start fail{}{}", engine_start_cause_.empty() ? "" : ": ", engine_start_cause_);
      if (config.exit_code == kExitSuccess) {
        config.exit_code = kExitEngineStartFailed;
        config.exit_detail = engine_start_cause_;
      }
      break;
  }
  return result;
}

bool InstallWrapper::NoteNoStage() {
  GlobalConfig& config = GlobalConfig::Instance();
  if (!InstallActionNamesNoStage(config)) return false;
  // Such a run completes at once with 0; say so, so that it is not taken for an install.
  QLOG("install-action {} names no stage: nothing is downloaded or installed", config.install_action);
  config.run_note = "the install action names no stage";
  WriteStderrLine(fmt::format(
      "QuorvasInstaller: --install-action={} names no stage (0 download and install, 1 download only, 2 "
      "install only); nothing is downloaded or installed",
      static_cast<int>(config.install_action)));
  return true;
}

bool InstallWrapper::InstallActionNamesNoStage(const GlobalConfig& config) const {
  if (!dynamic_cast<const Install*>(engine().get())) return false;  // other engines do not read it
  return config.install_action < 0 || config.install_action > 2;
}

void InstallWrapper::Stop() { StopEngineOnce(); }

void InstallWrapper::StopEngineOnce() {
  StopGuard& guard = Guard();
  std::lock_guard<std::mutex> lock(guard.mutex);
  if (guard.done) return;
  guard.done = true;
  [this] {
    finished_.exchange(true);
    std::shared_ptr<InstallImpl> run_engine = engine();
    if (run_engine) run_engine->Stop();
    if (!engine_thread_.joinable()) return;
    bool ended = false;
    if (run_engine) {
      std::unique_lock<std::mutex> run_end(run_engine->run_end_mutex());
      ended = run_engine->WaitRunEndUntil(run_end, platform::SteadyNow() + kStopWait);
    }
    // The engine thread itself never waits for its own end.
    const bool on_engine_thread = engine_thread_.get_id() == std::this_thread::get_id();
    if (ended) {
      // A run that came to its own end keeps its result, whatever stop was asked for meanwhile.
      const int32_t final_state = run_engine->state();
      if (final_state == 8 || final_state == 100) GlobalConfig::Instance().run_ended_by_itself = true;
      // A run that ended with a failure code is not called a success.
      const int32_t exit_code = GlobalConfig::Instance().exit_code;
      if (exit_code == kExitSuccess) {
        QLOG("install_task exit, success");
      } else {
        QLOG("install_task exit, error_code: {}", exit_code);
      }
      if (on_engine_thread) {
        engine_thread_.detach();
      } else {
        engine_thread_.join();
      }
      return;
    }
    // The run is given up: its outcome is decided here, once. The detached engine goes on to its
    // next stop point, but what it still writes or tells changes nothing (RunExitCode, Tell).
    int32_t code_before = 0;
    const int32_t final_code = GlobalConfig::Instance().exit_code.Decide([&code_before](int32_t code) {
      code_before = code;
      return code == kExitSuccess || code == kExitCancelled ? kExitStopTimeout : code;
    });
    QLOG("install_task exit, error_code: {}", code_before);
    if (final_code != code_before) report::ReportInstallError();
    Guard().given_up = true;
    engine_thread_.detach();
  }();
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  GlobalConfig& config = GlobalConfig::Instance();
  // The SDK window may replace the app id on its own thread (an InstallerParamsChange).
  const std::string app_id = config.AppId();
  std::shared_ptr<InstallImpl> run_engine = engine();
  if (!run_engine) return;
  if (ctrl.app_id.value_or("") != app_id || ctrl.source.value_or("") != config.sdk_product) return;
  switch (ctrl.code) {
    case 0:
      run_engine->Resume();
      QLOG("[user-ctrl] resume");
      break;
    case 1:
      run_engine->Pause();
      QLOG("[user-ctrl] pause");
      break;
    case 2:
      Stop();
      QLOG("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

void InstallWrapper::WriteDesktopLinkMark() {
  // A completed install made its links before its done mark.
  if (std::shared_ptr<InstallImpl> run_engine = engine(); run_engine && run_engine->links_made()) return;
  shortcut::CreateRunStoreLinks();
}

void InstallWrapper::LaunchStoreAfterInstall() {
  GlobalConfig& config = GlobalConfig::Instance();
  std::string protocol = config.install_config.client_pseudo_protocol.value_or("");
  bool launched = false;
  if (!protocol.empty()) {
    launched = LaunchMarketEx(protocol);
  } else if (IsAppPullupInstall(config)) {
    launched = LaunchMarket::AutoAdaptiveEnv(protocol);
  } else {
    launched = LaunchMarket::WindowActive(protocol);
  }
  report::ReportLaunchStore(launched, protocol);
}
