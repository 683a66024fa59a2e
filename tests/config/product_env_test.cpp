#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "config/config_test_util.h"
#include "platform/base/clock.h"
#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"

namespace {

using config_test::ConfigTest;
namespace fs = std::filesystem;

// Base key in both hives; every key here is built from it except QuorvasBox's, which sits directly
// under SOFTWARE.
const std::wstring kProductKey = L"SOFTWARE\\Halcyte\\Quorvas";

// Writes a value of any registry type, so tests can store kinds the win_util helpers don't, such
// as a REG_DWORD where a getter wants a REG_QWORD. ASSERT_EQ in a void helper returns only from
// SetRaw, so on failure the test is marked failed but the caller keeps running.
void SetRaw(HKEY root, const std::wstring& key, const std::wstring& name, uint32_t type,
            std::vector<uint8_t> data) {
  // Both reg calls report success as 0.
  ASSERT_EQ(platform::reg::CreateKey(root, key), 0u);
  ASSERT_EQ(platform::reg::SetValue(root, key, name, type, data), 0u);
}

// Copies v's four bytes in host byte order, which on a little-endian machine is the REG_DWORD
// layout; Dword(77) gives 4D 00 00 00 there.
std::vector<uint8_t> Dword(uint32_t v) {
  std::vector<uint8_t> d(4);
  std::memcpy(d.data(), &v, 4);
  return d;
}

TEST_F(ConfigTest, KeysByComponentType) {
  // Indexed by component type 0 to 6; type 2 is the only key outside the product key.
  const std::wstring expected[] = {
      kProductKey,
      kProductKey + L"\\Quorvas",
      L"SOFTWARE\\QuorvasBox",
      kProductKey + L"\\Image",
      kProductKey + L"\\ZmpfRuntime",
      kProductKey + L"\\ZaDover",
      kProductKey + L"\\MivoApplet",
  };
  for (int32_t type = 0; type < 7; ++type) EXPECT_EQ(MultiInst::GetRegKey(type), expected[type]) << type;
  // The key is spelled ZaDover while the component folder is ZADover, and the wstring comparisons
  // are case-sensitive, so each spelling is fixed.
  EXPECT_EQ(MultiInst::GetRegKey(ComponentType::ZADover), kProductKey + L"\\ZaDover");
  EXPECT_EQ(ProductEnv::Instance().GetEnvKey(), kProductKey + L"\\Env");
  EXPECT_EQ(MultiInst::GetStoreSettingsKey(), kProductKey + L"\\Settings\\QuorvasStore");
  EXPECT_EQ(MultiInst::ProductName(), L"Quorvas");
}

// The install, component and data folders are looked up, never made: what puts a file there makes
// the folder, so a lookup (a probe, a failed run) leaves no empty folder behind.
TEST_F(ConfigTest, FoldersByComponentTypeAreFoundWithoutBeingMade) {
  // Default install root when no InstallPath is stored; every component folder but QuorvasBox's
  // hangs off it.
  const std::wstring install = L"C:\\Program Files\\Halcyte\\Quorvas";
  EXPECT_EQ(MultiInst::GetInstallPath(), install);
  const std::wstring expected[] = {
      install + L"\\Data",        install + L"\\Application", L"C:\\Program Files\\QuorvasBox",
      install + L"\\Image",       install + L"\\ZmpfRuntime", install + L"\\ZADover",
      install + L"\\MivoApplet",
  };
  for (int32_t type = 0; type < 7; ++type) {
    const std::wstring dir = MultiInst::GetComponentDir(type);
    EXPECT_EQ(dir, expected[type]) << type;
    // HostPath turns the product's Windows path into one the std::filesystem calls can check under
    // the test root.
    EXPECT_FALSE(fs::exists(platform::HostPath(dir))) << type;
  }
  // Type 0 has no version folder, so the result is empty; types 2 and 5 use the component folder
  // itself; type 1 appends its version, here the default 1.0.0.0.
  EXPECT_EQ(MultiInst::GetComponentVersionDir(0), L"");
  EXPECT_EQ(MultiInst::GetComponentVersionDir(1), install + L"\\Application\\1.0.0.0");
  EXPECT_EQ(MultiInst::GetComponentVersionDir(2), L"C:\\Program Files\\QuorvasBox");
  EXPECT_EQ(MultiInst::GetComponentVersionDir(5), install + L"\\ZADover");
  // Storing Version 2.0 under the MivoApplet key changes only that component's folder, to
  // MivoApplet\2.0, so each component reads its own key.
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey + L"\\MivoApplet", L"Version", L"2.0"));
  EXPECT_EQ(MultiInst::GetComponentVersionDir(ComponentType::MivoApplet), install + L"\\MivoApplet\\2.0");
  // None of the lookups above created the install root.
  EXPECT_FALSE(fs::exists(platform::HostPath(install)));

  // Stored InstallPath and QuorvasData replace the defaults: component folders follow InstallPath
  // (type 3 becomes D:\Apps\Q\Image), and the data root and its app subfolder follow QuorvasData.
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"D:\\Apps\\Q"));
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"QuorvasData", L"D:\\QData"));
  EXPECT_EQ(MultiInst::GetInstallPath(), L"D:\\Apps\\Q");
  EXPECT_EQ(MultiInst::GetComponentDir(3), L"D:\\Apps\\Q\\Image");
  EXPECT_EQ(MultiInst::GetDataRoot(), L"D:\\QData");
  EXPECT_EQ(MultiInst::GetDataAppDir(), L"D:\\QData\\app");
  EXPECT_FALSE(fs::exists(platform::HostPath(L"D:\\QData")));
  EXPECT_FALSE(fs::exists(platform::HostPath(L"D:\\Apps")));
  // Nor does the image probe make the image folder it looks into.
  EXPECT_EQ(MultiInst::GetVmDiskFiles(), -1);
  // -1 is the result when no disk image is recognised, here because the folder is absent.
  EXPECT_FALSE(fs::exists(platform::HostPath(L"D:\\Apps\\Q\\Image")));
}

TEST_F(ConfigTest, TempAndPerUserFolders) {
  // The expected paths are appended straight to this value, with no separator added.
  const std::wstring temp = platform::GetTempPathW();
  // Type 0 ends in a backslash and the others don't; the comparisons are exact, so the trailing
  // separator matters.
  EXPECT_EQ(MultiInst::GetTempDir(0), temp + L"Halcyte\\Quorvas\\");
  EXPECT_EQ(MultiInst::GetTempDir(1), temp + L"Halcyte\\Quorvas\\resources\\tips");
  EXPECT_EQ(MultiInst::GetTempDir(2), temp + L"Halcyte\\Quorvas\\install-resources");
  EXPECT_EQ(MultiInst::GetTempDir(6), temp + L"Halcyte\\Quorvas\\caton");
  // Unlike the install and component folders, GetTempDir creates the folder it returns.
  EXPECT_TRUE(fs::is_directory(platform::HostPath(MultiInst::GetTempDir(3))));
  // FindTempDir gives the same path and makes nothing.
  EXPECT_EQ(MultiInst::FindTempDir(5), temp + L"Halcyte\\Quorvas\\boot-animation");
  EXPECT_FALSE(fs::exists(platform::HostPath(MultiInst::FindTempDir(5))));

  // Base of the per-user folders, built from special folder 26.
  const std::wstring appdata = *util::GetSpecialFolder(26) + L"\\Halcyte\\Quorvas";
  // Type 0 is the parent folder written with "..", not resolved; type 1 keeps a trailing
  // backslash.
  EXPECT_EQ(MultiInst::GetAppDataSubDir(0), appdata + L"\\..");
  EXPECT_EQ(MultiInst::GetAppDataSubDir(1), appdata + L"\\");
  EXPECT_EQ(MultiInst::GetAppDataSubDir(4), appdata + L"\\db");
  EXPECT_EQ(MultiInst::GetAppDataSubDir(10), appdata + L"\\cef");
  // GetAppDataSubDir creates its folder too, as the db folder shows.
  EXPECT_TRUE(fs::is_directory(platform::HostPath(appdata + L"\\db")));
}

TEST_F(ConfigTest, NothingStoredGivesTheDefaults) {
  EXPECT_EQ(MultiInst::GetDataRoot(), L"C:\\QuorvasData");
  EXPECT_EQ(MultiInst::GetInstalledVersion(), L"1.0.0.0");
  for (int32_t type = 0; type < 7; ++type) EXPECT_EQ(MultiInst::GetComponentVersion(type), L"1.0.0.0");
  EXPECT_EQ(MultiInst::GetChannelId(), 2000);
  EXPECT_EQ(MultiInst::GetClientType(), -1);
  EXPECT_EQ(MultiInst::GetAppStoreLaunchTime(), 0);
  EXPECT_FALSE(MultiInst::IsApiDebugMode());
  EXPECT_FALSE(MultiInst::IsProductInstalled());
  EXPECT_EQ(MultiInst::GetVmDiskFiles(), -1);
}

TEST_F(ConfigTest, PerUserValuesAreReadFirstAndDefaultsFallThrough) {
  // Version: HKCU first; HKCU "1.0.0.0" counts as absent.
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"4.0.0.0"));
  EXPECT_EQ(MultiInst::GetInstalledVersion(), L"4.0.0.0");
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, kProductKey, L"Version", L"1.0.0.0"));
  EXPECT_EQ(MultiInst::GetInstalledVersion(), L"4.0.0.0");
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, kProductKey, L"Version", L"4.5.0.0"));
  EXPECT_EQ(MultiInst::GetInstalledVersion(), L"4.5.0.0");

  // ClientType: HKCU -1 counts as absent.
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"ClientType", 3));
  // UINT64_MAX has the bit pattern of -1, so HKCU reads as absent and HKLM's 3 is returned.
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, kProductKey, L"ClientType", UINT64_MAX));
  EXPECT_EQ(MultiInst::GetClientType(), 3);
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, kProductKey, L"ClientType", 8));
  EXPECT_EQ(MultiInst::GetClientType(), 8);

  // ChannelId: REG_QWORD only, narrowed to 32 bits.
  SetRaw(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", platform::reg::kRegDword, Dword(77));
  // A REG_DWORD ChannelId is ignored, giving the default 2000.
  EXPECT_EQ(MultiInst::GetChannelId(), 2000);
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0x1'0000'0005ull));
  // Only the low 32 bits are kept: 0x1_0000_0005 becomes 5.
  EXPECT_EQ(MultiInst::GetChannelId(), 5u);
  // Unsigned: ids past 2^31 keep their value.
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0x1'0000'0000ull + 3000000000ull));
  // 0x1_0000_0000 + 3000000000 narrows to 3000000000, which fits an unsigned 32-bit value but not
  // a signed one.
  EXPECT_EQ(MultiInst::GetChannelId(), 3000000000u);
}

TEST_F(ConfigTest, ApiDebugMode) {
  // An empty optional means no value is written; dword stores the HKCU value as REG_DWORD instead
  // of REG_QWORD.
  struct Case {
    std::optional<uint64_t> hkcu;
    std::optional<uint64_t> hklm;
    bool dword = false;
    bool expected;
  };
  // HKCU 1 turns it on; HKCU 2 defers to HKLM; HKCU 0 with HKLM 2 is off; and a REG_DWORD HKCU 1
  // with nothing in HKLM is off, so only a QWORD counts.
  const Case cases[] = {
      {1, std::nullopt, false, true},  {2, 1, false, true},           {2, 0, false, false},
      {0, 2, false, false},            {std::nullopt, 1, false, true}, {1, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    // A fresh root per case: without it, the fifth case's HKLM 1 would stay for the last case and
    // could turn that case on.
    quorvas_test::TempRoot root;
    if (c.hkcu) {
      if (c.dword) {
        SetRaw(HKEY_CURRENT_USER, kProductKey, L"api_debug_mode", platform::reg::kRegDword,
               Dword(static_cast<uint32_t>(*c.hkcu)));
      } else {
        ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, kProductKey, L"api_debug_mode", *c.hkcu));
      }
    }
    if (c.hklm) {
      ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"api_debug_mode", *c.hklm));
    }
    // 99 in the message marks a hive with no value.
    EXPECT_EQ(MultiInst::IsApiDebugMode(), c.expected)
        << c.hkcu.value_or(99) << "/" << c.hklm.value_or(99) << " dword=" << c.dword;
  }
}

TEST_F(ConfigTest, WritesGoToTheMachineFirst) {
  // One call stores the value in both HKLM and HKCU.
  EXPECT_TRUE(MultiInst::SetClientType(12));
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ClientType", 0), 12u);
  EXPECT_EQ(win_util::RegReadQword(HKEY_CURRENT_USER, kProductKey, L"ClientType", 0), 12u);
  EXPECT_TRUE(MultiInst::SetClientType(-1));
  // -1 is stored as the QWORD UINT64_MAX, its two's-complement bit pattern.
  EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ClientType", 0), UINT64_MAX);

  // A failed machine write leaves the user's value alone.
  platform::reg::SetDeniedKeyForTesting(HKEY_LOCAL_MACHINE, kProductKey);
  // With HKLM denied, both setters return false.
  EXPECT_FALSE(MultiInst::SetClientType(30));
  EXPECT_FALSE(MultiInst::SetExperimentId("e1"));
  platform::reg::ClearDeniedKeysForTesting();
  // HKCU still holds UINT64_MAX from before, so the user write is skipped once the machine write
  // fails.
  EXPECT_EQ(win_util::RegReadQword(HKEY_CURRENT_USER, kProductKey, L"ClientType", 0), UINT64_MAX);

  // The UTF-8 bytes come back as U+4E00 in the stored wide string, so the setter converts from
  // UTF-8.
  EXPECT_TRUE(MultiInst::SetExperimentId("exp-\xe4\xb8\x80"));
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"ExperimentId", L""), L"exp-\u4e00");
  // ExperimentId goes to HKLM only; HKCU holds nothing, so the default "none" is returned.
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, kProductKey, L"ExperimentId", L"none"), L"none");
}

// The user's Version is a record like the others; the machine's is the mark, written on its own.
TEST_F(ConfigTest, TheUserAndTheMachineVersionAreWrittenApart) {
  // The fake clock adds up any sleeping; the zero total below shows SetMainVersion writes without
  // waiting.
  platform::ScopedFakeClock clock;
  // SetUserVersion writes HKCU only, leaving the machine's Version unset.
  EXPECT_TRUE(MultiInst::SetUserVersion(L"6.0.1.2"));
  EXPECT_EQ(win_util::RegReadString(HKEY_CURRENT_USER, kProductKey, L"Version", L""), L"6.0.1.2");
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"none"), L"none");
  EXPECT_TRUE(MultiInst::SetMainVersion(L"6.0.1.2"));
  EXPECT_EQ(clock->TotalSlept(), std::chrono::milliseconds(0));
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L""), L"6.0.1.2");

  // The denial is cleared between the two setters, so each failure comes only from the setter's
  // own hive.
  platform::reg::SetDeniedKeyForTesting(HKEY_CURRENT_USER, kProductKey);
  EXPECT_FALSE(MultiInst::SetUserVersion(L"7.0.0.0"));
  platform::reg::ClearDeniedKeysForTesting();
  platform::reg::SetDeniedKeyForTesting(HKEY_LOCAL_MACHINE, kProductKey);
  EXPECT_FALSE(MultiInst::SetMainVersion(L"7.0.0.0"));
  platform::reg::ClearDeniedKeysForTesting();
}

TEST_F(ConfigTest, AppStoreLaunchTime) {
  // The launch time lives in the Quorvas subkey, not in the product key.
  const std::wstring key = kProductKey + L"\\Quorvas";
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, key, L"AppStoreLaunchTime", 1700000000));
  EXPECT_EQ(MultiInst::GetAppStoreLaunchTime(), 1700000000);
  SetRaw(HKEY_CURRENT_USER, key, L"AppStoreLaunchTime", platform::reg::kRegDword, Dword(5));
  // A REG_DWORD reads as 0, so only a QWORD counts.
  EXPECT_EQ(MultiInst::GetAppStoreLaunchTime(), 0);
  // Only the user's hive counts.
  ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, key, L"AppStoreLaunchTime", 9));
  // HKLM's 9 is not used even while HKCU holds no usable value.
  EXPECT_EQ(MultiInst::GetAppStoreLaunchTime(), 0);
}

TEST_F(ConfigTest, ProductInstalledNeedsVersionAndTheProgramsItsRecordsName) {
  EXPECT_FALSE(MultiInst::IsProductInstalled());
  // Type 1's key holds the version that names the application folder checked below.
  const std::wstring app_key = MultiInst::GetRegKey(1);
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, app_key, L"Version", L"5.1.0.3"));
  const std::wstring folder = L"C:\\Program Files\\Halcyte\\Quorvas\\Application\\5.1.0.3";
  // A version alone is not enough.
  EXPECT_FALSE(MultiInst::IsProductInstalled());
  EXPECT_FALSE(fs::exists(platform::HostPath(folder)));  // the check only looks
  config_test::WriteFile(platform::HostPath(folder + L"\\QuorvasStore.exe"), "x");
  // QuorvasStore.exe in the version folder is not enough either.
  EXPECT_FALSE(MultiInst::IsProductInstalled());
  fs::create_directories(platform::HostPath(folder + L"\\Quorvas.exe"));  // a folder counts
  // The programs the install's records and links name count too: the launcher (both links, the
  // URL scheme) and the uninstaller (the uninstall entry).
  const std::wstring app = L"C:\\Program Files\\Halcyte\\Quorvas\\Application";
  EXPECT_FALSE(MultiInst::IsProductInstalled());
  config_test::WriteFile(platform::HostPath(app + L"\\QuorvasLauncher.exe"), "x");
  EXPECT_FALSE(MultiInst::IsProductInstalled());
  config_test::WriteFile(platform::HostPath(app + L"\\Uninstall.exe"), "x");
  // The check needs all of these: Quorvas.exe in the version folder, plus the launcher and the
  // uninstaller in the Application folder; removing the launcher alone makes it false again.
  EXPECT_TRUE(MultiInst::IsProductInstalled());
  fs::remove(platform::HostPath(app + L"\\QuorvasLauncher.exe"));
  EXPECT_FALSE(MultiInst::IsProductInstalled());
  config_test::WriteFile(platform::HostPath(app + L"\\QuorvasLauncher.exe"), "x");
  EXPECT_TRUE(MultiInst::IsProductInstalled());
  // The version "1.0.0.0" means not installed, whatever the files.
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, app_key, L"Version", L"1.0.0.0"));
  EXPECT_FALSE(MultiInst::IsProductInstalled());
}

TEST_F(ConfigTest, VmDiskFiles) {
  struct Case {
    std::vector<const char*> files;
    int32_t expected;
  };
  // system.vhd sets 1 and data.vhd sets 2, so both give 3; system.vdi gives 0 with or without
  // data.vdi; no file, or only unrecognised names, gives -1.
  const Case cases[] = {
      {{}, -1},
      {{"system.vdi"}, 0},
      {{"data.vdi", "system.vdi"}, 0},
      {{"data.vhd"}, 2},
      {{"system.vhd"}, 1},
      {{"data.vhd", "system.vhd"}, 3},
      {{"other.vhd"}, -1},
  };
  for (const auto& c : cases) {
    // A fresh root per case, so images from earlier cases are gone.
    quorvas_test::TempRoot root;
    // Images are looked for in the type 3 component folder.
    const fs::path folder = platform::HostPath(MultiInst::GetComponentDir(3));
    for (const char* f : c.files) config_test::WriteFile(folder / f, "img");
    EXPECT_EQ(MultiInst::GetVmDiskFiles(), c.expected) << c.files.size();
  }
}

TEST_F(ConfigTest, FileHelpers) {
  EXPECT_FALSE(util::FileExists(L"C:\\nothing\\here"));
  // An empty path counts as missing.
  EXPECT_FALSE(util::FileExists(L""));
  // EnsureDirectory creates every missing parent.
  EXPECT_TRUE(util::EnsureDirectory(L"C:\\a\\b\\c"));
  EXPECT_TRUE(util::FileExists(L"C:\\a\\b\\c"));
  config_test::WriteFile(platform::HostPath(L"C:\\a\\file"), "x");
  EXPECT_TRUE(util::EnsureDirectory(L"C:\\a\\file"));  // exists, whatever its kind
  EXPECT_TRUE(fs::is_regular_file(platform::HostPath(L"C:\\a\\file")));
  // Fails when a parent on the path is a regular file.
  EXPECT_FALSE(util::EnsureDirectory(L"C:\\a\\file\\sub"));
  // Folder 38 resolves to C:\Program Files in this environment.
  EXPECT_EQ(util::GetSpecialFolder(38), std::wstring(L"C:\\Program Files"));
}

}  // namespace
