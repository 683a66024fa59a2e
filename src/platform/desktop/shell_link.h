// Shell links of the emulated machine. A link is named by a Windows path text ending in ".lnk";
// it is kept as a freedesktop ".desktop" file of the same stem in the same folder
// ("C:\Users\u\Desktop\Store.lnk" is <root>/drives/C/Users/u/Desktop/Store.desktop), which a
// Linux desktop can start. The link's own fields are stored beside the standard keys, so a link
// reads back exactly as it was saved.
//
// Also here: the shell's change notification (SHChangeNotify), counted per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::shell {

struct ShellLink {
  std::wstring target;         // program, Windows path text
  std::wstring arguments;      // Windows command-line text
  std::wstring description;
  std::wstring icon_location;  // Windows path text; empty: the target's own icon
  int32_t icon_index = 0;
};

// The host file that holds the link `link_path` (".lnk" replaced by ".desktop"; another or no
// extension gets ".desktop" appended).
std::filesystem::path LinkFilePath(std::wstring_view link_path);
// IPersistFile::Save of a link: 0 when saved (replacing a file of that name), else a Win32 error
// (3 when the folder is missing). The link is written whole to a hidden part file beside it and
// then renamed over the old one (platform/files/part_file.h): a failed save leaves the old link as
// it was, and a part that a killed save left is removed by the next save in that folder. The folder
// is one of the user's choosing (a desktop): reached through links of root's or the user's, and
// taken when no other user can write it (a group of the user's own may: umask 002), refused
// otherwise (platform/files/part_file.h OwnFolderOptions). `cause` (when given) receives why a
// save failed, "<path>: <why>", for the log line.
uint32_t SaveShellLink(std::wstring_view link_path, const ShellLink& link, std::string* cause = nullptr);
// The link saved under `link_path`, none when there is none or it cannot be read.
std::optional<ShellLink> LoadShellLink(std::wstring_view link_path);
// Whether a link file exists under that name; and its removal (0, or a Win32 error).
bool ShellLinkExists(std::wstring_view link_path);
uint32_t DeleteShellLink(std::wstring_view link_path);

// SHChangeNotify(SHCNE_ASSOCCHANGED, ...): file associations changed.
void NotifyAssociationChanged();
// How many such notifications this process has sent.
uint64_t AssociationChangeCount();

}  // namespace platform::shell
