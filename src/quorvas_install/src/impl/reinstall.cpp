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
#include "platform/root.h"
#include "platform/text.h"
#include "tool/oem.h"
#include "tool/shell_integration.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kRestoreTries = 10;
constexpr int kRestoreIntervalMs = 1000;
constexpr uint64_t kAiAssistantQueryTimeoutMs = 2000;

// Copies `from` over `to`. The copy goes to a temporary file beside the target first and is then
// renamed over it, so a program that has the old library mapped keeps an intact file.
bool CopyReplacing(const std::wstring& from, const std::wstring& to) {
  const fs::path source = platform::HostPath(from);
  const fs::path target = platform::HostPath(to);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return false;
  fs::path temporary = target;
  temporary += fmt::format(".{}.tmp", ::getpid());
  fs::remove(temporary, ec);
  if (!fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(temporary, ec);
    return false;
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  return true;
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
  const std::wstring backup = GetStoreUiBackupPath();
  const std::wstring library = GetStoreUiDllPath();
  return RetryWithInterval([&] { return CopyReplacing(backup, library); }, kRestoreTries, kRestoreIntervalMs);
}

bool SwitchToNormalMode(const std::wstring& version, const NormalModeOptions& options, InstallImpl& engine) {
  if (!RestoreStoreUiDll()) return false;
  shortcut::CreateStoreLinks({.desktop = options.desktop_link, .start_menu = options.start_menu_link});
  ApkAssociation::Register();
  RegisterContextMenus();
  if (!engine.WriteUninstallEntry(version)) {
    // The restored library ends reduced mode: it goes again, so that the next run switches (and
    // writes the entry) again. The backup stays.
    std::error_code ec;
    fs::remove(platform::HostPath(GetStoreUiDllPath()), ec);
    return false;
  }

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
