#include "boot/initialize.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/ipc/ipc_manager.h"
#include "common/report/reporter.h"
#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "boot/boot_hooks.h"
#include "boot/signal_end.h"
#include "global_config.h"
#include "platform/base/clock.h"
#include "platform/base/thread_start.h"
#include "platform/process/cmdline.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/files/run_folder.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"
#include "product_records.h"
#include "tool/self_update.h"
#include "report/report_events.h"

namespace {

constexpr wchar_t kFirewallRuleName[] = L"Quorvas Installer";

int64_t g_boot_start_ns = 0;
// The run made the firewall rule (none was in place): only then does its end remove it. A rule
// another installer made stays while that installer runs.
bool g_firewall_rule_made = false;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             platform::SteadyNow().time_since_epoch())
      .count();
}

// The command line as Windows would give it to the process (quoted where needed).
std::string CommandLineText() {
  return platform::ToUtf8(platform::JoinCommandLine(cmdline::ProcessArguments()));
}

}  // namespace

void SaveDeviceId(const std::string& device_id) {
  const std::wstring value = platform::FromUtf8(device_id);
  const std::wstring key = MultiInst::GetEnvKey();
  win_util::RegWriteString(HKEY_LOCAL_MACHINE, key, L"svid", value);
  win_util::RegWriteString(HKEY_CURRENT_USER, key, L"svid", value);
}

void ReportVirtualizationEnv(const std::string& source) {
  quorvas_report::Params params;
  params["source"] = source;
  params["hyperv_state"] = boot_hooks::IsHypervisorPresent() ? "1" : "0";
  params["vt_state"] = boot_hooks::IsVirtualizationFirmwareEnabled() ? "1" : "0";
  params["vt_support"] = boot_hooks::IsHardwareVirtualizationSupported() ? "1" : "0";
  params["ept_state"] = boot_hooks::IsSecondLevelAddressTranslation() ? "1" : "0";
  params["base_board_vendor"] = boot_hooks::GetBoardManufacturer();
  quorvas_report::Reporter::Instance().Report("env_status", params);
}

void CleanInstallResources() {
  const platform::SweepResult swept = platform::SweepRunFolders(platform::HostPath(MultiInst::FindTempDir(2)));
  if (swept.live > 0) {
    QLOG("install resources: {} folder(s) of other runs still in use are kept, {} of ended runs removed",
         swept.live, swept.removed);
  }
}

std::optional<StartupFailure> CheckStartup() {
  if (std::string problem = platform::RootProblem(); !problem.empty()) {
    return StartupFailure{kExitRootUnusable, std::move(problem)};
  }
  // The settings are read and checked once, here: the whole run works on this read, so a file
  // rewritten or removed later, or a read that would fail later, never turns them into defaults.
  platform::HoldConfig();
  if (std::string problem = platform::ConfigProblem(); !problem.empty()) {
    return StartupFailure{kExitSettingsUnreadable, std::move(problem)};
  }
  // A CA file that is not there would otherwise read, after the retries, as a refused certificate.
  if (std::string problem = platform::ConfigReadProblem(); !problem.empty()) {
    return StartupFailure{kExitSettingsUnreadable, std::move(problem)};
  }
  return std::nullopt;
}

const std::vector<std::string>& UnreadSettings() {
  // Taken once, so that stderr and the log name the same keys.
  static const std::vector<std::string>* keys = new std::vector<std::string>(platform::ConfigUnknownKeys());
  return *keys;
}

bool Initialize() {
  // A file-size limit makes writes fail with EFBIG (checked and logged), never kills the process.
  platform::IgnoreFileSizeSignal();
  Logger::Instance().Init("quorvas_install", std::ios::app);
  QLOG("[cmd]: {}", CommandLineText());
  for (const std::string& line : UnreadSettings()) QLOG("settings: {}", line);
  signal_end::LogIgnored();
  MultiInst::Init(L"Quorvas");
  GlobalConfig& config = GlobalConfig::Instance();
  config.Init();

  g_firewall_rule_made = boot_hooks::AddFirewallRule(kFirewallRuleName, win_util::GetModuleFilePath());
  if (std::string cause = boot_hooks::InitReport(); !cause.empty()) {
    // No thread now (a task limit): the run ends before it starts anything else, and its end
    // takes away the firewall rule it made.
    QLOG("the run cannot start: {}", cause);
    config.exit_code = kExitEngineStartFailed;
    config.exit_detail = std::move(cause);
    return false;
  }
  g_boot_start_ns = SteadyNs();
  report::ReportInstallerStage(0, true, 0, 0);

  if (!config.disable_self_update && boot_hooks::IsNeedSelfUpdate()) {
    report::ReportInstallerUpdate(0, true);
    // A signal stops the download at once and keeps the newer installer from starting; once it
    // runs, the signal is handed to it. The stop lives as long as the process (an abandoned
    // download's thread still reports to it).
    static SelfUpdate::Stop* const stop = new SelfUpdate::Stop();
    signal_end::SetRunStopper([] { stop->Request(); });
    std::optional<uint32_t> code;
    if (boot_hooks::SelfUpdate(stop)) {
      code = boot_hooks::RunUpdatedInstaller(SelfUpdate::ForwardedArguments(cmdline::ProcessArguments()), stop);
    }
    signal_end::SetRunStopper(nullptr);
    if (code) {
      // The newer installer made the run: its exit code is this run's.
      report::ReportInstallerUpdate(1, true);
      QLOG("self update, exit...");
      config.exit_code = static_cast<int32_t>(*code & 0xFF);
      if (*code == 0) {
        config.run_note = "the newer installer (self update) ran in this run's place and ended with 0";
      } else {
        config.exit_detail = fmt::format("the newer installer (self update) ended with exit code {}", *code);
      }
      return false;
    }
    report::ReportInstallerUpdate(1, false);
    if (signal_end::Received()) return false;
  }

  boot_hooks::InstallExceptionLogger();
  boot_hooks::LoadSkin();
  if (!boot_hooks::InitializeCom()) QLOG("fatal: CoInitializeEx fail");

  ipc::IpcManager::Instance().Init(config.install_action == 1 ? 10011 : 10008);

  // Only an install run takes the single-instance mutex, also one that finishes an unfinished install.
  if (!IsInstalled() || IsInstallUnfinished()) {
    platform::NamedMutexFailure failure;
    const util::MutexClaim claim = boot_hooks::CheckInstallerSingleInstance(
        config.install_config.channel_id.value_or(2000), config.install_action, win_util::IsElevated(),
        &failure);
    // Whose locks were seen on the mutex: the other installer's pid, other users' locks that were
    // ignored or could not be attributed.
    if (claim == util::MutexClaim::kHeld) {
      QLOG("another installer is running: {}", failure.notes.empty() ? "its holder was not named" : failure.notes);
    } else if (!failure.notes.empty()) {
      QLOG("single instance check: {}", failure.notes);
    }
    if (claim == util::MutexClaim::kFailed) {
      // No answer is no permission to run, and no proof that another installer runs either.
      config.exit_code = kExitSingleInstanceFailed;
      config.exit_detail = failure.cause.empty() ? "no cause known" : failure.cause;
      QLOG("single instance check failed: {}", config.exit_detail);
      report::ReportInstallError();
      return false;
    }
    if (claim == util::MutexClaim::kHeld) {
      config.exit_code = kExitAnotherInstaller;
      if (config.install_config.install_mode.value_or(0) != 2) {
        boot_hooks::ShowAnotherInstallerBox(config.sdk_product);
      }
      report::ReportInstallError();
      return false;
    }
    // Facts read before the mutex are looked at again: another installer may have installed the
    // product meanwhile, and what this run found decides what its failure may take away.
    ReadInstallStateAgain();
    product_records::TakeStock(config.install_action != 1);
    // The product's record is written only by the run that holds the install's mutex: a
    // download-only run holds one of its own channel, beside which an install may run. A run whose
    // install action names no stage (none of 0, 1, 2) installs nothing and writes no record either.
    const bool installs = config.install_action == 0 || config.install_action == 2;
    if (installs && !config.RecordInstallSource()) {
      report::ReportInstallError();
      return false;
    }
  }
  // A run without the install's mutex (nothing to install, a reduced-mode switch) removes nothing.
  product_records::TakeStock(false);
  // A run over a recorded install installs into its recorded folders.
  product_records::UseRecordedFolders(config);

  CleanInstallResources();
  return true;
}

void Uninitialize() {
  const int64_t run_ms = (SteadyNs() - g_boot_start_ns) / 1000000;
  report::ReportInstallerStage(0, false, 0, static_cast<int32_t>(run_ms));
  static std::once_flag ipc_shutdown_once;
  std::call_once(ipc_shutdown_once, [] { ipc::IpcManager::Instance().Shutdown(); });
  boot_hooks::UninitializeCom();
  if (g_firewall_rule_made) boot_hooks::RemoveFirewallRule(kFirewallRuleName);
  quorvas_report::Reporter::Instance().StopWorker();
  boot_hooks::StopTransport();
  platform::RemoveOwnRunFolder();
  // A run that a signal ends past its bound has its log ended by the signal's watcher instead.
  if (signal_end::ClaimLogEnd()) {
    Logger::Instance().End();
    signal_end::LogEndWritten();
  }
}

int wWinMain() {
  if (!Initialize()) {
    Uninitialize();
    // Another installer of the same kind runs (recorded as 101): the run ends with 0. A newer
    // installer that ran in this run's place gives its exit code; a boot step that failed its own.
    const int32_t code = GlobalConfig::Instance().exit_code;
    return code == kExitAnotherInstaller ? 0 : code;
  }
  SaveDeviceId(boot_hooks::DeviceId());
  if (platform::ThreadStart started = platform::StartDetachedThread(
          "environment report", [] { ReportVirtualizationEnv("QuorvasInstaller.exe"); });
      !started) {
    // No thread: the environment report is skipped, the boot goes on.
    QLOG("{}", started.cause);
  }

  auto front_end = boot_hooks::MakeFrontEnd();
  if (front_end) {
    // From here a signal ends the run through the front end's stop; one that came during the boot
    // skips the run.
    signal_end::SetRunStopper(front_end.stop);
    if (!signal_end::Received()) front_end.Exec();
    signal_end::SetRunStopper(nullptr);
  }
  Uninitialize();
  const int exit_code = GlobalConfig::Instance().exit_code;
  front_end.reset();
  return exit_code;
}
