// End to end: a failing or stopped run takes away only what it made itself, and a run over a
// recorded install installs where that install is. The real QuorvasInstaller against the real
// local backend serving the demo product (quorvas-backend --demo), quorvas-fake as every setup:
// a download-only run stopped beside an install, a repair of a broken or unfinished install that
// fails or is stopped, a repair after the drive pick changed, and an installer that looked at the
// product before another installed it.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/installer_process.h"
#include "support/spawned_process.h"
#include "support/test_root.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvas_test::BackendProcess;
using quorvas_test::BinDir;
using quorvas_test::InstallerLog;
using quorvas_test::ReadFile;
using quorvas_test::ReadJsonLines;
using quorvas_test::RunResult;
using quorvas_test::SpawnedProcess;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Halcyte\\Quorvas";
constexpr char kListPath[] = "/v3/zidaz_client_update";
constexpr char kPolicyPath[] = "/pc_zvk/zidaz_get_downloader_policy";
const std::vector<std::string> kInstall = {"--mode=2", "--engine-type=1", "--pullup-type=0", "--auto-start-market=0"};

fs::path Host(const std::string& windows_path) { return platform::HostPath(windows_path); }

// One record of the product: where it is and how it reads ("<absent>" when it is not there).
struct Record {
  HKEY root;
  const char* hive;
  std::wstring key;
  const wchar_t* name;
};

std::string Read(const Record& r) {
  std::vector<uint8_t> data;
  uint32_t type = 0;
  if (platform::reg::QueryValue(r.root, r.key, r.name, &type, &data) != 0) return "<absent>";
  std::string bytes;
  for (uint8_t b : data) bytes += fmt::format("{:02x}", b);
  return fmt::format("{} {}", type, bytes);
}

std::string Name(const Record& r) {
  return fmt::format("{}\\{}\\{}", r.hive, platform::ToUtf8(r.key), platform::ToUtf8(r.name));
}

// The records an install of the demo product leaves, and the store's own setting.
std::vector<Record> ProductRecords() {
  const std::wstring p = kProductKey;
  return {
      {HKEY_LOCAL_MACHINE, "HKLM", p, L"Version"},
      {HKEY_LOCAL_MACHINE, "HKLM", p, L"InstallPath"},
      {HKEY_LOCAL_MACHINE, "HKLM", p, L"QuorvasData"},
      {HKEY_LOCAL_MACHINE, "HKLM", p, L"ChannelId"},
      {HKEY_LOCAL_MACHINE, "HKLM", p, L"InstallSource"},
      {HKEY_LOCAL_MACHINE, "HKLM", p + L"\\Quorvas", L"Version"},
      {HKEY_LOCAL_MACHINE, "HKLM", p + L"\\Image", L"Version"},
      {HKEY_LOCAL_MACHINE, "HKLM", p + L"\\Settings\\QuorvasStore", L"QuorvasAutoStartSwitch"},
      {HKEY_LOCAL_MACHINE, "HKLM", p + L"\\Settings\\QuorvasStore", L"UserTheme"},
      {HKEY_CURRENT_USER, "HKCU", p, L"Version"},
      {HKEY_CURRENT_USER, "HKCU", p + L"\\Quorvas", L"BrandCode"},
  };
}

// Each record with how it reads now.
std::vector<std::string> Snapshot(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(Name(r) + " " + Read(r));
  return out;
}

// A regular file somewhere below `folder` (the downloader's part of an archive).
bool HoldsAFile(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

class E2eOwnRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    ASSERT_TRUE(backend_.ok()) << "quorvas-backend --demo did not start";
    list_ = json::parse(ReadFile(backend_.files_dir() / "client_update.json"), nullptr, false);
    ASSERT_TRUE(list_.is_object() && list_["components"].size() == 3u);
  }
  void TearDown() override {
    ::unsetenv("QUORVAS_FAKE_LOG");
    ServeOriginalList();
    backend_.WriteFaults(json::object());
  }

  RunResult Run(const std::vector<std::string>& args) {
    RunResult result = quorvas_test::RunInstaller(args, scratch_.path() / "installer.out");
    result.output += "\n--- quorvas_install.log ---\n" + Tail(InstallerLog());
    return result;
  }
  static std::string Tail(std::string log) { return log.size() > 8000 ? "..." + log.substr(log.size() - 8000) : log; }

  void ServeOriginalList() { backend_.WriteFile("client_update.json", list_.dump()); }
  // The list with `component` served from a copy whose setup waits for `release`.
  void ServeHeld(const std::string& component, const fs::path& release) {
    std::string error;
    const auto [size, md5] = backend_.ServeDemoCopyWithScript(component, component + "Held",
                                                              {{"wait_for_file", release.string()}}, &error);
    ASSERT_FALSE(md5.empty()) << error;
    json list = list_;
    for (json& entry : list["components"]) {
      if (entry["name"] != component) continue;
      entry["url"] = "{base}/" + component + "Held.7z";
      entry["size"] = size;
      entry["md5"] = md5;
    }
    backend_.WriteFile("client_update.json", list.dump());
  }
  // Every archive served at a trickle, so a run is still downloading when it is stopped.
  void ServeArchivesSlowly() {
    json faults = json::object();
    for (const char* name : {"Application", "QuorvasBox", "Image", "ApplicationHeld", "ImageHeld"}) {
      faults[fmt::format("/{}.7z", name)] = {{"rate", 2000}};
    }
    backend_.WriteFaults(faults);
  }
  // Starts the installer with `args`, waits until it is downloading into `download_dir`, stops it
  // with SIGTERM and gives its exit code.
  std::optional<int> StopWhileDownloading(const std::vector<std::string>& args, const fs::path& download_dir) {
    std::vector<std::string> command = {(BinDir() / "QuorvasInstaller").string()};
    command.insert(command.end(), args.begin(), args.end());
    SpawnedProcess run(command, scratch_.path() / "stopped.out");
    EXPECT_TRUE(run.started());
    EXPECT_TRUE(quorvas_test::WaitFor([&] { return HoldsAFile(download_dir); }, std::chrono::seconds(60)))
        << Tail(InstallerLog());
    run.Signal(SIGTERM);
    return run.Wait(std::chrono::seconds(60));
  }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
  json list_;
};

// A download-only run writes no record of the product, so stopped beside an install, at any
// moment of it, it takes none of the install's records away and changes none: every record reads
// as after the same install alone. The download-only run has a channel and a source of its own,
// so a record it wrote would read otherwise.
TEST_F(E2eOwnRecordsTest, ADownloadOnlyRunStoppedBesideAnInstallTakesNoneOfItsRecords) {
  std::vector<std::string> alone;
  {
    TempRoot machine;
    backend_.ConfigurePlatform();
    ::setenv("QUORVAS_FAKE_LOG", (machine.path() / "fake.log").c_str(), 1);
    const RunResult install = Run(kInstall);
    ASSERT_EQ(install.exit_code, 0) << install.output;
    alone = Snapshot(ProductRecords());
  }
  // The records an install leaves (the store's own setting aside: the store never ran here).
  for (const std::string& record : alone) {
    if (record.find("UserTheme") != std::string::npos) continue;
    EXPECT_EQ(record.find("<absent>"), std::string::npos) << record;
  }
  struct Moment {
    const char* label;
    const char* held;            // the component whose setup is held while the download-only run starts
    bool stop_after_install;     // the download-only run is stopped once the install has ended
  };
  const Moment moments[] = {
      {"before the components", "Application", false},
      {"between the components", "Image", false},
      {"after the install finished", "Image", true},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.label);
    TempRoot machine;
    backend_.ConfigurePlatform();
    backend_.WriteFaults(json::object());
    const fs::path setups = machine.path() / "fake.log";
    ::setenv("QUORVAS_FAKE_LOG", setups.c_str(), 1);
    const fs::path release = machine.path() / "release";
    ServeHeld(m.held, release);

    std::vector<std::string> command = {(BinDir() / "QuorvasInstaller").string()};
    command.insert(command.end(), kInstall.begin(), kInstall.end());
    SpawnedProcess install(command, scratch_.path() / "install.out");
    ASSERT_TRUE(install.started());
    // The install waits in the held setup: its records so far are written.
    ASSERT_TRUE(quorvas_test::WaitFor(
        [&] {
          for (const json& record : ReadJsonLines(setups)) {
            if (record.value("name", "") == "Setup.exe" && record.value("path", "").find(m.held) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60)))
        << Tail(InstallerLog());

    // The download-only run, into a folder of its own so it has archives to fetch.
    ServeArchivesSlowly();
    std::vector<std::string> download_only = {(BinDir() / "QuorvasInstaller").string(), "--mode=2",
                                              "--install-action=1", "--engine-type=1",
                                              "--download-directory=C:\\DownloadOnly", "--force-channel=4242",
                                              R"(--from-source={"source_trace":"download-only"})"};
    SpawnedProcess downloader(download_only, scratch_.path() / "download_only.out");
    ASSERT_TRUE(downloader.started());
    ASSERT_TRUE(quorvas_test::WaitFor([&] { return HoldsAFile(Host("C:\\DownloadOnly")); }, std::chrono::seconds(60)))
        << Tail(InstallerLog());
    if (!m.stop_after_install) {
      downloader.Signal(SIGTERM);
      EXPECT_EQ(downloader.Wait(std::chrono::seconds(60)), 143) << Tail(InstallerLog());
    }
    std::ofstream(release) << "go";
    EXPECT_EQ(install.Wait(std::chrono::seconds(120)), 0) << Tail(InstallerLog());
    if (m.stop_after_install) {
      downloader.Signal(SIGTERM);
      EXPECT_EQ(downloader.Wait(std::chrono::seconds(60)), 143) << Tail(InstallerLog());
    }
    backend_.WriteFaults(json::object());
    EXPECT_EQ(Snapshot(ProductRecords()), alone) << Tail(InstallerLog());
  }
}

// A run over a broken install (a program file gone) or an unfinished one (the done mark missing)
// that fails or is stopped keeps every record it did not write: the earlier install's mark, its
// folders, its components' versions and the store's own settings.
TEST_F(E2eOwnRecordsTest, AFailedOrStoppedRepairKeepsTheRecordsItFound) {
  struct Case {
    const char* label;
    bool unfinished;  // else broken
    bool stopped;     // else the list is answered 500
    int exit_code;
  };
  const Case cases[] = {
      {"a broken install, the list failing", false, false, 1},
      {"a broken install, stopped while downloading", false, true, 143},
      {"an unfinished install, the list failing", true, false, 1},
      {"an unfinished install, stopped while downloading", true, true, 143},
  };
  const std::string version = list_["version"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempRoot machine;
    backend_.ConfigurePlatform();
    backend_.WriteFaults(json::object());
    ::setenv("QUORVAS_FAKE_LOG", (machine.path() / "fake.log").c_str(), 1);
    const RunResult first = Run(kInstall);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    // What the product itself keeps of the user's.
    ASSERT_TRUE(win_util::RegWriteQword(HKEY_LOCAL_MACHINE, std::wstring(kProductKey) + L"\\Settings\\QuorvasStore",
                                        L"UserTheme", 3));
    if (c.unfinished) {
      ASSERT_TRUE(win_util::RegDeleteValue(HKEY_LOCAL_MACHINE, kProductKey, L"Version"));
    } else {
      fs::remove(Host("C:\\Program Files\\Halcyte\\Quorvas\\Application\\" + version + "\\Quorvas.exe"));
    }
    const std::vector<std::string> before = Snapshot(ProductRecords());

    if (c.stopped) {
      // The archives are fetched again.
      fs::remove_all(Host("C:\\QuorvasData\\Component"));
      ServeArchivesSlowly();
      EXPECT_EQ(StopWhileDownloading(kInstall, Host("C:\\QuorvasData\\Component")), c.exit_code)
          << Tail(InstallerLog());
    } else {
      backend_.WriteFaults({{kListPath, {{"status", 500}}}});
      const RunResult repair = Run(kInstall);
      EXPECT_EQ(repair.exit_code, c.exit_code) << repair.output;
    }
    backend_.WriteFaults(json::object());
    EXPECT_EQ(Snapshot(ProductRecords()), before) << Tail(InstallerLog());
  }
}

// A repair installs into the folders the install recorded, not on the drive the pick of the
// moment would choose: plain and full, over a broken and an unfinished install.
TEST_F(E2eOwnRecordsTest, ARepairInstallsIntoTheRecordedFoldersWhenTheDrivePickChanged) {
  struct Case {
    const char* label;
    bool full;
    bool unfinished;
  };
  const Case cases[] = {
      {"plain repair of a broken install", false, false},
      {"full repair of a broken install", true, false},
      {"plain repair of an unfinished install", false, true},
  };
  const std::string version = list_["version"];
  const auto drives = [](bool d_roomiest) {
    const uint64_t big = uint64_t{300} << 30;
    const uint64_t small = uint64_t{30} << 30;
    return json::array({{{"letter", "C"}, {"kind", "fixed"}, {"file_system", "NTFS"}, {"ssd", true},
                         {"free_bytes", d_roomiest ? small : big}},
                        {{"letter", "D"}, {"kind", "fixed"}, {"file_system", "NTFS"}, {"ssd", true},
                         {"free_bytes", d_roomiest ? big : small}}});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempRoot machine;
    backend_.ConfigurePlatform();
    ::setenv("QUORVAS_FAKE_LOG", (machine.path() / "fake.log").c_str(), 1);
    ASSERT_TRUE(platform::SetSetting("/drives", drives(true)));
    const RunResult first = Run(kInstall);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    ASSERT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""),
              L"D:\\Program Files\\Halcyte\\Quorvas");
    ASSERT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"QuorvasData", L""), L"D:\\QuorvasData");

    // C: is now the roomiest drive; the install on D: is broken or unfinished.
    ASSERT_TRUE(platform::SetSetting("/drives", drives(false)));
    const fs::path program = Host("D:\\Program Files\\Halcyte\\Quorvas\\Application\\" + version + "\\Quorvas.exe");
    if (c.unfinished) {
      ASSERT_TRUE(win_util::RegDeleteValue(HKEY_LOCAL_MACHINE, kProductKey, L"Version"));
    } else {
      ASSERT_TRUE(fs::remove(program));
    }
    std::vector<std::string> args = kInstall;
    if (c.full) args.push_back("--full-install=1");
    const RunResult repair = Run(args);
    ASSERT_EQ(repair.exit_code, 0) << repair.output;

    EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""),
              L"D:\\Program Files\\Halcyte\\Quorvas");
    EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"QuorvasData", L""), L"D:\\QuorvasData");
    EXPECT_TRUE(fs::is_regular_file(program));
    EXPECT_TRUE(fs::is_regular_file(Host("D:\\Program Files\\Halcyte\\Quorvas\\Image\\data.vhd")));
    // Nothing of the product went to C:.
    EXPECT_FALSE(fs::exists(Host("C:\\Program Files\\Halcyte\\Quorvas")));
    EXPECT_FALSE(fs::exists(Host("C:\\QuorvasData")));
  }
}

// An installer looks at the product when it starts and asks whether a newer installer should run
// before it takes the install's mutex. One that looked while the product was not installed, and
// whose question was answered only after another installer had installed it, finds the product
// installed once it holds the mutex: it installs nothing and leaves every record, the mark too.
TEST_F(E2eOwnRecordsTest, AnInstallerThatLookedBeforeAnotherInstalledLeavesTheFinishedInstallWhole) {
  // The held question must outlast the other install.
  ASSERT_TRUE(platform::SetSetting("/http/total_timeout_ms", 600000));
  ASSERT_TRUE(platform::SetSetting("/http/low_speed_time_ms", 600000));
  const fs::path held = scratch_.path() / "policy.held";
  const fs::path release = scratch_.path() / "policy.release";
  const fs::path setups = scratch_.path() / "fake.log";
  backend_.WriteFaults({{kPolicyPath, {{"hold_until_file", release.string()}, {"held_file", held.string()}}}});

  std::vector<std::string> command = {(BinDir() / "QuorvasInstaller").string()};
  command.insert(command.end(), kInstall.begin(), kInstall.end());
  SpawnedProcess late(command, scratch_.path() / "late.out");
  ASSERT_TRUE(late.started());
  // It has looked at the product (not installed) and waits for its question's answer.
  ASSERT_TRUE(quorvas_test::WaitFor([&] { return fs::exists(held); }, std::chrono::seconds(60)))
      << Tail(InstallerLog());
  backend_.WriteFaults(json::object());

  const RunResult first = Run(kInstall);
  ASSERT_EQ(first.exit_code, 0) << first.output;
  ASSERT_NE(Read(ProductRecords()[0]), "<absent>");  // the mark
  const std::vector<std::string> installed = Snapshot(ProductRecords());
  const size_t setups_run = ReadJsonLines(setups).size();

  // A run that installed again now would fail: its list is refused.
  backend_.WriteFaults({{kListPath, {{"status", 500}}}});
  std::ofstream(release) << "go";
  EXPECT_EQ(late.Wait(std::chrono::seconds(120)), 0) << Tail(InstallerLog());
  backend_.WriteFaults(json::object());
  EXPECT_EQ(Snapshot(ProductRecords()), installed) << Tail(InstallerLog());
  EXPECT_EQ(ReadJsonLines(setups).size(), setups_run);
}

}  // namespace
