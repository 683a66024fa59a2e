#include "impl/reinstall.h"

#include <fcntl.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_send.h"
#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "global_config.h"
#include "platform/base/fd_io.h"
#include "platform/files/part_file.h"
#include "platform/files/safe_path.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "tool/oem.h"
#include "tool/shell_integration.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kRestoreTries = 10;
constexpr int kRestoreIntervalMs = 1000;
constexpr uint64_t kAiAssistantQueryTimeoutMs = 2000;

// The copy of the backup beside the library that Commit renames over it: a program that has the
// old library mapped keeps an intact file, and the library appears whole, at once, only when the
// switch commits it. The copy is a part file ("<library>.switch.<hex>"), locked while this run
// holds it: a copy that a switch killed before its commit left behind is swept by the next one,
// and two switches at once never touch each other's.
struct StagedLibrary {
  fs::path target;
  platform::PartFile part;
};

std::string StagedPrefix(const fs::path& target) { return target.filename().string() + ".switch."; }

// Copies the plain file `source` (opened in a folder checked as safe, never through a link) into
// `fd`. False on any failure.
bool CopyInto(const fs::path& source, int fd) {
  const platform::SafePlace folder = platform::OpenSafeDir(source.parent_path());
  if (!folder.ok()) return false;
  const platform::SafePlace file = platform::OpenSafeFileAt(folder.fd.get(), source.filename().string(), source,
                                                            {.access = O_RDONLY});
  if (!file.ok()) return false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const platform::IoResult read = platform::ReadExactly(file.fd.get(), buffer.data(), buffer.size());
    if (read.error != 0) return false;
    if (read.bytes > 0 && platform::WriteAll(fd, buffer.data(), read.bytes).bytes != read.bytes) return false;
    if (read.bytes < buffer.size()) return true;  // its end
  }
}

bool Stage(const std::wstring& from, const std::wstring& to, StagedLibrary& staged) {
  const fs::path source = platform::HostPath(from);
  staged.target = platform::HostPath(to);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return false;
  const fs::path folder = staged.target.parent_path();
  platform::SweepStaleParts(folder, StagedPrefix(staged.target));
  platform::PartFile part;
  if (!platform::CreatePartFile(folder, StagedPrefix(staged.target), part)) return false;
  // The library gets the backup's permissions, as a copy of the file would.
  const fs::perms perms = fs::status(source, ec).permissions();
  if (ec || !CopyInto(source, part.fd.get()) || (fs::permissions(part.path, perms, ec), ec)) {
    std::error_code ignored;
    fs::remove(part.path, ignored);
    return false;
  }
  staged.part = std::move(part);
  return true;
}

bool Commit(StagedLibrary& staged) { return platform::LandPartFile(staged.part, staged.target) == 0; }

void Unstage(StagedLibrary& staged) {
  std::error_code ec;
  fs::remove(staged.part.path, ec);
}

bool StageStoreUiDll(StagedLibrary& staged) {
  const std::wstring backup = store_ui::support::GetStoreUiBackupPath();
  const std::wstring library = GetStoreUiDllPath();
  return RetryWithInterval([&] { return Stage(backup, library, staged); }, kRestoreTries, kRestoreIntervalMs);
}

}  // namespace

void to_json(json& j, const ShowStoreFlags& flags) {
  if (!flags.show_tray && !flags.show_main_window) {
    j = nullptr;
    return;
  }
  j = json::object();
  if (flags.show_tray) j["show_tray"] = *flags.show_tray;
  if (flags.show_main_window) j["show_main_window"] = *flags.show_main_window;
}

NormalModeOptions MakeNormalModeOptions() {
  const InstallConfig& c = GlobalConfig::Instance().install_config;
  NormalModeOptions options;
  options.desktop_link = c.create_desktop_link.value_or(0) == 1;
  options.start_menu_link = c.create_start_menu_link.value_or(0) == 1;
  const int32_t pullup_type = c.pullup_type.value_or(0);
  options.show_main_window = pullup_type == 1;
  options.show_tray = pullup_type != 3;
  return options;
}

namespace store_ui::support {

std::wstring GetStoreUiBackupPath() { return MultiInst::GetAppDataSubDir(1) + L"\\quorvas.bak"; }

bool RestoreStoreUiDll() {
  StagedLibrary staged;
  return StageStoreUiDll(staged) && Commit(staged);
}

bool SwitchToNormalMode(const std::wstring& version, const NormalModeOptions& options, InstallImpl& engine) {
  // The library's presence is what makes every later run count the product as installed
  // normally: it is copied first (so a backup that cannot be read ends the switch before it
  // writes anything), and put in its place last, after the records and one sync point. A switch
  // that ends anywhere before leaves the product in reduced mode, and the next run switches again.
  StagedLibrary staged;
  if (!StageStoreUiDll(staged)) return false;
  const std::wstring library = GetStoreUiDllPath();
  auto record_failed = [&engine, &staged](const char* record) {
    Unstage(staged);
    return engine.RecordFailed(record);
  };
  std::string failed_record;
  if (!shortcut::CreateStoreLinks({.desktop = options.desktop_link, .start_menu = options.start_menu_link},
                                  &failed_record)) {
    return record_failed(failed_record.c_str());
  }
  if (ApkAssociation::AppliesTo(MultiInst::GetClientType()) && !ApkAssociation::Register()) {
    return record_failed(".apk association");
  }
  RegisterContextMenus();
  if (!engine.WriteUninstallEntry(version)) {
    Unstage(staged);
    return false;
  }
  // The product's stored state says "Installed" before the library, the switch's done mark, is
  // in its place: a switch ended between the two leaves the product in reduced mode, which the
  // next run switches again, never a switched product whose state still says "paused".
  InstallImpl::SendStateWord("Installed");
  const std::wstring app_dir = MultiInst::GetComponentDir(ComponentType::Application);
  if (!engine.SyncPoint({app_dir, MultiInst::GetComponentVersionDir(ComponentType::Application),
                         platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory, false),
                         platform::SpecialFolderPath(platform::Csidl::kCommonPrograms, false)})) {
    Unstage(staged);
    return false;
  }
  if (!Commit(staged)) {
    QLOG("the store UI library {} cannot be put in its place", library);
    return false;
  }
  QLOG("the store UI library is restored: the product runs in normal mode");

  const ShowStoreFlags flags{options.show_tray, options.show_main_window};
  ipc::IpcPacketPtr packet = ipc::MakePacket(ipc::ClientType::AppStore, kMsgShowStore, json(flags), true);
  ipc::Send(packet, true);

  // The answer is not used; the switch only waits for the query to end.
  ipc::IpcQuerier::Query(ipc::ClientType::AiAssistant, ipc::QueryId::AiAssistantQuery, json(nullptr),
                         kAiAssistantQueryTimeoutMs)
      .wait();
  return true;
}

}  // namespace store_ui::support

Reinstall::Reinstall(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {}

Reinstall::~Reinstall() = default;

int Reinstall::Run() {
  NotifyStart();
  NotifyInstallStart();
  const NormalModeOptions options = MakeNormalModeOptions();
  GlobalConfig& config = GlobalConfig::Instance();
  // No list is fetched on this road: the entry keeps the version the product recorded.
  const std::wstring version = MultiInst::GetInstalledVersion();
  if (store_ui::support::SwitchToNormalMode(version, options, *this)) {
    NotifyInstallEnd();
    NotifyComplete();
    return 0;
  }
  // A failed switch must never end the process with 0; a record that failed keeps its own code.
  if (config.exit_code == kExitSuccess) config.exit_code = kExitModeSwitchFailed;
  return BadExit("switch to normal mode fail");
}

void Reinstall::Stop() {}

void Reinstall::Pause() {}

void Reinstall::Resume() {}
