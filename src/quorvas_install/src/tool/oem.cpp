#include "tool/oem.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/string_util.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "platform/files/root.h"
#include "platform/base/text.h"

namespace oem {

OemChannelFlags& GetOemChannelFlags() {
  static OemChannelFlags table{{{"zvk", 1}, {"zod", 2}, {"zove", 4}, {"durireru", 8}}, false};
  return table;
}

bool UpdateOemCounter(const std::string& name) {
  OemChannelFlags& table = GetOemChannelFlags();
  if (table.updated) return true;
  table.updated = true;  // the one update of the process, whatever happens below
  const auto it = table.flags.find(name);
  if (it == table.flags.end()) return true;
  const std::wstring key = MultiInst::GetRegKey(ComponentType::Data);
  const uint64_t old_value = win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, L"OemCounter", 0);
  const uint64_t new_value = old_value | static_cast<uint64_t>(it->second);
  if (new_value == old_value) return true;
  return win_util::RegWriteQword(HKEY_LOCAL_MACHINE, key, L"OemCounter", new_value);
}

}  // namespace oem

namespace shortcut {

namespace {
constexpr const wchar_t* kDefaultLinkName = L"vu栈果仓-畅玩手机软件游戏";
constexpr const wchar_t* kDesktopLinkMark = L"zidaz.sdk.desktop_link.mark";
constexpr const wchar_t* kStartMenuLinkMark = L"zidaz.sdk.start_menu_link.mark";

const std::map<int32_t, std::wstring>& LinkNames() {
  static const std::map<int32_t, std::wstring> names = {{4, L"栈果仓：小游戏盒子"}};
  return names;
}
}  // namespace

std::wstring StoreLinkName(int32_t client_type) {
  const auto& names = LinkNames();
  const auto it = names.find(client_type);
  return it == names.end() ? std::wstring(kDefaultLinkName) : it->second;
}

std::wstring StoreLauncherPath() {
  return MultiInst::GetComponentDir(ComponentType::Application) + L"\\QuorvasLauncher.exe";
}

namespace {
// Keeps the first record of a link step that could not be written.
void NoteFailedRecord(std::string* failed_record, const char* record) {
  if (failed_record && failed_record->empty()) *failed_record = record;
}
}  // namespace

bool CreateStoreLinks(const StoreLinks& links, std::string* failed_record) {
  if (!links.desktop && !links.start_menu) return true;
  const std::wstring launcher = StoreLauncherPath();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(platform::HostPath(launcher), ec)) {
    QLOG("store links not made: the launcher {} is missing", launcher);
    return true;
  }
  bool ok = !links.desktop || CreateStoreDesktopLinkWithMark(failed_record);
  // The start-menu link's mark is set once the link is there, as the desktop link's is; a link
  // that is not made is logged with its cause and leaves its mark unset, so a later run makes it.
  if (links.start_menu) {
    if (!CreateStoreDesktopLink(util::CreateStartMenuShortcut, 4, failed_record)) {
      QLOG("the start-menu link is not made: its mark is not set");
    } else if (!RegistryMark(kStartMenuLinkMark).Set()) {
      NoteFailedRecord(failed_record, "start-menu-link mark");
      ok = false;
    }
  }
  return ok;
}

bool CreateRunStoreLinks(std::string* failed_record) {
  const GlobalConfig& config = GlobalConfig::Instance();
  const InstallConfig& install_config = config.install_config;
  RegistryMark mark(kDesktopLinkMark);
  StoreLinks links;
  bool ok = true;
  if (config.desktop_link_changed && install_config.create_desktop_link == 0) {
    // The user turned the desktop link off: remember the refusal for later runs.
    if (!mark.Set()) {
      NoteFailedRecord(failed_record, "desktop-link mark");
      ok = false;
    }
  } else {
    links.desktop = !mark.IsSet() && install_config.create_desktop_link == 1;
  }
  // A link made once is not made again: one the user removed since stays removed.
  links.start_menu = install_config.create_start_menu_link == 1 && !RegistryMark(kStartMenuLinkMark).IsSet();
  return CreateStoreLinks(links, failed_record) && ok;
}

bool CreateStoreDesktopLink(util::ShortcutWriter writer, int32_t from, std::string* failed_record) {
  const std::map<std::string, std::string> args = {
      {"launch-proc-name", "QuorvasStore.exe"},
      {"from", std::to_string(from)},
  };
  util::ShortcutInfo info;
  info.arguments = util::BuildCommandLine(args);
  info.link_path = fmt::format(L"{}{}", kDefaultLinkName, L".lnk");
  info.target_path = StoreLauncherPath();
  std::wstring name;
  if (from == 2) {
    name = StoreLinkName(MultiInst::GetClientType());
    info.link_path = name + L".lnk";
  }
  if (writer == nullptr || !writer(info, false)) return false;
  // "LastLnk" names a desktop link that is there: it is written once the link is.
  if (from == 2 && !win_util::RegWriteString(HKEY_CURRENT_USER, MultiInst::GetEnvKey() + L"\\Values", L"LastLnk", name)) {
    NoteFailedRecord(failed_record, "LastLnk");
    return false;
  }
  return true;
}

bool CreateStoreDesktopLinkWithMark(std::string* failed_record) {
  std::string failed;
  if (!CreateStoreDesktopLink(util::CreateDesktopShortcut, 2, &failed)) {
    if (failed.empty()) {
      // The link is not there (its cause is logged): no mark, so a later run makes it.
      QLOG("the desktop link is not made: its mark is not set");
      return true;
    }
    NoteFailedRecord(failed_record, failed.c_str());
    return false;
  }
  if (!RegistryMark(kDesktopLinkMark).Set()) {
    NoteFailedRecord(failed_record, "desktop-link mark");
    return false;
  }
  return true;
}

}  // namespace shortcut

util::MutexClaim CheckInstallerSingleInstance(uint64_t channel_id, int32_t install_action, bool elevated,
                                              platform::NamedMutexFailure* failure) {
  if (install_action == 1) {
    return util::ClaimGlobalMutex(fmt::format("{}-{}", "QuorvasInstaller.exe", channel_id), elevated, failure);
  }
  return util::ClaimGlobalMutex("QuorvasInstaller.exe", true, failure);
}
