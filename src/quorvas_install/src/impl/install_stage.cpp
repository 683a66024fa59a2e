// The install stage of a run: the product registry values written before and after the
// components, the 7-Zip library written out of the program's resources, and for each component
// the check of its archive against the component list (archive_check.h), its extraction,
// integrity check and the run of its own "Setup.exe", with a stop obeyed before the extraction
// and before the setup. A component's folder is written and its setup run only under the
// component's setup lock ("<folder>.setup-lock", inherited by the setup), so a setup of an
// earlier run that outlived its run is waited for first.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/probe/product_registry.h"
#include "common/report/reporter.h"
#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/string_util.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "impl/archive_check.h"
#include "impl/install_impl.h"
#include "impl/setup_output.h"
#include "platform/archive/archive.h"
#include "platform/base/clock.h"
#include "platform/base/fd_io.h"
#include "platform/process/process.h"
#include "platform/desktop/resources.h"
#include "platform/files/root.h"
#include "platform/files/run_folder.h"
#include "platform/files/safe_path.h"
#include "platform/files/special_folders.h"
#include "platform/files/sync_point.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"
#include "report/report_events.h"
#include "tool/shell_integration.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kInstallStage = 3;
// How long a run waits for the setup of an earlier run that still runs from a component's
// folder, and how often it looks at a stop meanwhile.
constexpr std::chrono::steady_clock::duration kEarlierSetupWait = std::chrono::minutes(10);
constexpr std::chrono::milliseconds kSetupLockSlice{500};

// What follows the last "\" or "/".
std::wstring BaseName(const std::wstring& path) {
  const size_t pos = path.find_last_of(L"\\/");
  return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

void SetFailure(int32_t exit_code) { GlobalConfig::Instance().exit_code = exit_code; }

std::wstring ComponentArchive(const GlobalConfig& config, const data::Component& component) {
  return platform::JoinWinPath(config.download_dir, platform::FromUtf8(component.name) + L".7z");
}

void RemoveAll(const std::wstring& path) {
  std::error_code ec;
  const fs::path host = platform::HostPath(path);
  if (fs::exists(fs::symlink_status(host, ec))) fs::remove_all(host, ec);  // errors ignored
}

// Why the setup of `folder` may not be started, "" when it may: the folder it runs from and the
// "Setup.exe" there must be writable by the installing user alone (or root), and every folder
// above them by no other user (a sticky one aside), none of them a link, so that nobody else can
// put a program of their own at its name before it starts. A missing setup is left to the start,
// which names it as such.
std::string SetupPlaceProblem(const std::wstring& folder) {
  const fs::path host = platform::HostPath(folder);
  platform::SafeDirOptions dir_options;
  dir_options.owner_only = true;
  const platform::SafePlace dir = platform::OpenSafeDir(host, dir_options);
  if (!dir.ok()) return dir.error == ENOENT ? "" : dir.cause;
  platform::SafeFileOptions file_options;
  file_options.access = O_RDONLY;
  file_options.owner_only = true;
  const platform::SafePlace file = platform::OpenSafeFileAt(dir.fd.get(), "Setup.exe", host, file_options);
  return file.ok() || file.error == ENOENT ? "" : file.cause;
}

void ReportEvent(const std::string& name) {
  report::Params params;
  report::FillCommonParams(params);
  quorvas_report::Reporter::Instance().Report(name, params);
}

}  // namespace

bool InstallImpl::SetPreRegistry() {
  GlobalConfig& config = GlobalConfig::Instance();
  const std::wstring product_key = MultiInst::GetRegKey(ComponentType::Data);
  // The product's done mark goes first: until this install writes it again, last, whatever it
  // leaves behind counts as unfinished and the next run installs again. The first failed write
  // ends the sequence.
  const bool forgotten = MultiInst::ForgetMainVersion();
  if (!forgotten) QLOG("the product's recorded version cannot be removed");
  const bool ok =
      forgotten &&
      win_util::RegWriteString(HKEY_LOCAL_MACHINE, product_key, L"InstallPath", config.install_dir) &&
      win_util::RegWriteString(HKEY_LOCAL_MACHINE, product_key, L"QuorvasData", config.data_dir) &&
      win_util::RegWriteQword(HKEY_CURRENT_USER, MultiInst::GetRegKey(ComponentType::Application),
                              L"BrandCode", 0);
  if (!ok) {
    SetFailure(kExitRegistryFailed);
    return false;
  }
  return true;
}

bool InstallImpl::ReleaseUnzipTool() {
  // The library goes into this run's own folder below the temporary "install-resources" (made
  // here, checked as the user's by the safe walk), so no other run removes or replaces it while
  // this one loads it, and no link another user placed is followed.
  GlobalConfig& config = GlobalConfig::Instance();
  auto fail = [&config](const std::string& shown, uint32_t code, const std::string& cause) {
    QLOG("ReleaseRC false, file path: {}, native code: {}{}", shown, code, cause.empty() ? "" : ", " + cause);
    config.exit_code = kExitWriteUnzipToolFailed;
    config.detail_code_0 = static_cast<int32_t>(code);
    config.error_message = shown;
    return false;
  };
  const std::wstring resources = MultiInst::FindTempDir(2);
  fs::path own;
  std::string cause;
  if (!platform::OwnRunFolder(platform::HostPath(resources), &own, &cause)) {
    return fail(platform::ToUtf8(resources), platform::kErrorAccessDenied, cause);
  }
  unzip_tool_path_ = platform::JoinWinPath(platform::WinPath(own), L"7za.dll");
  const std::string shown = platform::ToUtf8(unzip_tool_path_);
  uint32_t code = 0;
  const auto bytes = platform::FindResource(platform::SelfModule(), platform::kResourceUnzipLibrary, L"CUSTOM", &code);
  if (!bytes) return fail(shown, code, "");
  platform::SafeDirOptions dir_options;
  const platform::SafePlace dir = platform::OpenSafeDir(own, dir_options);
  if (!dir.ok()) return fail(shown, platform::kErrorAccessDenied, dir.cause);
  // A library written by an earlier call of this run is replaced whole.
  if (::unlinkat(dir.fd.get(), "7za.dll", 0) != 0 && errno != ENOENT) {
    return fail(shown, platform::Win32FromErrno(errno), "");
  }
  platform::SafeFileOptions file_options;
  file_options.access = O_WRONLY;
  file_options.create = true;
  file_options.mode = 0700;
  const platform::SafePlace file = platform::OpenSafeFileAt(dir.fd.get(), "7za.dll", own, file_options);
  if (!file.ok()) return fail(shown, platform::Win32FromErrno(file.error), file.cause);
  if (!file.created) return fail(shown, platform::kErrorFileExists, "made by someone else meanwhile");
  const platform::IoResult written = platform::WriteAll(file.fd.get(), bytes->data(), bytes->size());
  if (written.bytes != bytes->size()) {
    return fail(shown, written.error != 0 ? platform::Win32FromErrno(written.error) : platform::kErrorWriteFault, "");
  }
  return WaitForFileLanded({unzip_tool_path_});
}

bool InstallImpl::InstallComps() {
  GlobalConfig& config = GlobalConfig::Instance();
  for (size_t index = 0; index < components_.size(); ++index) {
    const data::Component& component = components_[index];
    config.current_component = component.name;
    // Names become file and folder names; one that is not a single plain element is an invalid
    // component list, whatever its source.
    if (!data::IsSafeComponentName(component.name)) {
      QLOG("invalid component name: {}", component.name);
      SetFailure(kExitInvalidComponentList);
      return false;
    }
    if (StoppedBefore("extraction", component)) return false;
    component_start_ns_ = SteadyNowNs();
    report::ReportInstallerStage(kInstallStage, true, component.type, 0);
    const std::wstring folder = platform::JoinWinPath(platform::JoinWinPath(config.data_dir, L"Component"),
                                         platform::FromUtf8(component.name));
    NotifyInstalling(index, component.type);
    QLOG("start install {}", component.name);
    if (!WaitForEarlierSetup(component, folder)) return false;

    if (!UnzipComponent(component, folder)) {
      if (component.type == 2) report::ReportEngineInstallFailed("extract error");
      return false;
    }
    QLOG("extract file success");
    if (!CheckIntegrity(component, folder)) {
      if (component.type == 2) report::ReportEngineInstallFailed("check integrity error");
      return false;
    }
    if (StoppedBefore("setup", component)) return false;
    if (!ExecuteSetup(folder)) {
      if (component.type == 2) report::ReportEngineInstallFailed("execute setup error");
      return false;
    }
    QLOG("execute setup success");
    if (component.type == 2) ReportEvent("engine_installed");
    const int64_t elapsed_ms = (SteadyNowNs() - component_start_ns_) / 1000000;
    report::ReportInstallerStage(kInstallStage, false, component.type, static_cast<int32_t>(elapsed_ms));
    if (config.install_ui == 1) {
      std::error_code ec;
      fs::remove(platform::HostPath(ComponentArchive(config, component)), ec);  // failure ignored
    }
    QLOG("install success {}", component.name);
  }
  config.current_component.clear();
  return true;
}

bool InstallImpl::StoppedBefore(const char* step, const data::Component& component) {
  if (ControlWord() != 2) return false;
  QLOG("install stopped before the {} of {}", step, component.name);
  SetFailure(kExitCancelled);
  return true;
}

void InstallImpl::KeepCheckedArchive(const data::Component& component, platform::archive::ArchiveFile file) {
  CheckedArchive& kept = checked_archives_[component.name];
  kept.md5 = component.md5;
  kept.size = component.size;
  kept.file = std::move(file);
}

bool InstallImpl::TakeCheckedArchive(const data::Component& component, platform::archive::ArchiveFile& file) {
  const auto it = checked_archives_.find(component.name);
  if (it == checked_archives_.end()) return false;
  const bool same = archive_check::SameMd5(it->second.md5, component.md5) && it->second.size == component.size &&
                    it->second.file.is_open();
  if (same) file = std::move(it->second.file);
  checked_archives_.erase(it);
  return same;
}

bool InstallImpl::UnzipComponent(const data::Component& component, const std::wstring& folder) {
  GlobalConfig& config = GlobalConfig::Instance();
  const std::wstring archive_path = ComponentArchive(config, component);
  // The archive is opened once: its check and every attempt read this one file. One the download
  // step of this run checked is taken as it is (its bytes were hashed once, when it landed).
  platform::archive::ArchiveFile archive;
  if (!TakeCheckedArchive(component, archive)) {
    const platform::SafePlace dir = archive_check::OpenDownloadFolder(config.download_dir, false);
    if (!dir.ok()) {
      const bool missing = dir.error == ENOENT;
      config.exit_code = kExitExtractFailed;
      config.detail_code_0 = static_cast<int32_t>(missing ? platform::kErrorPathNotFound : platform::kErrorAccessDenied);
      QLOG("extract file fail, error code: {}, error message: the download folder cannot be used: {}",
           config.detail_code_0, dir.cause);
      return false;
    }
    const archive_check::Verdict verdict = archive_check::OpenAndCheckAt(
        dir.fd.get(), archive_check::ArchiveName(component), platform::HostPath(config.download_dir), component, archive);
    if (verdict.missing != 0) {
      config.exit_code = kExitExtractFailed;
      config.detail_code_0 = static_cast<int32_t>(verdict.missing);
      QLOG("extract file fail, error code: {}, error message: {}", verdict.missing, verdict.cause);
      return false;
    }
    if (!verdict.matches) {
      RejectArchive(component, archive_path, verdict);
      return false;
    }
  }
  // A failure that repeats (a full disk fails every attempt alike) is written once and counted;
  // an attempt that succeeds leaves the run as it was before the first one.
  const int32_t exit_code_before = config.exit_code;
  const int32_t detail_before = config.detail_code_0;
  RepeatedLog failed_attempts;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // A failed attempt may have met bytes that are not the ones checked: the file is checked
      // again before it is read again.
      const archive_check::Verdict again = archive_check::Check(archive, component);
      if (!again.matches) {
        failed_attempts.Flush();
        RejectArchive(component, archive_path, again);
        return false;
      }
    }
    BeforeExtractionAttempt(attempt);
    RemoveAll(folder);
    platform::archive::Result result = platform::archive::LoadLibraryFile(unzip_tool_path_);
    if (result) result = platform::archive::ExtractArchive(archive, folder);
    if (result) {
      config.exit_code = exit_code_before;
      config.detail_code_0 = detail_before;
      return true;
    }
    config.exit_code = kExitExtractFailed;
    config.detail_code_0 = static_cast<int32_t>(result.code);
    failed_attempts.Log("extract file fail, error code: {}, error message: {}", result.code, result.message);
  }
  return false;
}

void InstallImpl::RejectArchive(const data::Component& component, const std::wstring& archive_path,
                                const archive_check::Verdict& verdict) {
  GlobalConfig& config = GlobalConfig::Instance();
  const std::string path = platform::ToUtf8(archive_path);
  QLOG("compare md5 fail, local md5 {}, expect md5 {}", verdict.local_md5, component.md5);
  QLOG("the archive {} does not match the component list: {}; it is removed, not extracted", path, verdict.cause);
  std::string why;
  if (!archive_check::Remove(archive_path, &why)) QLOG("the archive {} cannot be removed: {}", path, why);
  config.exit_code = kExitMd5Mismatch;
  std::error_code ec;
  config.detail_code_0 = fs::exists(fs::symlink_status(platform::HostPath(archive_path), ec)) ? 1 : 0;
  config.error_message = component.url;
  config.error_message_1 = verdict.local_md5;
}

bool InstallImpl::CheckIntegrity(const data::Component& component, const std::wstring& folder) {
  if (component.type != static_cast<int32_t>(ComponentType::Application)) return true;
  return WaitForFileLanded({platform::JoinWinPath(folder, L"QuorvasLauncher.exe"), platform::JoinWinPath(folder, L"Uninstall.exe"),
                            platform::JoinWinPath(folder, L"resources\\icon\\apk.ico")});
}

bool InstallImpl::ExecuteSetup(const std::wstring& folder) {
  GlobalConfig& config = GlobalConfig::Instance();
  const std::wstring program = platform::JoinWinPath(folder, L"Setup.exe");
  std::map<std::string, std::string> options = {
      {"install", "1"},
      {"no-create-desktop-link", "1"},
      {"no-create-start-menu-link", "1"},
  };
  if (config.install_config.auto_start_market.value_or(1) == 0) options["no-create-service"] = "";
  platform::StartOptions start;
  start.program = program;
  start.arguments = platform::SplitArguments(util::BuildCommandLine(options));
  // The setup holds the component's setup lock as long as it runs, also past this run's end.
  start.inherit_fd = setup_lock_ ? setup_lock_->fd() : -1;
  // Its output goes to a file of the run's own, never to the installer's stdout and stderr.
  const SetupOutput output(platform::HostPath(unzip_tool_path_).parent_path(), platform::HostPath(folder), start);
  if (!output.cause().empty()) QLOG("the setup's output is discarded: {}", output.cause());
  uint32_t result = 0;
  BeforeSetupCheck(folder);
  if (const std::string unsafe = SetupPlaceProblem(folder); !unsafe.empty()) {
    QLOG("the setup is not started: {} (it must be writable by the installing user alone)", unsafe);
    result = platform::kErrorAccessDenied;
  } else if (std::unique_ptr<platform::Process> setup = platform::Process::Start(start, &result)) {
    if (setup_lock_) {
      if (const int error = setup_lock_->SetHolder(setup->id(), platform::LockHolder::kProgram); error != 0) {
        QLOG("setup lock: the setup's pid cannot be written: {}", std::generic_category().message(error));
      }
    }
    setup->Wait(platform::kInfinite);
    result = setup->ExitCode();
  }
  // The setup has ended: its lock file goes while the lock is still held.
  if (setup_lock_) {
    if (const int error = setup_lock_->Remove(); error != 0) {
      QLOG("setup lock: its file cannot be removed: {}", std::generic_category().message(error));
    }
  }
  setup_lock_.reset();
  if (result != 0) {
    config.exit_code = kExitSetupFailed;
    config.detail_code_0 = static_cast<int32_t>(result);
    QLOG("execute setup fail, code: {}", result);
    const std::string said = output.LastLine();
    if (!said.empty()) QLOG("the setup's last output line: {}", said);
    config.exit_detail = fmt::format("{} ended with code {}{}{}", platform::ToUtf8(program), result,
                                     said.empty() ? "" : ": ", said);
    return false;
  }
  return true;
}

bool InstallImpl::WaitForEarlierSetup(const data::Component& component, const std::wstring& folder) {
  setup_lock_.reset();
  const std::string shown = platform::ToUtf8(folder);
  const fs::path host = platform::HostPath(folder);
  const std::string lock_name = host.filename().string() + ".setup-lock";
  const std::string lock_shown = shown + ".setup-lock";
  std::string cause;
  std::string replaced;
  std::unique_ptr<platform::InheritedLock> lock =
      platform::InheritedLock::Open(host.parent_path(), lock_name, &cause, &replaced);
  if (!replaced.empty()) QLOG("setup lock {} was not ours ({}): made anew", lock_shown, replaced);
  if (!lock) {
    // A lock that cannot be made is no lock: the folder below it is not used either.
    QLOG("setup lock {} cannot be opened: {}", lock_shown, cause);
    GlobalConfig& config = GlobalConfig::Instance();
    config.exit_code = kExitExtractFailed;
    config.error_message = cause;
    return false;
  }
  if (!lock->Take(std::chrono::milliseconds(0))) {
    if (const int error = errno; error != ETIMEDOUT) {
      QLOG("setup lock {} cannot be taken: {}", lock_shown, std::generic_category().message(error));
      GlobalConfig& config = GlobalConfig::Instance();
      config.exit_code = kExitExtractFailed;
      config.error_message = lock_shown;
      return false;
    }
    const platform::LockHolderInfo holder = lock->Holder();
    std::string who;
    switch (holder.kind) {
      case platform::LockHolder::kProgram:
        who = fmt::format("a setup of an earlier run (pid {})", holder.pid);
        break;
      case platform::LockHolder::kTaker:
        who = fmt::format("another installer (pid {})", holder.pid);
        break;
      case platform::LockHolder::kNone:
        who = "another installer (its pid not yet written)";
        break;
    }
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kEarlierSetupWait).count();
    QLOG("{} still runs from {}, waiting at most {} s for its end", who, shown, limit);
    const auto deadline = platform::SteadyNow() + kEarlierSetupWait;
    for (;;) {
      if (StoppedBefore("extraction", component)) return false;
      if (lock->Take(kSetupLockSlice)) break;
      if (const int error = errno; error != ETIMEDOUT) {
        QLOG("setup lock {} cannot be taken: {}", lock_shown, std::generic_category().message(error));
        GlobalConfig& config = GlobalConfig::Instance();
        config.exit_code = kExitExtractFailed;
        config.error_message = lock_shown;
        return false;
      }
      if (platform::SteadyNow() >= deadline) {
        QLOG("{} still runs from {} after {} s", who, shown, limit);
        GlobalConfig& config = GlobalConfig::Instance();
        config.exit_code = kExitEarlierSetupRunning;
        config.error_message = who + " " + shown;
        return false;
      }
    }
    QLOG("{} has ended, the install goes on", who);
  }
  // Ours until a setup starts: who waits meanwhile names this installer, not a pid left earlier.
  if (const int error = lock->SetHolder(platform::CurrentProcessId(), platform::LockHolder::kTaker); error != 0) {
    QLOG("setup lock: this installer's pid cannot be written: {}", std::generic_category().message(error));
  }
  setup_lock_ = std::move(lock);
  return true;
}

bool InstallImpl::WaitForFileLanded(const std::vector<std::wstring>& files) {
  auto first_missing = [&files]() -> const std::wstring* {
    for (const std::wstring& file : files) {
      if (!util::FileExists(file)) return &file;
    }
    return nullptr;
  };
  for (int pass = 0; pass < 5; ++pass) {
    const auto checked = platform::SteadyNow();
    if (!first_missing()) return true;
    const auto remaining = checked + std::chrono::seconds(1) - platform::SteadyNow();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    if (ms > 0) platform::SleepMs(static_cast<uint64_t>(ms));
  }
  const std::wstring* missing = first_missing();
  if (!missing) return true;
  GlobalConfig& config = GlobalConfig::Instance();
  config.exit_code = kExitFileMissing;
  config.error_message = platform::ToUtf8(BaseName(*missing));
  QLOG("file not found, {}", platform::ToUtf8(*missing));
  return false;
}

bool InstallImpl::SetPostRegistry() {
  GlobalConfig& config = GlobalConfig::Instance();
  const int32_t client_type = config.install_config.client_type.value_or(-1);
  bool ok = true;
  if (client_type == -1) {
    bool has_box = false;
    bool has_image = false;
    for (const data::Component& component : components_) {
      has_box = has_box || component.type == static_cast<int32_t>(ComponentType::QuorvasBox);
      has_image = has_image || component.type == static_cast<int32_t>(ComponentType::Image);
    }
    ok = MultiInst::SetClientType(has_box && has_image ? 0 : 1);
  } else if (MultiInst::GetClientType() == -1) {
    ok = MultiInst::SetClientType(client_type);
  }
  if (!ok) return RecordFailed("ClientType");

  const std::string experiment_id = config.GetGuardedString();
  if (!MultiInst::SetExperimentId(experiment_id)) return RecordFailed("ExperimentId");
  return true;
}

bool InstallImpl::RecordFailed(const char* record) {
  QLOG("the record {} cannot be written; the next run writes it again", record);
  SetFailure(kExitRegistryFailed);
  return false;
}

bool InstallImpl::WriteUninstallEntryForVersion() {
  const GlobalConfig& config = GlobalConfig::Instance();
  return WriteUninstallEntry(platform::FromUtf8(config.install_config.quorvas_main_version.value_or(std::string())));
}

bool InstallImpl::WriteUninstallEntry(const std::wstring& version) {
  const std::wstring app_dir = MultiInst::GetComponentDir(ComponentType::Application);
  const std::wstring uninstaller = platform::JoinWinPath(app_dir, L"Uninstall.exe");
  const std::wstring command = fmt::format(L"{} --{}={}", util::QuoteProgramPath(uninstaller), L"oem-uninstall", 0);
  if (!::WriteUninstallEntry(L"Quorvas", command, uninstaller, L"vu栈果仓", version, L"vaza(vo)duru")) {
    return RecordFailed("uninstall entry");
  }
  if (!util::RegisterUrlProtocol(L"Quorvas", L"Quorvas class", platform::JoinWinPath(app_dir, L"QuorvasLauncher.exe"))) {
    return RecordFailed("URL scheme");
  }
  return true;
}

bool InstallImpl::SetAutoStartSwitch() {
  const GlobalConfig& config = GlobalConfig::Instance();
  const int32_t flag = config.install_config.auto_start_market.value_or(1) != 0 ? 1 : 0;
  if (!win_util::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetStoreSettingsKey(), L"QuorvasAutoStartSwitch",
                               static_cast<uint64_t>(flag)) ||
      !SetAppStoreAutoStartSwitch(flag)) {
    return RecordFailed("auto-start switch");
  }
  return true;
}

bool InstallImpl::SyncPoint(const std::vector<std::wstring>& folders) {
  std::vector<fs::path> places = {platform::Root(), platform::Root() / "registry"};
  for (const std::wstring& path : folders) {
    if (!path.empty()) places.push_back(platform::HostPath(path));
  }
  const auto started = platform::SteadyNow();
  const platform::SyncOutcome synced = platform::SyncFileSystemsOf(places);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::SteadyNow() - started).count();
  if (synced.error != 0) {
    QLOG("sync point: the file system of {} cannot be synced: {}", synced.failed,
         std::generic_category().message(synced.error));
    SetFailure(kExitRegistryFailed);
    return false;
  }
  QLOG("sync point: the install's files and records are on disk ({} file systems, {} ms)", synced.file_systems, ms);
  return true;
}

bool InstallImpl::RecordInstalled() {
  GlobalConfig& config = GlobalConfig::Instance();
  const std::wstring version =
      platform::FromUtf8(config.install_config.quorvas_main_version.value_or(std::string()));
  // The user's Version is one of the records the mark stands for.
  if (!MultiInst::SetUserVersion(version)) return RecordFailed("Version (user)");
  // Everything the mark stands for goes on disk first: the components' files and folders, the
  // links, the hives' commits (one sync of each file system that holds them).
  if (!SyncPoint({config.install_dir, config.data_dir, config.download_dir,
                  platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory, false),
                  platform::SpecialFolderPath(platform::Csidl::kCommonPrograms, false)})) {
    return false;
  }
  if (!RetryWithInterval([&version] { return MultiInst::SetMainVersion(version); }, 3, 500)) {
    return RecordFailed("Version");
  }
  QLOG("the product's version {} is recorded: the install is whole", platform::ToUtf8(version));
  return true;
}
