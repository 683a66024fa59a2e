#include "impl/reinstall.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_send.h"
#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "global_config.h"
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

// The copy of `from` beside `to`, under a name of this process, that StoreUiLibrary::Commit renames
// over `to`: a program that has the old library mapped keeps an intact file, and the library
// appears whole, at once, only when the switch commits it.
std::filesystem::path StagedName(const fs::path& target) {
  fs::path temporary = target;
  temporary += fmt::format(".{}.tmp", ::getpid());
  return temporary;
}

bool Stage(const std::wstring& from, const std::wstring& to) {
  const fs::path source = platform::HostPath(from);
  const fs::path temporary = StagedName(platform::HostPath(to));
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return false;
  fs::remove(temporary, ec);
  if (!fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

bool Commit(const std::wstring& to) {
  const fs::path target = platform::HostPath(to);
  const fs::path temporary = StagedName(target);
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  return true;
}

void Unstage(const std::wstring& to) {
  std::error_code ec;
  fs::remove(StagedName(platform::HostPath(to)), ec);
}

bool StageStoreUiDll() {
  const std::wstring backup = store_ui::support::GetStoreUiBackupPath();
  const std::wstring library = GetStoreUiDllPath();
  return RetryWithInterval([&] { return Stage(backup, library); }, kRestoreTries, kRestoreIntervalMs);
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

bool RestoreStoreUiDll() { return StageStoreUiDll() && Commit(GetStoreUiDllPath()); }

bool SwitchToNormalMode(const std::wstring& version, const NormalModeOptions& options, InstallImpl& engine) {
  // The library's presence is what makes every later run count the product as installed
  // normally: it is copied first (so a backup that cannot be read ends the switch before it
  // writes anything), and put in its place last, after the records and one sync point. A switch
  // that ends anywhere before leaves the product in reduced mode, and the next run switches again.
  if (!StageStoreUiDll()) return false;
  const std::wstring library = GetStoreUiDllPath();
  auto record_failed = [&engine, &library](const char* record) {
    Unstage(library);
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
    Unstage(library);
    return false;
  }
  const std::wstring app_dir = MultiInst::GetComponentDir(ComponentType::Application);
  if (!engine.SyncPoint({app_dir, MultiInst::GetComponentVersionDir(ComponentType::Application),
                         platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory, false),
                         platform::SpecialFolderPath(platform::Csidl::kCommonPrograms, false)})) {
    Unstage(library);
    return false;
  }
  if (!Commit(library)) {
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
