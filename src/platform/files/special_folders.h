// Special folders of the emulated machine. They sit where Windows puts them on C: unless
// platform.json maps them ("/special_folders/<name>": a Windows path text or a host path). The
// user's profile C:\Users\<user> (and all under it: AppData, where the analytics store lives,
// Desktop) is that user's alone: made 0700, and made so again when an older run left it open.
// Any thread.
#pragma once

#include <string>

namespace platform {

// The CSIDL numbers the installer uses.
enum class Csidl : int {
  kDesktopDirectory = 0x0010,   // C:\Users\<user>\Desktop
  kPrograms = 0x0002,           // C:\Users\<user>\AppData\Roaming\Microsoft\Windows\Start Menu\Programs
  kStartMenu = 0x000B,          // ...\Start Menu
  kAppData = 0x001A,            // C:\Users\<user>\AppData\Roaming
  kLocalAppData = 0x001C,       // C:\Users\<user>\AppData\Local
  kCommonAppData = 0x0023,      // C:\ProgramData
  kProgramFiles = 0x0026,       // C:\Program Files
  kProgramFilesX86 = 0x002A,    // C:\Program Files (x86)
  kCommonPrograms = 0x0017,     // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
  kCommonDesktopDirectory = 0x0019,  // C:\Users\Public\Desktop
  kWindows = 0x0024,            // C:\Windows
  kSystem = 0x0025,             // C:\Windows\System32
  kProfile = 0x0028,            // C:\Users\<user>
};

// The user name of the emulated machine's current user (the host user's login name).
std::wstring UserName();

// The folder's Windows path text, without a trailing separator. When `create` is set the folder
// is created (with its parents). Returns an empty text for an unknown id.
std::wstring SpecialFolderPath(Csidl id, bool create = true);

// Makes the folder `path` (a Windows path text) and what is missing above it, each with its mode
// set on its descriptor whatever the process umask: below the user's profile 0700, where a folder
// of the user's own that an earlier run made under a looser umask is tightened rather than
// refused; any other folder 0755 (C:\Program Files, C:\ProgramData, C:\Users\Public are meant
// for every user). By the safe walk (platform/files/safe_path.h): false when a link, another user's
// folder or one others may write stands on the way.
bool MakeFolders(const std::wstring& path);

// The folder below the temporary folder that holds everything the program makes there.
inline constexpr char kTempProductFolder[] = "Halcyte/Quorvas";

// The user's temporary folder as GetTempPathW gives it: a Windows path text ending in "\",
// C:\Users\<user>\AppData\Local\Temp\ by default; created, private to the user (0700). A
// folder mapped by the "/special_folders/temp" setting that is a link, or that another user owns
// or may write (see platform/files/safe_path.h), is passed over for that default; so is one (a shared
// sticky folder such as /tmp) whose kTempProductFolder is not the user's own (another user's, a
// link): that folder is made (0700) and checked on every call, so whatever the program makes
// below it is out of other users' reach. `passed_over` (when given) is set to why a mapped folder
// was passed over ("<path>: owned by uid 65534", ...), "" when none was.
std::wstring GetTempPathW(std::string* passed_over = nullptr);

}  // namespace platform
