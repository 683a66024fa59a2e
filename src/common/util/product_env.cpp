/*
 * Resolves the product's registry keys and folders from one process-wide instance that Init fills
 * from the product name: the maker key, the Program Files and AppData folders, and a separate key
 * for component type 2. Until Init runs, those fields are empty and every key and path derived
 * from them is incomplete. Component types 0-6 index the folder and key tables. Install and data
 * roots come from HKLM values with fixed fallbacks, and most per-user values are read from HKCU
 * before HKLM. Lookups only compute paths; only the AppData and temp getters create folders.
 */
#include "common/util/product_env.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/util/win_util.h"
#include "platform/base/clock.h"
#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"

namespace fs = std::filesystem;

namespace {

// Maker folder and registry element placed between "SOFTWARE" or a root folder and the product
// name.
constexpr wchar_t kMaker[] = L"Halcyte";
// Default for a missing Version value. A stored value equal to it is treated as missing too.
constexpr wchar_t kDefaultVersion[] = L"1.0.0.0";
constexpr int kCsidlAppData = 26;
constexpr int kCsidlProgramFiles = 38;

// Folder names of the component types, and their registry sub key names.
constexpr const wchar_t* kComponentFolders[] = {L"Data",        L"Application", L"QuorvasBox",
                                                L"Image",       L"ZmpfRuntime", L"ZADover",
                                                L"MivoApplet"};
// Same index order as kComponentFolders; GetRegKey maps type 0 to the product key itself and type
// 2 to a separate key.
constexpr const wchar_t* kComponentKeys[] = {L"Other",       L"Quorvas", L"QuorvasBox", L"Image",
                                             L"ZmpfRuntime", L"ZaDover", L"MivoApplet"};
constexpr int32_t kComponentCount = 7;

constexpr const wchar_t* kTempKinds[] = {L"",      L"resources\\tips", L"install-resources",
                                         L"mode-maps", L"cache",      L"boot-animation",
                                         L"caton"};
constexpr int32_t kTempKindCount = 7;

// Indexed by GetAppDataSubDir. Entries 0 and 1 point at the parent and at the AppData folder
// itself.
constexpr const wchar_t* kAppDataSubDirs[] = {L"..",     L".",        L"apps",
                                              L"config", L"db",       L"offline-page",
                                              L"web-engine-cache",    L"zmpf",
                                              L"resources",           L"context_menu",
                                              L"cef"};
constexpr int32_t kAppDataSubDirCount = 11;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Lexical normalisation of the "." elements: "a\b\.\c" -> "a\b\c", "a\b\." -> "a\b\".
std::wstring RemoveDotElements(const std::wstring& path) {
  // Both separator kinds split elements, and "\" always rejoins them, so "a/./b" becomes "a\b".
  // ".." is kept, and an empty path gives an empty result.
  std::wstring result;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::wstring element = path.substr(start, end - start);
    if (element != L".") {
      result += element;
      if (end < path.size()) result += L"\\";
    }
    start = end + 1;
  }
  return result;
}

std::wstring ComponentFolder(int32_t type) {
  // An out-of-range type gives an empty folder name, so ComponentDirPath then ends in a bare "\".
  if (type < 0 || type >= kComponentCount) return L"";
  return kComponentFolders[type];
}

std::wstring ProgramFilesFolder() {
  return util::GetSpecialFolder(kCsidlProgramFiles).value_or(L"C:\\Program Files");
}

}  // namespace

namespace util {

std::optional<std::wstring> GetSpecialFolder(int csidl) {
  // An empty platform answer becomes nullopt, so callers can supply their own fallback with
  // value_or.
  std::wstring path = platform::SpecialFolderPath(static_cast<platform::Csidl>(csidl), true);
  if (path.empty()) return std::nullopt;
  return path;
}

bool FileExists(std::wstring_view path) {
  if (path.empty()) return false;
  std::error_code ec;
  // Any filesystem error reads as "does not exist", because the error_code overload of exists
  // returns false then.
  return fs::exists(platform::HostPath(path), ec);
}

bool EnsureDirectory(std::wstring_view path) {
  if (path.empty()) return false;
  const fs::path host = platform::HostPath(path);
  std::error_code ec;
  fs::file_status status = fs::status(host, ec);
  // An existing path of any kind, even a plain file, counts as success; only a missing or
  // unreadable one is created.
  if (ec || !fs::exists(status)) {
    // Each folder made gets its mode on its descriptor whatever the umask (platform/files/special_folders.h).
    return platform::MakeFolders(std::wstring(path));
  }
  return true;
}

}  // namespace util

MultiInst& MultiInst::Instance() {
  // Never destroyed: detached threads may still ask for keys while the process exits.
  static MultiInst* instance = new MultiInst();
  return *instance;
}

void MultiInst::Init(const std::wstring& name) {
  MultiInst& self = Instance();
  // Everything is written into the shared instance, so a second Init replaces all keys and folders
  // for every later caller.
  self.product_name_ = name;
  self.box_key_ = L"SOFTWARE\\QuorvasBox";
  const std::wstring maker_path = std::wstring(kMaker) + L"\\" + name;
  self.product_key_ = L"SOFTWARE\\" + maker_path;
  self.program_files_dir_ =
      util::GetSpecialFolder(kCsidlProgramFiles).value_or(L"C:\\Program Files") + L"\\" + maker_path;
  // Each special folder has its own fallback when it cannot be read, and both get the maker and
  // product name added.
  self.appdata_dir_ = util::GetSpecialFolder(kCsidlAppData).value_or(L"C:\\Program Files\\Appdata") +
                      L"\\" + maker_path;
}

std::wstring MultiInst::GetRegKey(int32_t type) {
  const MultiInst& self = Instance();
  // Types 0 and 2 return before the range check, and any other out-of-range type also gets the
  // plain product key. Type 1 gives the product key plus "\" and kComponentKeys[1].
  if (type == 0) return self.product_key_;
  if (type == 2) return self.box_key_;
  if (type < 0 || type >= kComponentCount) return self.product_key_;
  return self.product_key_ + L"\\" + kComponentKeys[type];
}

std::wstring MultiInst::GetEnvKey() { return Instance().product_key_ + L"\\Env"; }

std::wstring MultiInst::GetStoreSettingsKey() {
  return Instance().product_key_ + L"\\Settings\\QuorvasStore";
}

std::wstring MultiInst::FindInstallPath() {
  const MultiInst& self = Instance();
  // The HKLM InstallPath value wins; without one, the Program Files folder computed by Init is
  // used.
  return win_util::RegReadString(HKEY_LOCAL_MACHINE, self.product_key_, L"InstallPath", self.program_files_dir_);
}

// The install and data folders are made by what puts something into them (a component's setup,
// the download), never by a lookup: a run that fails or a probe that only looks leaves no empty
// folder behind.
std::wstring MultiInst::GetInstallPath() { return FindInstallPath(); }

std::wstring MultiInst::GetDataRoot() {
  return win_util::RegReadString(HKEY_LOCAL_MACHINE, Instance().product_key_, L"QuorvasData", L"C:\\QuorvasData");
}

std::wstring MultiInst::GetDataAppDir() { return GetDataRoot() + L"\\app"; }

std::wstring MultiInst::ComponentDirPath(int32_t type, const std::wstring& install_path) {
  // Type 2 always sits under Program Files, independent of `install_path`.
  if (type == 2) return ProgramFilesFolder() + L"\\QuorvasBox";
  return install_path + L"\\" + ComponentFolder(type);
}

std::wstring MultiInst::VersionDirPath(int32_t type, const std::wstring& component_dir) {
  // Types 1, 4 and 6 keep a folder per version, named after the registry Version of that type's
  // key. Types 2, 3 and 5 are unversioned, and any other type has no version folder.
  switch (type) {
    case 1:
    case 4:
    case 6:
      return component_dir + L"\\" + GetComponentVersion(type);
    case 2:
    case 3:
    case 5:
      return component_dir;
    default:
      return std::wstring();
  }
}

std::wstring MultiInst::GetComponentDir(int32_t type) {
  // For type 2 the registry InstallPath is not read, since ComponentDirPath ignores it there.
  return ComponentDirPath(type, type == 2 ? std::wstring() : FindInstallPath());
}

std::wstring MultiInst::GetComponentVersionDir(int32_t type) { return FindComponentVersionDir(type); }

std::wstring MultiInst::FindComponentVersionDir(int32_t type) {
  // Types outside 1-6 return empty before any registry read.
  if (type < 1 || type > 6) return std::wstring();
  return VersionDirPath(type, ComponentDirPath(type, type == 2 ? std::wstring() : FindInstallPath()));
}

std::wstring MultiInst::GetAppDataSubDir(int32_t index) {
  const std::wstring sub = (index >= 0 && index < kAppDataSubDirCount) ? kAppDataSubDirs[index] : L"";
  std::wstring path = Instance().appdata_dir_ + L"\\" + sub;
  if (index == 1) path = RemoveDotElements(path);
  // The result of the creation is ignored, so the path is returned even when the folder could not
  // be made.
  util::EnsureDirectory(path);
  return path;
}

std::wstring MultiInst::FindTempDir(int32_t kind) {
  // Nothing is created here; GetTempDir is the variant that makes the folders.
  const std::wstring maker = platform::JoinWinPath(platform::GetTempPathW(), kMaker);
  const std::wstring sub = (kind >= 0 && kind < kTempKindCount) ? kTempKinds[kind] : L"";
  return platform::JoinWinPath(platform::JoinWinPath(maker, L"Quorvas"), sub);
}

std::wstring MultiInst::GetTempDir(int32_t kind) {
  // The maker folder is made first and then the full path, each step with its own EnsureDirectory
  // call.
  util::EnsureDirectory(platform::JoinWinPath(platform::GetTempPathW(), kMaker));
  const std::wstring path = FindTempDir(kind);
  util::EnsureDirectory(path);
  return path;
}

std::wstring MultiInst::GetComponentVersion(int32_t type) {
  const std::wstring key = GetRegKey(type);
  // HKCU wins. HKLM is read only when the user's value is missing or equals the default text.
  std::wstring version = win_util::RegReadString(HKEY_CURRENT_USER, key, L"Version", kDefaultVersion);
  if (version == kDefaultVersion) {
    version = win_util::RegReadString(HKEY_LOCAL_MACHINE, key, L"Version", kDefaultVersion);
  }
  return version;
}

std::wstring MultiInst::GetInstalledVersion() { return GetComponentVersion(0); }

bool MultiInst::SetUserVersion(const std::wstring& version) {
  return win_util::RegWriteString(HKEY_CURRENT_USER, Instance().product_key_, L"Version", version);
}

bool MultiInst::SetMainVersion(const std::wstring& version) {
  // The machine's value is the mark that the product is installed: it goes last, after the
  // user's value (SetUserVersion) and everything else the install wrote.
  if (!win_util::RegWriteString(HKEY_LOCAL_MACHINE, Instance().product_key_, L"Version", version)) return false;
  // Reading back through GetComponentVersion(0) prefers HKCU, so this is false when the user's
  // value holds a different version, even after a successful machine write.
  return GetInstalledVersion() == version;
}

bool MultiInst::ForgetMainVersion() {
  const std::wstring key = Instance().product_key_;
  // The machine's value first: once it is gone the product counts as unfinished.
  return win_util::RegDeleteValue(HKEY_LOCAL_MACHINE, key, L"Version") &&
         win_util::RegDeleteValue(HKEY_CURRENT_USER, key, L"Version");
}

uint32_t MultiInst::GetChannelId() {
  // Without a value the channel is 2000; a stored qword is cut to 32 bits.
  return static_cast<uint32_t>(
      win_util::RegReadQword(HKEY_LOCAL_MACHINE, Instance().product_key_, L"ChannelId", 2000));
}

bool MultiInst::IsProductInstalled() {
  // The registry check comes first, so a product with no recorded version never touches the file
  // system.
  if (GetComponentVersion(1) == kDefaultVersion) return false;
  const std::wstring folder = GetComponentVersionDir(1);
  if (!util::FileExists(folder + L"\\QuorvasStore.exe")) return false;
  if (!util::FileExists(folder + L"\\Quorvas.exe")) return false;
  // The programs the install's own records and links name: the launcher (both store links, the
  // URL scheme, the ".apk" association) and the uninstaller (the uninstall entry).
  const std::wstring app = GetComponentDir(1);
  return util::FileExists(app + L"\\QuorvasLauncher.exe") && util::FileExists(app + L"\\Uninstall.exe");
}

bool MultiInst::IsApiDebugMode() {
  const std::wstring key = Instance().product_key_;
  // A 1 in HKCU decides at once; any other HKCU value, or none, falls back to HKLM.
  if (win_util::RegReadQword(HKEY_CURRENT_USER, key, L"api_debug_mode", 0) == 1) return true;
  return win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, L"api_debug_mode", 0) == 1;
}

bool MultiInst::SetExperimentId(const std::string& id) {
  return win_util::RegWriteString(HKEY_LOCAL_MACHINE, Instance().product_key_, L"ExperimentId",
                                  platform::FromUtf8(id));
}

int32_t MultiInst::GetClientType() {
  const std::wstring key = Instance().product_key_;
  // All bits set, so a missing value reads back as -1 after the int32 cast.
  const uint64_t none = static_cast<uint64_t>(int64_t{-1});
  int32_t value =
      static_cast<int32_t>(win_util::RegReadQword(HKEY_CURRENT_USER, key, L"ClientType", none));
  // Any HKCU value whose low 32 bits are all ones is treated as missing too.
  if (value == -1) {
    value = static_cast<int32_t>(win_util::RegReadQword(HKEY_LOCAL_MACHINE, key, L"ClientType", none));
  }
  return value;
}

bool MultiInst::SetClientType(int32_t value) {
  const std::wstring key = Instance().product_key_;
  // Sign-extended, so -2 is stored as 0xFFFFFFFFFFFFFFFE and reads back as -2 through
  // GetClientType.
  const uint64_t stored = static_cast<uint64_t>(static_cast<int64_t>(value));
  // HKLM is written first; when it fails, the HKCU value is left unchanged.
  if (!win_util::RegWriteQword(HKEY_LOCAL_MACHINE, key, L"ClientType", stored)) return false;
  return win_util::RegWriteQword(HKEY_CURRENT_USER, key, L"ClientType", stored);
}

int64_t MultiInst::GetAppStoreLaunchTime() {
  const std::wstring key = Instance().product_key_ + L"\\Quorvas";
  // A missing key or value, like a wrong type or size, gives 0 rather than an error.
  if (platform::reg::OpenKey(HKEY_CURRENT_USER, key) != 0) return 0;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (platform::reg::QueryValue(HKEY_CURRENT_USER, key, L"AppStoreLaunchTime", &type, &data) != 0) {
    return 0;
  }
  // The query fills an 8-byte buffer: a longer value does not fit (more data), a shorter one
  // leaves the rest zero.
  if (type != platform::reg::kRegQword || data.size() > 8) return 0;
  int64_t value = 0;
  std::memcpy(&value, data.data(), data.size());
  return value;
}

int32_t MultiInst::GetVmDiskFiles() {
  const std::wstring folder = GetComponentDir(3);  // only looked into
  bool any = false;
  // Stops at the first of the four disk files found; this only decides between -1 and a number.
  for (const wchar_t* name : {L"data.vhd", L"system.vhd", L"data.vdi", L"system.vdi"}) {
    if (util::FileExists(folder + L"\\" + name)) {
      any = true;
      break;
    }
  }
  if (!any) return -1;
  int32_t result = 0;
  // data.vhd adds 2 and system.vhd adds 1, so both give 3, system.vhd alone gives 1, and .vdi
  // files alone give 0.
  if (util::FileExists(folder + L"\\data.vhd")) result += 2;
  if (util::FileExists(folder + L"\\system.vhd")) result += 1;
  return result;
}
