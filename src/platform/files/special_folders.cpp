#include "platform/files/special_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files/root.h"
#include "platform/files/safe_path.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"

namespace platform {

std::wstring UserName() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &result) == 0 && result && result->pw_name) {
    return FromUtf8(result->pw_name);
  }
  return L"user" + std::to_wstring(geteuid());
}

namespace {

const char* SettingName(Csidl id) {
  switch (id) {
    case Csidl::kDesktopDirectory: return "desktop";
    case Csidl::kPrograms: return "programs";
    case Csidl::kStartMenu: return "start_menu";
    case Csidl::kAppData: return "appdata";
    case Csidl::kLocalAppData: return "local_appdata";
    case Csidl::kCommonAppData: return "common_appdata";
    case Csidl::kProgramFiles: return "program_files";
    case Csidl::kProgramFilesX86: return "program_files_x86";
    case Csidl::kCommonPrograms: return "common_programs";
    case Csidl::kCommonDesktopDirectory: return "common_desktop";
    case Csidl::kWindows: return "windows";
    case Csidl::kSystem: return "system";
    case Csidl::kProfile: return "profile";
  }
  return nullptr;
}

std::wstring DefaultPath(Csidl id) {
  const std::wstring profile = L"C:\\Users\\" + UserName();
  const std::wstring start_menu = profile + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu";
  switch (id) {
    case Csidl::kDesktopDirectory: return profile + L"\\Desktop";
    case Csidl::kPrograms: return start_menu + L"\\Programs";
    case Csidl::kStartMenu: return start_menu;
    case Csidl::kAppData: return profile + L"\\AppData\\Roaming";
    case Csidl::kLocalAppData: return profile + L"\\AppData\\Local";
    case Csidl::kCommonAppData: return L"C:\\ProgramData";
    case Csidl::kProgramFiles: return L"C:\\Program Files";
    case Csidl::kProgramFilesX86: return L"C:\\Program Files (x86)";
    case Csidl::kCommonPrograms: return L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    case Csidl::kCommonDesktopDirectory: return L"C:\\Users\\Public\\Desktop";
    case Csidl::kWindows: return L"C:\\Windows";
    case Csidl::kSystem: return L"C:\\Windows\\System32";
    case Csidl::kProfile: return profile;
  }
  return L"";
}

}  // namespace

namespace {

// The user's profile folder is that user's alone, as on Windows: made private (0700) by the safe
// walk before anything is made in it; with `fix_existing` (the profile on the emulated drive), one
// of ours an older run left open to others is made private on its descriptor. Its parents
// (C:\Users) stay readable by all.
SafePlace EnsurePrivateProfile(const std::wstring& profile, bool fix_existing) {
  SafeDirOptions options;
  options.create = true;
  options.mode = 0700;
  options.parent_mode = 0755;
  SafePlace place = OpenSafeDir(HostPath(profile), options);
  if (!place.ok() || place.created || !fix_existing) return place;
  struct stat st {};
  if (::fstat(place.fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::fchmod(place.fd.get(), 0700);
  }
  return place;
}

}  // namespace

// Below the profile: walked from the private profile, so that ours there may be tightened.
bool MakeFolders(const std::wstring& path) {
  const std::wstring profile = DefaultPath(Csidl::kProfile);
  if (path.rfind(profile + L"\\", 0) == 0) {
    const SafePlace home = EnsurePrivateProfile(profile, true);
    if (!home.ok()) return false;
    SafeDirOptions below;
    below.create = true;
    below.mode = 0700;
    below.parent_mode = 0700;
    below.tighten_own = true;
    const std::filesystem::path base = HostPath(profile);
    return OpenSafeDirAt(home.fd.get(), HostPath(path).lexically_relative(base), base, below).ok();
  }
  if (path == profile) return EnsurePrivateProfile(profile, true).ok();
  SafeDirOptions machine;
  machine.create = true;
  machine.mode = 0755;
  machine.parent_mode = 0755;
  return OpenSafeDir(HostPath(path), machine).ok();
}

// A fresh Windows machine has every special folder. The emulated machine makes them the first time
// one is looked up; the Windows folder, made last, marks a machine that has them, so a folder
// removed later stays removed, as it would on Windows.
static void EnsureFreshMachineFolders() {
  std::error_code ec;
  const std::wstring marker = DefaultPath(Csidl::kWindows);
  if (std::filesystem::is_directory(HostPath(marker), ec)) return;
  for (const Csidl id : {Csidl::kProfile, Csidl::kDesktopDirectory, Csidl::kPrograms, Csidl::kStartMenu,
                         Csidl::kAppData, Csidl::kLocalAppData, Csidl::kCommonAppData,
                         Csidl::kProgramFiles, Csidl::kProgramFilesX86, Csidl::kCommonPrograms,
                         Csidl::kCommonDesktopDirectory, Csidl::kSystem}) {
    MakeFolders(DefaultPath(id));
  }
  MakeFolders(marker);
}

std::wstring SpecialFolderPath(Csidl id, bool create) {
  const char* name = SettingName(id);
  if (!name) return L"";
  std::wstring path = DefaultPath(id);
  if (const std::optional<std::string> mapped = TextSetting(std::string("/special_folders/") + name)) {
    const std::string& text = *mapped;
    path = WinPath(HostPath(text));  // its full form: ".." never leaves the drive
  }
  EnsureFreshMachineFolders();
  // The folders below the profile (AppData, Desktop) are made inside a private profile, also when
  // a machine that has its folders lost the profile since.
  const std::wstring profile = DefaultPath(Csidl::kProfile);
  if (create && id == Csidl::kProfile && path != profile) EnsurePrivateProfile(path, false);
  if (create) MakeFolders(path);
  return path;
}

namespace {

// Opens (making what is missing) a temporary folder by the safe walk: a new folder is private to
// its user; one that is a link, or that another user owns or may write, is refused. So is one
// whose product folder ("Halcyte\Quorvas", where the program makes everything it puts there)
// is not the user's: made here, private, before anything is made below it. Why it cannot be
// used, "" when it can.
std::string TempFolderProblem(const std::wstring& temp) {
  // Below the private profile, folders of ours an earlier run left looser are tightened first.
  const std::wstring profile = DefaultPath(Csidl::kProfile);
  if (temp.rfind(profile + L"\\", 0) == 0) MakeFolders(temp + L"\\" + FromUtf8(kTempProductFolder));
  SafeDirOptions options;
  options.create = true;
  options.mode = 0700;
  options.parent_mode = 0755;
  const SafePlace folder = OpenSafeDir(HostPath(temp), options);
  if (!folder.ok()) return folder.cause;
  SafeDirOptions own;
  own.create = true;
  own.mode = 0700;
  own.parent_mode = 0700;
  own.owner = [](uid_t uid) { return uid == ::geteuid(); };
  const SafePlace product = OpenSafeDirAt(folder.fd.get(), kTempProductFolder, HostPath(temp), own);
  return product.ok() ? std::string() : product.cause;
}

}  // namespace

std::wstring GetTempPathW(std::string* passed_over) {
  const std::wstring own = SpecialFolderPath(Csidl::kLocalAppData, false) + L"\\Temp";
  std::wstring temp = own;
  if (const std::optional<std::string> mapped = TextSetting("/special_folders/temp")) {
    const std::string& text = *mapped;
    temp = WinPath(HostPath(text));  // its full form: ".." never leaves the drive
  }
  // A mapped folder may lie where other users can place things (/tmp): one held by someone else
  // is passed over for the user's own folder on the emulated drive.
  if (std::string problem = TempFolderProblem(temp); !problem.empty() && temp != own) {
    if (passed_over) *passed_over = std::move(problem);
    temp = own;
    TempFolderProblem(temp);
  } else if (passed_over) {
    passed_over->clear();
  }
  return temp + L"\\";
}

}  // namespace platform
