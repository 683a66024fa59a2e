#include "wrapper/install_silent.h"

#include <chrono>

#include "common/report/reporter.h"
#include "common/util/logger.h"
#include "global_config.h"
#include "report/report_events.h"

namespace {

// Exec also looks at the finished flag on its own, since a stop requested over IPC sets it without
// waking the driver.
constexpr auto kFinishedPoll = std::chrono::milliseconds(100);

void ReportCommonAction(const char* state) {
  report::Params params;
  report::FillCommonParams(params);
  params["state"] = state;
  quorvas_report::Reporter::Instance().Report("common_action", params);
}

}  // namespace

InstallSilent::InstallSilent() = default;

InstallSilent::~InstallSilent() = default;

void InstallSilent::NotifyInstallStatus(const InstallStatus& status) { OnInstallStatus(status); }

void InstallSilent::NotifyAppStatus(const AppStatus& status) { OnAppStatus(status); }

void InstallSilent::OnAppStatus(const AppStatus&) {}

void InstallSilent::OnInstallStatus(const InstallStatus& status) {
  switch (status.state) {
    case 8:
      ReportCommonAction("complete");
      if (GlobalConfig::Instance().install_config.pullup_type.value_or(0) != 0) LaunchStoreAfterInstall();
      SignalFinished();
      break;
    case 100:
    case 101:
      report::ReportInstallError();
      SignalFinished();
      break;
    default:
      break;
  }
}

void InstallSilent::SignalFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_.store(true);
  cv_.notify_all();
}

void InstallSilent::Exec() {
  ReportCommonAction("start");
  // Installed in normal mode: nothing to run. A product in reduced mode reaches this driver only
  // while no window front end exists; its engine then runs the switch back to normal mode. An
  // unfinished install is installed again.
  GlobalConfig& config = GlobalConfig::Instance();
  if (IsInstalledNormally()) {
    // A run whose install action names no stage says so here too, not success, and makes nothing;
    // any other run makes a link an earlier run asked for and could not make.
    if (!NoteNoStage() && config.install_action != 1) WriteDesktopLinkMark();
    NotifyInstallStatus(InstallStatus{8, std::nullopt, std::nullopt, std::nullopt});
    return;
  }
  if (StartRunOrSetExitCode() != StartResult::kStarted) {
    report::ReportInstallError();
    SignalFinished();
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_.load()) cv_.wait_for(lock, kFinishedPoll);
  }
  Stop();
  if (config.install_action != 1) WriteDesktopLinkMark();
}

std::shared_ptr<InstallSilent> MakeSilentFrontEnd(const EngineFactory& make_engine) {
  std::shared_ptr<InstallSilent> front_end = InstallWrapper::Create<InstallSilent>();
  if (make_engine) front_end->SetEngine(make_engine(front_end));
  return front_end;
}
