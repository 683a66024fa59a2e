/*
 * Checks whether an app id may become part of a path, with no other work and no state of its own.
 */
#include "tool/shell_integration.h"

#include <cstdio>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/product_env.h"
#include "common/util/string_util.h"
#include "common/util/win_util.h"
#include "platform/stores/firewall.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/desktop/shell_link.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"

namespace {

// The link file name of `info` placed into `folder`, then the common steps of both writers.
bool WriteLinkInFolder(const std::wstring& folder, util::ShortcutInfo& info, bool refresh_only) {
  // link_path is replaced before the existence check, so the caller sees the full path even when a
  // refresh writes nothing; each ShortcutInfo must therefore arrive with a bare file name.
  info.link_path = platform::JoinWinPath(folder, info.link_path);
  if (refresh_only && !platform::shell::ShellLinkExists(info.link_path)) return true;
  // The new link replaces the old one only once it is written whole: a write that fails (a full
  // disk) leaves the old link in place.
  return util::CreateShortcut(info);
}

// Fields start at 0, so a version text holding only two numbers yields build 0.
struct NtVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// RtlGetNtVersionNumbers of the emulated machine ("/windows_version", "major.minor.build").
std::optional<NtVersion> ReadNtVersion() {
  NtVersion v;
  const std::string text = platform::TextSetting("/windows_version").value_or("10.0.22631");
  // Fewer than two parsed numbers gives no version. The text used when the setting is absent
  // traces to major 10, minor 0, build 22631.
  if (std::sscanf(text.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.build) < 2) return std::nullopt;
  // Only the low 16 bits of build are kept: 70000 becomes 4464, while 22631 stays as it is.
  v.build &= 0xFFFF;
  return v;
}

}  // namespace

namespace util {

bool RegisterUrlProtocol(const std::wstring& scheme, const std::wstring& description,
                         const std::wstring& program_path) {
  const std::wstring shell = scheme + L"\\shell";
  const std::wstring open = shell + L"\\open";
  bool ok = true;
  // Every write is attempted, whatever the earlier ones gave.
  ok = win_util::RegWriteString(HKEY_CLASSES_ROOT, scheme, L"", description) && ok;
  ok = win_util::RegWriteString(HKEY_CLASSES_ROOT, scheme, L"URL Protocol", program_path) && ok;
  ok = win_util::RegWriteString(HKEY_CLASSES_ROOT, scheme + L"\\DefaultIcon", L"",
                                program_path + L",1") && ok;
  ok = win_util::RegWriteString(HKEY_CLASSES_ROOT, shell, L"", L"") && ok;
  ok = win_util::RegWriteString(HKEY_CLASSES_ROOT, open, L"", L"") && ok;
  // The program path is quoted, and the shell puts the opened URL in place of "%1".
  ok = win_util::RegWriteString(HKEY_CLASSES_ROOT, open + L"\\command", L"",
                                util::QuoteProgramPath(program_path) + L" \"%1\"") && ok;
  return ok;
}

bool CreateDesktopShortcut(ShortcutInfo& info, bool refresh_only) {
  const std::wstring folder = platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory, true);
  // Returning here leaves info.link_path untouched, still the bare file name.
  if (folder.empty()) {
    QLOG("the desktop link cannot be written: the machine names no desktop folder");
    return false;
  }
  return WriteLinkInFolder(folder, info, refresh_only);
}

bool CreateStartMenuShortcut(ShortcutInfo& info, bool refresh_only) {
  const std::wstring folder = platform::SpecialFolderPath(platform::Csidl::kCommonPrograms, false);
  if (folder.empty()) {
    QLOG("the start-menu link cannot be written: the machine names no start-menu folder");
    return false;
  }
  return WriteLinkInFolder(folder, info, refresh_only);
}

bool CreateShortcut(const ShortcutInfo& info) {
  platform::shell::ShellLink link;
  link.target = info.target_path;
  link.description = info.description;
  // Empty arguments or icon leave the link's own defaults; a given icon always takes index 0.
  if (!info.arguments.empty()) link.arguments = info.arguments;
  if (!info.icon_location.empty()) {
    link.icon_location = info.icon_location;
    link.icon_index = 0;
  }
  std::string cause;
  const uint32_t result = platform::shell::SaveShellLink(info.link_path, link, &cause);
  // A nonzero result is the failure code, logged with the cause text when there is one.
  if (result != 0) {
    QLOG("the link {} cannot be written: Win32 error {} ({})", info.link_path, result,
         cause.empty() ? std::string("no cause known") : platform::LogSafeText(cause, 600));
  }
  return result == 0;
}

}  // namespace util

// ---- firewall ------------------------------------------------------------------------------

namespace {

// One line for a rule change (or a read of it) the store did not take, with its cause.
void LogDroppedRule(const char* change, const std::wstring& name, uint32_t result) {
  // The firewall layer's failure text is used when it has one; otherwise the log shows the number,
  // as in "error 5".
  std::string cause = platform::firewall::TakeFailure();
  if (cause.empty()) cause = fmt::format("error {}", result);
  QLOG("firewall rule \"{}\" not {}: {}", platform::ToUtf8(name), change, cause);
}

}  // namespace

bool FirewallRule::Add(const std::wstring& name, const std::wstring& program_path) {
  namespace fw = platform::firewall;
  fw::Rule existing;
  const uint32_t read = fw::GetRule(name, &existing);
  // A read result of 2 is taken as no rule and is not logged. Any other nonzero read is logged,
  // and both cases go on to create the rule.
  if (read != 0 && read != 2) LogDroppedRule("read", name, read);
  if (read == 0) {
    bool in_place = true;
    // A rule with no application name, or with another one, is pointed at program_path. Enabling
    // runs only if that step succeeded.
    if (!existing.application_name || *existing.application_name != program_path) {
      in_place = fw::SetApplicationName(name, program_path) == 0;
    }
    if (in_place && !existing.enabled) in_place = fw::SetEnabled(name, true) == 0;
    // A rule already in place or repaired returns false, since this call added nothing. A refused
    // repair removes the rule so that a whole new one is added.
    if (in_place) return false;
    fw::RemoveRule(name);
  }
  fw::Rule rule;
  rule.name = name;
  rule.application_name = program_path;
  rule.action = fw::kActionAllow;
  rule.profiles = fw::kProfilesAll;
  rule.enabled = true;
  // A failure leaves the firewall as it was, and says why.
  if (const uint32_t result = fw::AddRule(rule); result != 0) {
    LogDroppedRule("added", name, result);
    return false;
  }
  return true;
}

void FirewallRule::Remove(const std::wstring& name) {
  // Passing nullptr only asks whether the rule exists. A result of 2 here, as on the remove
  // itself, stays silent.
  if (const uint32_t read = platform::firewall::GetRule(name, nullptr); read != 0) {
    if (read != 2) LogDroppedRule("read", name, read);
    return;
  }
  if (const uint32_t result = platform::firewall::RemoveRule(name); result != 0 && result != 2) {
    LogDroppedRule("removed", name, result);
  }
}

// ---- ".apk" association ----------------------------------------------------------------------

namespace {
constexpr const wchar_t* kApkKey = L"Software\\Classes\\.apk";
constexpr const wchar_t* kProgId = L"Quorvas.apk";
}  // namespace

bool ApkAssociation::AppliesTo(int32_t client_type) { return client_type == 0 || client_type == 2; }

bool ApkAssociation::Register() {
  // Nothing is written for any other client type.
  if (!AppliesTo(MultiInst::GetClientType())) return false;

  bool changed = false;
  // The machine root is tried even when the user root fails. changed turns true if either root
  // needed a write.
  bool ok = SetProgId(HKEY_CURRENT_USER, kProgId, changed);
  ok = SetProgId(HKEY_LOCAL_MACHINE, kProgId, changed) && ok;

  const std::wstring prog_key = std::wstring(L"Software\\Classes\\") + kProgId;
  const std::wstring icon = GetIconPath();
  const std::wstring command = BuildOpenCommand();
  const std::wstring open_key = prog_key + L"\\shell\\open\\command";
  const std::wstring verb_key = prog_key + L"\\shell\\使用vu栈果仓打开\\command";
  // The icon, the open command and the second verb each go to both roots; every write is attempted
  // and folded into ok.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    ok = win_util::RegWriteString(root, prog_key + L"\\DefaultIcon", L"", icon) && ok;
  }
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    ok = win_util::RegWriteString(root, open_key, L"", command) && ok;
  }
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    ok = win_util::RegWriteString(root, verb_key, L"", command) && ok;
  }
  // The shell is notified only when a ProgID was written, not when only the icon or verbs were
  // rewritten.
  if (changed) platform::shell::NotifyAssociationChanged();
  return ok;
}

bool ApkAssociation::SetProgId(HKEY root, const std::wstring& prog_id, bool& changed) {
  // Only an exact match skips the write and leaves changed as the caller set it.
  if (win_util::RegReadString(root, kApkKey, L"", L"DEFAULT_VALUE") == prog_id) return true;
  const bool written = win_util::RegWriteString(root, kApkKey, L"", prog_id);
  // changed turns true even when the write failed, so Register still notifies the shell.
  changed = true;
  return written;
}

std::wstring ApkAssociation::BuildOpenCommand() {
  const std::wstring launcher =
      platform::JoinWinPath(MultiInst::GetComponentDir(ComponentType::Application), L"QuorvasLauncher.exe");
  // "%1" is left for the shell to fill with the .apk file's path; "from" carries the number 13 as
  // text.
  const std::map<std::string, std::string> args = {
      {"from", std::to_string(13)},
      {"launch-proc-name", "QuorvasStore.exe"},
      {"local-install", "%1"},
  };
  return fmt::format(L"{} {}", util::QuoteProgramPath(launcher), util::BuildCommandLine(args));
}

std::wstring ApkAssociation::GetIconPath() {
  return platform::JoinWinPath(MultiInst::GetComponentDir(ComponentType::Application), L"apk.ico");
}

// ---- context menus -----------------------------------------------------------------------------

bool RegisterContextMenus() {
  // All three files lie in the application component's version folder, the Windows 11 app inside
  // its win11_context_menu subfolder.
  const std::wstring folder = MultiInst::GetComponentVersionDir(ComponentType::Application);
  const std::wstring win11_app = platform::JoinWinPath(platform::JoinWinPath(folder, L"win11_context_menu"), L"ZIdazContextMenuApp.exe");
  const std::wstring shell_ext = platform::JoinWinPath(folder, L"context_menu_ext.dll");
  const std::wstring ai_ext = platform::JoinWinPath(folder, L"QuorvasAiAssistantContextMenu.dll");

  // Trace: 10.0.22631 runs both programs, 6.3.9600 runs neither, and text that does not parse
  // skips both.
  if (std::optional<NtVersion> v = ReadNtVersion()) {
    if (v->major == 10 && v->build > 21999) {
      util::ShellExecuteAndWait(win11_app, L"/i", true, L"", util::SW_HIDE, 15000);
    }
  }
  if (std::optional<NtVersion> v = ReadNtVersion()) {
    // Major 10 and above, or exactly 6.4, get the shell extension; 6.3 does not.
    if (v->major > 9 || (v->major == 6 && v->minor == 4)) {
      util::ShellExecuteAndWait(L"regsvr32", L"/s \"" + shell_ext + L"\"", true, L"", util::SW_HIDE,
                                15000);
    }
  }
  // The AI extension is registered only when its file exists; neither this result nor the two
  // above changes the true returned.
  if (util::FileExists(ai_ext)) util::RegisterDll(ai_ext);
  return true;
}
