// The reduced-mode switch: the store UI library restored from its backup, the links, the ".apk"
// association, the context menus and the uninstall entry written, the store told to show itself
// and the AI assistant pinged, all without a download; a failed switch ends with exit code 10.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "engine2/engine2_util.h"
#include "global_config.h"
#include "impl/reinstall.h"
#include "platform/base/clock.h"
#include "platform/process/process.h"
#include "platform/stores/registry.h"
#include "platform/files/root.h"
#include "platform/desktop/shell_link.h"
#include "platform/files/part_file.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "support/backend_process.h"
#include "support/child_run.h"
#include "support/machine_outcome.h"
#include "tool/oem.h"

namespace engine2_test {
namespace {

using nlohmann::json;

// A front end that only records what the engine tells it.
class RecordingNotify : public IInstallNotify {
 public:
  void NotifyInstallStatus(const InstallStatus& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(status.state);
  }
  void NotifyAppStatus(const AppStatus&) override {}
  void OnInstallStatus(const InstallStatus&) override {}
  void OnAppStatus(const AppStatus&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}
  std::vector<int32_t> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::vector<int32_t> states_;
};

class ReinstallTest : public Engine2Test {
 protected:
  void SetUp() override {
    GlobalConfig& c = GlobalConfig::Instance();
    c.exit_code = 0;
    c.install_action = 0;
    c.show_install_tips = false;
    c.sdk_product = "AppKeep";
    c.install_config.quorvas_main_version = "1.0.0.0";
    c.install_config.create_desktop_link = 0;
    c.install_config.create_start_menu_link = 0;
    c.install_config.pullup_type = 1;
    record_ = fake_dir_.path() / "record.jsonl";
    ::setenv("QUORVAS_FAKE_LOG", record_.c_str(), 1);
    MakeReducedModeMachine();
    if (HasFatalFailure()) return;

    front_ = std::make_shared<RecordingNotify>();
    engine_ = std::make_unique<Reinstall>(front_);
  }
  void TearDown() override {
    ::unsetenv("QUORVAS_FAKE_LOG");
    GlobalConfig::Instance().exit_code = 0;
    ResetInstallStateForTesting();
  }

  // The machine of the current root, as the installer finds it before a switch: elevated, the
  // product installed with "BrandCode" 10 and client type 0, its programs in place, no store UI
  // library (reduced mode), and a product value that a failed switch must leave in place.
  void MakeReducedModeMachine() {
    Engine2Test::SetUp();
    const std::wstring app_key = MultiInst::GetRegKey(ComponentType::Application);
    ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, app_key, L"Version", L"5.1.0.3"));
    ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, app_key, L"BrandCode", 10));
    ASSERT_TRUE(MultiInst::SetClientType(0));
    // The product's recorded version; the install-config record keeps its own default.
    ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), L"Version", L"5.0.0.1"));
    version_dir_ = MultiInst::GetComponentVersionDir(ComponentType::Application);
    for (const wchar_t* name : {L"\\QuorvasStore.exe", L"\\Quorvas.exe"}) {
      WriteFile(platform::HostPath(version_dir_ + name), "x");
    }
    for (const wchar_t* name : {L"\\QuorvasLauncher.exe", L"\\Uninstall.exe"}) {
      WriteFile(platform::HostPath(MultiInst::GetComponentDir(ComponentType::Application) + name), "x");
    }
    ResetInstallStateForTesting();
    ASSERT_TRUE(IsReinstall());
    ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0) + L"\\Switch", L"Mark", L"kept"));
  }

  fs::path Host(const std::wstring& path) { return platform::HostPath(path); }
  fs::path Library() { return Host(GetStoreUiDllPath()); }
  fs::path Backup() { return Host(store_ui::support::GetStoreUiBackupPath()); }
  std::optional<std::wstring> String(HKEY root, const std::wstring& key, const std::wstring& name) {
    const std::wstring absent = L"\x1<absent>";
    const std::wstring v = win_util::RegReadString(root, key, name, absent);
    if (v == absent) return std::nullopt;
    return v;
  }
  fs::path StartMenu() {
    return Host(platform::SpecialFolderPath(platform::Csidl::kCommonPrograms, false));
  }
  fs::path Desktop() { return Host(platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory)); }
  static int CountLinks(const fs::path& folder) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) n += entry.path().extension() == ".desktop";
    return n;
  }

  quorvas_test::TempDir fake_dir_;
  fs::path record_;
  std::wstring version_dir_;
  std::shared_ptr<RecordingNotify> front_;
  std::unique_ptr<Reinstall> engine_;
  LogCapture log_;
};

TEST_F(ReinstallTest, SwitchRestoresTheProductWithoutADownload) {
  // Every backend request would be seen here: the switch must make none.
  quorvas_test::BackendProcess backend;
  ASSERT_TRUE(backend.ok());
  GlobalConfig& c = GlobalConfig::Instance();
  c.install_config.create_desktop_link = 1;
  c.install_config.create_start_menu_link = 1;
  c.install_config.pullup_type = 2;
  fs::create_directories(StartMenu());  // the start-menu folder is never created by the switch
  WriteFile(Host(shortcut::StoreLauncherPath()), "launcher");  // what the links start
  WriteFile(Backup(), "store ui library v5");
  InstallFake(Host(version_dir_ + L"\\win11_context_menu\\ZIdazContextMenuApp.exe"));

  auto store = IpcPeer({"serve", "--as", "AppStore", "--handle", "10011"});
  auto assistant = IpcPeer({"serve", "--as", "kAiAssistant", "--answer", "70001={\"ok\":1}", "--count", "1"});
  ASSERT_TRUE(store->WaitReady());
  ASSERT_TRUE(assistant->WaitReady());

  // A switch cannot be stopped or paused: these change nothing.
  engine_->Stop();
  engine_->Pause();
  engine_->Resume();
  EXPECT_EQ(engine_->Run(), 0);
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_EQ(front_->states(), (std::vector<int32_t>{1, 5, 7, 8}));
  EXPECT_EQ(engine_->state(), 8);

  // Library restored, backup kept.
  EXPECT_EQ(ReadFile(Library()), "store ui library v5");
  EXPECT_EQ(ReadFile(Backup()), "store ui library v5");
  // Links: the desktop link named for the client type (with its mark) and the start-menu link.
  EXPECT_TRUE(platform::shell::ShellLinkExists(platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory) +
                                               L"\\" + shortcut::StoreLinkName(0) + L".lnk"));
  EXPECT_EQ(CountLinks(StartMenu()), 1);
  // ".apk" association in both roots.
  EXPECT_EQ(String(HKEY_CURRENT_USER, L"Software\\Classes\\.apk", L""), L"Quorvas.apk");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.apk", L""), L"Quorvas.apk");
  // Context menus: the Windows 11 app ran with "/i".
  const auto runs = FakeRuns(record_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["name"], "ZIdazContextMenuApp.exe");
  EXPECT_EQ(runs[0]["argv"], json::array({"/i"}));
  // Uninstall entry with the product's recorded version (no list is fetched on this road: the
  // record's default 1.0.0.0 never reaches it), and the URL scheme.
  const std::wstring uninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvas";
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, uninstall, L"DisplayVersion"), L"5.0.0.1");
  EXPECT_TRUE(String(HKEY_CLASSES_ROOT, L"Quorvas", L"URL Protocol").has_value());

  // Every command the switch wrote, split as the shell splits it, starts the program it names,
  // blanks in the folder ("Program Files") and all.
  const std::wstring app = MultiInst::GetComponentDir(ComponentType::Application);
  ASSERT_NE(app.find(L' '), std::wstring::npos) << "the test needs a folder with a blank";
  const std::wstring launcher = app + L"\\QuorvasLauncher.exe";
  struct Command {
    HKEY root;
    std::wstring key;
    std::wstring name;
    std::vector<std::wstring> argv;
  };
  const std::vector<std::wstring> apk_argv = {launcher, L"--from", L"13", L"--launch-proc-name", L"QuorvasStore.exe",
                                              L"--local-install", L"%1"};
  const std::vector<Command> commands = {
      {HKEY_CURRENT_USER, L"Software\\Classes\\Quorvas.apk\\shell\\open\\command", L"", apk_argv},
      {HKEY_LOCAL_MACHINE, L"Software\\Classes\\Quorvas.apk\\shell\\open\\command", L"", apk_argv},
      {HKEY_CURRENT_USER, L"Software\\Classes\\Quorvas.apk\\shell\\使用vu栈果仓打开\\command", L"", apk_argv},
      {HKEY_LOCAL_MACHINE, L"Software\\Classes\\Quorvas.apk\\shell\\使用vu栈果仓打开\\command", L"", apk_argv},
      {HKEY_CLASSES_ROOT, L"Quorvas\\shell\\open\\command", L"", {launcher, L"%1"}},
      {HKEY_LOCAL_MACHINE, uninstall, L"UninstallString", {app + L"\\Uninstall.exe", L"--oem-uninstall=0"}},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(platform::ToUtf8(command.key + L" " + command.name));
    const std::optional<std::wstring> text = String(command.root, command.key, command.name);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(platform::SplitCommandLine(*text), command.argv) << platform::ToUtf8(*text);
  }

  // The store was told to show itself: tray yes, main window no for "pullup_type" 2.
  const auto line = store->ReadLine();
  ASSERT_TRUE(line);
  const json packet = json::parse(*line);
  EXPECT_EQ(packet["msg_id"], 10011);
  EXPECT_EQ(packet["to"], 10001);
  EXPECT_EQ(packet["handle_self_ipc"], true);
  EXPECT_EQ(packet["data"], (json{{"show_main_window", false}, {"show_tray", true}}));
  EXPECT_EQ(packet["data"].dump(), R"({"show_main_window":false,"show_tray":true})");
  // The assistant answered its one query and ended.
  EXPECT_EQ(assistant->Wait(std::chrono::seconds(5)), 0);

  EXPECT_EQ(ReportsNamed("installer_install_start").size(), 1u);
  EXPECT_TRUE(backend.RequestLog().empty());
}

TEST_F(ReinstallTest, SwitchWithoutStoreOrAssistantStillSucceeds) {
  WriteFile(Backup(), "lib");
  EXPECT_EQ(engine_->Run(), 0);
  EXPECT_EQ(front_->states(), (std::vector<int32_t>{1, 5, 7, 8}));
  EXPECT_EQ(ReadFile(Library()), "lib");
  // Both link options off: no link anywhere.
  EXPECT_EQ(CountLinks(Desktop()), 0);
  EXPECT_EQ(CountLinks(StartMenu()), 0);
}

// A record of the switch that the registry refuses (a link's record, the ".apk" association, the
// uninstall entry) ends it with 4, and the product stays in reduced mode (the library not put in
// its place), so the next run switches and writes the record again.
TEST_F(ReinstallTest, ARecordThatCannotBeWrittenEndsWith4AndKeepsReducedMode) {
  GlobalConfig::Instance().install_config.create_desktop_link = 1;
  WriteFile(Backup(), "lib");
  struct Case {
    HKEY root;
    const wchar_t* key;
    const wchar_t* value;
  };
  const std::wstring product = MultiInst::GetRegKey(0);
  const std::vector<Case> cases = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvas", L"DisplayVersion"},
      {HKEY_CURRENT_USER, L"Software\\Classes\\Quorvas.apk\\DefaultIcon", L""},
      {HKEY_LOCAL_MACHINE, L"Software\\Classes\\Quorvas.apk\\shell\\open\\command", L""},
      {HKEY_CURRENT_USER, L"SOFTWARE\\Halcyte\\Quorvas\\Env\\Values", L"LastLnk"},
      {HKEY_CURRENT_USER, L"SOFTWARE\\Halcyte\\Quorvas\\Mark", L"zidaz.sdk.desktop_link.mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(std::wstring(c.key) + L" " + c.value));
    win_util::RegDeleteTree(HKEY_CURRENT_USER, L"SOFTWARE\\Halcyte\\Quorvas\\Mark");
    GlobalConfig::Instance().exit_code = 0;
    ResetInstallStateForTesting();
    ASSERT_TRUE(IsReinstall());
    platform::reg::SetDeniedKeyForTesting(c.root, c.key);
    auto engine = std::make_unique<Reinstall>(front_);
    const int code = engine->Run();
    platform::reg::ClearDeniedKeysForTesting();
    EXPECT_EQ(code, 4);
    EXPECT_EQ(engine->state(), 100);
    EXPECT_FALSE(fs::exists(Library()));
    EXPECT_EQ(ReadFile(Backup()), "lib");
    ResetInstallStateForTesting();
    EXPECT_TRUE(IsReinstall());
    // No copy of the library is left beside it.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(Library().parent_path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 2);  // QuorvasStore.exe, Quorvas.exe

    // The next run writes it and ends the switch.
    GlobalConfig::Instance().exit_code = 0;
    EXPECT_EQ(std::make_unique<Reinstall>(front_)->Run(), 0);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(platform::reg::QueryValue(c.root, c.key, c.value, &type, &data), 0u);
    EXPECT_EQ(ReadFile(Library()), "lib");
    fs::remove(Library());
  }
}

// The order at the switch's own call site: every value it writes is written while the store UI
// library is still missing (the product still in reduced mode), and the library is put in its
// place after them and after the one sync point.
TEST_F(ReinstallTest, TheStoreUiLibraryIsRestoredLastAfterTheRecordsAndTheSyncPoint) {
  GlobalConfig& c = GlobalConfig::Instance();
  c.install_config.create_desktop_link = 1;
  c.install_config.create_start_menu_link = 1;
  fs::create_directories(StartMenu());
  WriteFile(Backup(), "lib");
  const fs::path library = Library();
  std::mutex mutex;
  std::vector<std::string> written_with_library;
  int writes = 0;
  platform::reg::SetWriteObserverForTesting([&](HKEY, std::wstring_view key, std::wstring_view name) {
    std::lock_guard<std::mutex> lock(mutex);
    ++writes;
    std::error_code ec;
    if (fs::exists(library, ec)) written_with_library.push_back(platform::ToUtf8(std::wstring(key) + L" " + std::wstring(name)));
  });
  const int code = engine_->Run();
  platform::reg::SetWriteObserverForTesting({});
  EXPECT_EQ(code, 0);
  EXPECT_GT(writes, 10);
  EXPECT_EQ(written_with_library, std::vector<std::string>{});
  EXPECT_EQ(ReadFile(library), "lib");
  EXPECT_EQ(CountLinks(Desktop()), 1);
  EXPECT_EQ(CountLinks(StartMenu()), 1);
  const std::vector<std::string> messages = log_.Messages();
  const auto synced = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("sync point: the install's files and records are on disk", 0) == 0;
  });
  const auto restored = std::find(messages.begin(), messages.end(),
                                  std::string("the store UI library is restored: the product runs in normal mode"));
  ASSERT_NE(synced, messages.end());
  ASSERT_NE(restored, messages.end());
  EXPECT_LT(synced, restored);
}

// A switch killed at any moment between two of its writes (before each value it writes, with
// whatever it did since the last one, such as a link made, and after the last one) leaves the
// product either in reduced mode or switched whole, and the next run completes it: the records,
// links and files of an uninterrupted switch, nothing of the killed run left beside them.
TEST_F(ReinstallTest, ASwitchKilledBetweenAnyTwoOfItsWritesIsCompletedByTheNextRun) {
  GlobalConfig& c = GlobalConfig::Instance();
  c.install_config.create_desktop_link = 1;
  c.install_config.create_start_menu_link = 1;
  // A fresh machine of its own in reduced mode, for each run of the test.
  auto reduced_mode_machine = [&]() {
    auto machine = std::make_unique<quorvas_test::TempRoot>();
    MakeReducedModeMachine();
    fs::create_directories(StartMenu());
    WriteFile(Backup(), "lib");
    c.exit_code = 0;
    return machine;
  };
  auto outcome = [&]() {
    return quorvas_test::MachineOutcome(
        {{HKEY_LOCAL_MACHINE, "HKLM", L"SOFTWARE"}, {HKEY_CURRENT_USER, "HKCU", L"SOFTWARE"}},
        {{Desktop(), "desktop"},
         {StartMenu(), "start menu"},
         {Host(MultiInst::GetComponentDir(ComponentType::Application)), "application"},
         {Backup().parent_path(), "user"}});
  };

  // The uninterrupted switch, and how many values it writes.
  std::vector<std::string> expected;
  int writes = 0;
  {
    const auto machine = reduced_mode_machine();
    ASSERT_FALSE(HasFatalFailure());
    platform::reg::SetBeforeWriteObserverForTesting([&](HKEY, std::wstring_view, std::wstring_view) { ++writes; });
    const int code = std::make_unique<Reinstall>(front_)->Run();
    platform::reg::SetBeforeWriteObserverForTesting({});
    ASSERT_EQ(code, 0);
    expected = outcome();
  }
  ASSERT_GT(writes, 10);
  const fs::path application = Host(MultiInst::GetComponentDir(ComponentType::Application));
  ASSERT_NE(std::find(expected.begin(), expected.end(),
                      "application/" + fs::relative(Library(), application).string() + " 3"),
            expected.end())
      << "the uninterrupted switch restored no library";

  const quorvas_test::TempDir scratch;
  // Stop 1 to `writes`: killed just before that write; stop `writes` + 1: just after the last one.
  for (int stop = 1; stop <= writes + 1; ++stop) {
    SCOPED_TRACE(fmt::format("killed at stop {} of {}", stop, writes + 1));
    const auto machine = reduced_mode_machine();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path killed = scratch.path() / fmt::format("killed-{}", stop);
    const std::optional<std::string> child = quorvas_test::RunInChild({}, [&]() -> std::string {
      int seen = 0;
      auto kill_at = [&](int at) {
        if (++seen != at) return;
        WriteFile(killed, "");
        ::raise(SIGKILL);
      };
      if (stop <= writes) {
        platform::reg::SetBeforeWriteObserverForTesting([&](HKEY, std::wstring_view, std::wstring_view) { kill_at(stop); });
      } else {
        platform::reg::SetWriteObserverForTesting([&](HKEY, std::wstring_view, std::wstring_view) { kill_at(writes); });
      }
      return fmt::format("the switch ended with {}", std::make_unique<Reinstall>(front_)->Run());
    });
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(fs::exists(killed)) << *child;

    // The restored library says the product runs in normal mode: only a whole switch may leave it.
    std::error_code ec;
    if (fs::exists(Library(), ec)) {
      EXPECT_EQ(quorvas_test::OutcomeDifference(expected, outcome()), "") << "the library is back before the rest";
    }
    // The next run.
    ResetInstallStateForTesting();
    if (IsReinstall()) {
      c.exit_code = 0;
      EXPECT_EQ(std::make_unique<Reinstall>(front_)->Run(), 0);
    }
    EXPECT_EQ(quorvas_test::OutcomeDifference(expected, outcome()), "");
  }
}

// The product's stored state (the install-state store) says "Installed" before the library, the
// switch's done mark, takes its place: a switch killed between the two leaves reduced mode, which
// the next run switches again, never a switched product whose stored state says "paused".
TEST_F(ReinstallTest, TheStoredStateSaysInstalledBeforeTheLibraryIsBack) {
  WriteFile(Backup(), "lib");
  const fs::path library = Library();
  // Every stored state, as the store holds it.
  const auto stored = [] {
    std::vector<std::string> states;
    const fs::path path = platform::HostPath(MultiInst::GetAppDataSubDir(4) + L"\\install_states.db");
    std::error_code ec;
    if (!fs::exists(path, ec)) return states;
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT install_state FROM install_states");
    while (q.executeStep()) states.push_back(json::parse(q.getColumn(0).getString()).value("status", ""));
    return states;
  };
  std::vector<std::string> at_landing;
  bool landed = false;
  platform::SetBeforeLandingObserverForTesting([&](const fs::path&, const fs::path& target) {
    if (target != library) return;
    landed = true;
    at_landing = stored();
  });
  const int code = engine_->Run();
  platform::SetBeforeLandingObserverForTesting({});
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(landed);
  EXPECT_EQ(at_landing, std::vector<std::string>{"Installed"});
  EXPECT_EQ(stored(), std::vector<std::string>{"Installed"});
  EXPECT_EQ(ReadFile(library), "lib");
}

// A product in reduced mode whose done mark (the product's machine "Version") is missing is an
// unfinished install: the run installs it again, never switches it (a switch writes no done mark).
TEST_F(ReinstallTest, AnUnfinishedInstallInReducedModeIsInstalledNotSwitched) {
  ASSERT_TRUE(win_util::RegDeleteValue(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), L"Version"));
  ResetInstallStateForTesting();
  EXPECT_TRUE(IsInstalled());
  EXPECT_TRUE(IsInstallUnfinished());
  EXPECT_FALSE(IsReinstall());
  EXPECT_FALSE(IsInstalledNormally());
}

TEST_F(ReinstallTest, MissingBackupFailsWithExitCode10AndDoesNothingElse) {
  platform::ScopedFakeClock clock;
  GlobalConfig::Instance().install_config.create_desktop_link = 1;
  auto store = IpcPeer({"serve", "--as", "AppStore", "--handle", "10011"});
  ASSERT_TRUE(store->WaitReady());

  EXPECT_EQ(engine_->Run(), 10);
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 10);
  EXPECT_EQ(front_->states(), (std::vector<int32_t>{1, 5, 100}));
  EXPECT_EQ(log_.Count("switch to normal mode fail"), 1);
  // Ten tries, 1000 ms apart, the sleep after the last one included.
  EXPECT_EQ(clock->Sleeps(), std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(1000)));

  // Nothing of the later steps ran, and the product's registry stays.
  EXPECT_FALSE(fs::exists(Library()));
  EXPECT_EQ(CountLinks(Desktop()), 0);
  EXPECT_FALSE(String(HKEY_CURRENT_USER, L"Software\\Classes\\.apk", L"").has_value());
  EXPECT_FALSE(String(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvas",
                      L"DisplayVersion")
                   .has_value());
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0) + L"\\Switch", L"Mark"), L"kept");
  EXPECT_FALSE(store->ReadLine(std::chrono::milliseconds(300)));
  EXPECT_EQ(ReportsNamed("installer_install_start").size(), 1u);
}

TEST_F(ReinstallTest, RestoreOverwritesAnExistingLibraryAndKeepsTheBackup) {
  WriteFile(Library(), "old library, longer than the new one");
  WriteFile(Backup(), "new");
  EXPECT_TRUE(store_ui::support::RestoreStoreUiDll());
  EXPECT_EQ(ReadFile(Library()), "new");
  EXPECT_EQ(ReadFile(Backup()), "new");
  // No temporary file is left beside the library.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(Library().parent_path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 3);  // QuorvasStore.exe, Quorvas.exe, store_ui_dll.dll
}

// The switch's sweep beside the library takes only a copy of the exact shape a switch makes
// ("<library>.switch." and 12 lower-case hex digits) that no switch holds, never the user's files
// whose names start the same way.
TEST_F(ReinstallTest, RestoreSweepsOnlyASwitchsOwnCopiesBesideTheLibrary) {
  WriteFile(Backup(), "new");
  const fs::path folder = Library().parent_path();
  const std::string prefix = Library().filename().string() + ".switch.";
  const fs::path left = folder / (prefix + "0123456789ab");  // a killed switch's copy
  WriteFile(left, "copy");
  const std::vector<std::string> users = {prefix + "notes", prefix + "0123456789abc", prefix + "0123456789AB",
                                          prefix + "bak"};
  for (const std::string& user : users) WriteFile(folder / user, "the user's own");
  EXPECT_TRUE(store_ui::support::RestoreStoreUiDll());
  EXPECT_EQ(ReadFile(Library()), "new");
  EXPECT_FALSE(fs::exists(left));
  for (const std::string& user : users) EXPECT_EQ(ReadFile(folder / user), "the user's own") << user;
}

TEST_F(ReinstallTest, BackupThatIsNoFileCannotBeRestored) {
  platform::ScopedFakeClock clock;
  fs::create_directories(Backup());
  EXPECT_FALSE(store_ui::support::RestoreStoreUiDll());
  EXPECT_EQ(clock->TotalSlept(), std::chrono::milliseconds(10000));
  EXPECT_FALSE(fs::exists(Library()));
}

TEST(NormalModeOptionsTest, OptionsAndShowStoreFlagsFromTheInstallConfig) {
  InstallConfig& c = GlobalConfig::Instance().install_config;
  const InstallConfig saved = c;
  struct Case {
    int32_t pullup_type;
    const char* flags;
  } cases[] = {{1, R"({"show_main_window":true,"show_tray":true})"},
               {0, R"({"show_main_window":false,"show_tray":true})"},
               {2, R"({"show_main_window":false,"show_tray":true})"},
               {3, R"({"show_main_window":false,"show_tray":false})"}};
  for (const Case& k : cases) {
    c.pullup_type = k.pullup_type;
    const NormalModeOptions o = MakeNormalModeOptions();
    EXPECT_EQ(json(ShowStoreFlags{o.show_tray, o.show_main_window}).dump(), k.flags) << k.pullup_type;
  }
  for (int32_t value : {0, 1, 2, -1}) {
    c.create_desktop_link = value;
    c.create_start_menu_link = value;
    const NormalModeOptions o = MakeNormalModeOptions();
    EXPECT_EQ(o.desktop_link, value == 1) << value;
    EXPECT_EQ(o.start_menu_link, value == 1) << value;
  }
  EXPECT_EQ(json(ShowStoreFlags{}).dump(), "null");
  EXPECT_EQ(json(ShowStoreFlags{true, std::nullopt}).dump(), R"({"show_tray":true})");
  c = saved;
}

}  // namespace
}  // namespace engine2_test
