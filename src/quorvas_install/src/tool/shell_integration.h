// Ties the product into the shell: the URL scheme under HKEY_CLASSES_ROOT, the firewall allow
// rule of one program, the ".apk" file association, the shell links (desktop and all-users start
// menu) and the registration of the product's context menus.
//
//   util::RegisterUrlProtocol(L"Quorvas", L"Quorvas class", launcher_path);
//   FirewallRule::Add(L"Quorvas Installer", installer_path);
//   util::ShortcutInfo info{target, L"Name.lnk", args, L"", L""};
//   util::CreateDesktopShortcut(info, false);   // info.link_path becomes the full path
#pragma once

#include <cstdint>
#include <string>

#include "platform/stores/registry.h"

namespace util {

// One shell link: target path, link path (the caller gives the file name ending in ".lnk"; the
// link writers replace it with the full path in their folder), arguments, description, icon
// location.
struct ShortcutInfo {
  std::wstring target_path;
  std::wstring link_path;
  std::wstring arguments;
  std::wstring description;
  std::wstring icon_location;
};

// Writes the six values of the URL scheme `scheme` (description, "URL Protocol", DefaultIcon,
// shell, shell\open, shell\open\command) under HKEY_CLASSES_ROOT. Every write is attempted; true
// when all six succeeded.
bool RegisterUrlProtocol(const std::wstring& scheme, const std::wstring& description,
                         const std::wstring& program_path);

// Link writers: the current user's desktop (the folder is created when missing) and the
// all-users start-menu programs folder (not created). True when the link was written, or when
// `refresh_only` is set and there was no link to replace. A link already there is replaced only
// by a whole new one: when the write fails, the old link stays.
bool CreateDesktopShortcut(ShortcutInfo& info, bool refresh_only);
bool CreateStartMenuShortcut(ShortcutInfo& info, bool refresh_only);
// Saves the link at info.link_path (a full path); true when saved.
bool CreateShortcut(const ShortcutInfo& info);

// The writers' common type, so a caller can take either one.
using ShortcutWriter = bool (*)(ShortcutInfo& info, bool refresh_only);

}  // namespace util

// The firewall allow rule of one program (all profiles, enabled). Failures end nothing: each one
// (a read of the rule, a change the store did not take) is logged with its cause.
class FirewallRule {
 public:
  // Adds the rule `name` for `program_path`, or repairs an existing rule of that name (program,
  // enabled); a rule that cannot be repaired is removed and created anew. True when this call
  // added the rule (false when one was in place, or on a failure).
  static bool Add(const std::wstring& name, const std::wstring& program_path);
  // Removes the rule `name` when it exists.
  static void Remove(const std::wstring& name);
};

// The ".apk" association with the ProgID "Quorvas.apk" in HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE: icon and two open verbs that hand the file to the store through the
// launcher. Only for client types 0 and 2.
class ApkAssociation {
 public:
  // Whether the association is the product's for this client type (0 and 2).
  static bool AppliesTo(int32_t client_type);
  // True when every step succeeded; false at once (nothing written) for another client type.
  static bool Register();
  // Puts `prog_id` as the default value of "Software\Classes\.apk" under `root` unless it is
  // already there (then `changed` stays untouched). True when the ProgID is in place.
  static bool SetProgId(HKEY root, const std::wstring& prog_id, bool& changed);
  // The launcher path in double quotes, a blank, then the arguments from 13 / QuorvasStore.exe /
  // %1.
  static std::wstring BuildOpenCommand();
  // The application component's folder joined with "apk.ico".
  static std::wstring GetIconPath();
};

// Registers the product's context menus: the Windows 11 context-menu app ("/i", up to 15 s) on
// Windows 11, the shell extension through regsvr32 (up to 15 s) on Windows 8.1 and later, and
// the AI assistant's extension when it is there. Results are ignored; always true.
bool RegisterContextMenus();
