// The product environment: where the product lives (registry keys and folders by component type)
// and the installation facts that earlier installs left in the registry.
//
//   MultiInst::Init(L"Quorvas");                       // once, at boot
//   std::wstring key = MultiInst::GetRegKey(ComponentType::Application);
//   std::wstring dir = ProductEnv::GetComponentVersionDir(1);
//
// Every operation is static and works on the one process-wide object (MultiInst::Instance()),
// so both MultiInst::X() and MultiInst::Instance().X() read the same. Nothing is cached: each call
// reads the registry and the file system at that moment. The getters of the install, component
// and data folders give the path and create nothing: whatever puts a file there makes the folder,
// so a failed run or a probe leaves no empty folder behind. The per-user (GetAppDataSubDir) and
// temporary (GetTempDir) folders, where the program writes its own files, are created (with their
// parents) before the path is returned; a failed creation is ignored. FindTempDir gives the
// temporary path without creating it. Registry reads never fail: any error gives the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The kinds of product component; the numbers are fixed (the backend's component list uses them).
enum class ComponentType : int32_t {
  Data = 0,
  Application = 1,
  QuorvasBox = 2,
  Image = 3,
  ZmpfRuntime = 4,
  ZADover = 5,
  MivoApplet = 6,
};

namespace util {

// SHGetFolderPathW of a CSIDL number: the folder's path, none when the shell cannot give it.
std::optional<std::wstring> GetSpecialFolder(int csidl);
// True when something (a file or a folder) exists at the path.
bool FileExists(std::wstring_view path);
// Creates the path with its missing parents unless something exists there. True when it exists
// afterwards (whatever its kind) or the creation succeeded.
bool EnsureDirectory(std::wstring_view path);

}  // namespace util

class MultiInst {
 public:
  static MultiInst& Instance();

  // Sets the product name and the keys and folders built from it.
  static void Init(const std::wstring& name);

  static std::wstring GetRegKey(int32_t type);
  static std::wstring GetRegKey(ComponentType type) { return GetRegKey(static_cast<int32_t>(type)); }
  static std::wstring GetEnvKey();
  static std::wstring GetStoreSettingsKey();

  static std::wstring GetInstallPath();
  // The same path as GetInstallPath (the name of the callers that only look).
  static std::wstring FindInstallPath();
  static std::wstring GetDataRoot();
  static std::wstring GetDataAppDir();
  static std::wstring GetComponentDir(int32_t type);
  static std::wstring GetComponentDir(ComponentType type) {
    return GetComponentDir(static_cast<int32_t>(type));
  }
  static std::wstring GetComponentVersionDir(int32_t type);
  static std::wstring GetComponentVersionDir(ComponentType type) {
    return GetComponentVersionDir(static_cast<int32_t>(type));
  }
  // The same path as GetComponentVersionDir (the name of the probes that only look).
  static std::wstring FindComponentVersionDir(int32_t type);
  static std::wstring FindComponentVersionDir(ComponentType type) {
    return FindComponentVersionDir(static_cast<int32_t>(type));
  }
  static std::wstring GetAppDataSubDir(int32_t index);
  static std::wstring GetTempDir(int32_t kind);
  // The path GetTempDir gives, found without creating it: for a file written later, whose writer
  // makes the folder then.
  static std::wstring FindTempDir(int32_t kind);

  static std::wstring GetInstalledVersion();
  static std::wstring GetComponentVersion(int32_t type);
  static std::wstring GetComponentVersion(ComponentType type) {
    return GetComponentVersion(static_cast<int32_t>(type));
  }
  // Writes the user's "Version" (HKCU); true when written. An install writes it before its sync
  // point, with its other records.
  static bool SetUserVersion(const std::wstring& version);
  // Writes the machine's "Version" (HKLM); true when written and it reads back equal. It is the
  // mark that an install is whole: written last, after every record and link it stands for and
  // after the sync point that puts them on disk.
  static bool SetMainVersion(const std::wstring& version);
  // Removes "Version" from both hives (absent counts as removed), as an install does before it
  // writes anything else: until the mark is written again the product counts as unfinished.
  static bool ForgetMainVersion();

  // "ChannelId" of HKLM (REG_QWORD, 2000 when absent): its low 32 bits, unsigned.
  static uint32_t GetChannelId();
  // The application component's recorded version is not the default, its "QuorvasStore.exe" and
  // "Quorvas.exe" are in its versioned folder, and the programs the install's records and links
  // name, "QuorvasLauncher.exe" and "Uninstall.exe", in its folder.
  static bool IsProductInstalled();
  static bool IsApiDebugMode();
  static bool SetExperimentId(const std::string& id);
  static int32_t GetClientType();
  static bool SetClientType(int32_t value);
  static int64_t GetAppStoreLaunchTime();
  // -1 when the image folder holds none of the disk images, else 2 for "data.vhd" plus 1 for
  // "system.vhd".
  static int32_t GetVmDiskFiles();

  // The fields set by Init.
  static std::wstring ProductKey() { return Instance().product_key_; }
  static std::wstring ProductName() { return Instance().product_name_; }

 private:
  // The paths the folder getters give, built without creating anything.
  static std::wstring ComponentDirPath(int32_t type, const std::wstring& install_path);
  static std::wstring VersionDirPath(int32_t type, const std::wstring& component_dir);
  MultiInst() = default;

  std::wstring product_key_;
  std::wstring product_name_;
  std::wstring box_key_;
  std::wstring program_files_dir_;
  std::wstring appdata_dir_;
};

using ProductEnv = MultiInst;
