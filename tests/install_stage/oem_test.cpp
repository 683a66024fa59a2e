// OEM counter, the store's links and the installer's single-instance check.
#include "common/util/process_util.h"
#include "global_config.h"
#include "platform/desktop/shell_link.h"
#include "platform/files/special_folders.h"
#include "stage_fixture.h"
#include "support/process_log.h"
#include "tool/oem.h"

namespace stage_test {
namespace {

// Initialised at namespace scope so the log starts during static initialisation, before any test
// runs; the value itself is never read.
[[maybe_unused]] const bool kLogFirst = quorvas_test::StartLogBeforeTests();

// One key path serves two roots: the OEM counter and InstallPath live under HKEY_LOCAL_MACHINE,
// while the Mark and Env\Values subkeys live under HKEY_CURRENT_USER.
const std::wstring kProductKey = L"SOFTWARE\\Halcyte\\Quorvas";

class OemTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    // UpdateOemCounter writes at most once per process (see CounterIsUpdatedOncePerProcess), so
    // each test clears the flag to start as a fresh process would.
    oem::GetOemChannelFlags().updated = false;  // a new process
  }
};

TEST_F(OemTest, FlagTable) {
  const auto& flags = oem::GetOemChannelFlags().flags;
  // Each channel has its own power of two, so several channels can be OR-ed into one counter
  // without overlap.
  EXPECT_EQ(flags, (std::map<std::string, int64_t>{{"zvk", 1}, {"zod", 2}, {"zove", 4}, {"durireru", 8}}));
}

TEST_F(OemTest, CounterAddsTheChannelBit) {
  struct Case {
    std::optional<uint64_t> stored;
    uint64_t expected;
  };
  // Worked cases for channel "zvk" (bit 1): no stored value gives 1; stored 6 (zod|zove) gives 6|1
  // = 7; stored 8 (durireru) gives 8|1 = 9. Bits already set are kept.
  for (const Case& c : std::vector<Case>{{std::nullopt, 1}, {6, 7}, {8, 9}}) {
    SCOPED_TRACE(c.expected);
    // Each call uses up the once-per-process update, so every case resets the flag.
    oem::GetOemChannelFlags().updated = false;
    // The tree is deleted so that the nullopt case truly starts with no OemCounter value.
    win_util::RegDeleteTree(HKEY_LOCAL_MACHINE, kProductKey);
    if (c.stored) win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"OemCounter", *c.stored);
    oem::UpdateOemCounter("zvk");
    EXPECT_EQ(Qword(HKEY_LOCAL_MACHINE, kProductKey, L"OemCounter"), c.expected);
  }
}

TEST_F(OemTest, UnchangedCounterIsNotWritten) {
  win_util::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"OemCounter", 1);
  // HiveWrites counts writes made while it lives. The stored 1 already holds the zvk bit, so 1|1 =
  // 1 and the counter is not rewritten.
  HiveWrites writes;
  oem::UpdateOemCounter("zvk");
  EXPECT_EQ(writes.Count("oemcounter"), 0);
  EXPECT_EQ(Qword(HKEY_LOCAL_MACHINE, kProductKey, L"OemCounter"), 1u);
}

TEST_F(OemTest, CounterIsUpdatedOncePerProcess) {
  HiveWrites writes;
  oem::UpdateOemCounter("zvk");
  // The "zod" call would make 1|2 = 3, but the first call already used the update, so the value
  // stays 1 and only one write is counted.
  oem::UpdateOemCounter("zod");
  EXPECT_EQ(writes.Count("oemcounter"), 1);
  EXPECT_EQ(Qword(HKEY_LOCAL_MACHINE, kProductKey, L"OemCounter"), 1u);

  // An unknown name still uses up the process's one update.
  oem::GetOemChannelFlags().updated = false;
  // "nobody" is not in the flag table. The following "zove" call (bit 4) still writes nothing, so
  // the count of 1 is the first call's write.
  oem::UpdateOemCounter("nobody");
  oem::UpdateOemCounter("zove");
  EXPECT_EQ(writes.Count("oemcounter"), 1);
  EXPECT_EQ(Qword(HKEY_LOCAL_MACHINE, kProductKey, L"OemCounter"), 1u);
}

TEST_F(OemTest, DesktopLinkWithMark) {
  // Client type 4 gets the short link name and other types get the long one, as the expected name
  // below shows.
  for (int32_t client_type : {1, 4}) {
    SCOPED_TRACE(client_type);
    MultiInst::SetClientType(client_type);
    // The Mark subkey is cleared so each round starts with no desktop-link mark.
    win_util::RegDeleteTree(HKEY_CURRENT_USER, kProductKey + L"\\Mark");
    shortcut::CreateStoreDesktopLinkWithMark();
    const std::wstring name = client_type == 4 ? L"栈果仓：小游戏盒子" : L"vu栈果仓-畅玩手机软件游戏";
    const std::wstring link_path =
        platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory) + L"\\" + name + L".lnk";
    auto link = platform::shell::LoadShellLink(link_path);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->target, L"C:\\Program Files\\Halcyte\\Quorvas\\Application\\QuorvasLauncher.exe");
    // The desktop link passes --from "2", and the argument string keeps its trailing space.
    EXPECT_EQ(link->arguments, L"--from \"2\" --launch-proc-name \"QuorvasStore.exe\" ");
    EXPECT_EQ(link->description, L"");
    EXPECT_EQ(link->icon_location, L"");
    EXPECT_EQ(String(HKEY_CURRENT_USER, kProductKey + L"\\Env\\Values", L"LastLnk"), name);
    EXPECT_EQ(Qword(HKEY_CURRENT_USER, kProductKey + L"\\Mark", L"zidaz.sdk.desktop_link.mark"), 1u);
  }
}

// Unlike the desktop link, the start-menu link keeps the long default name even for client type 4.
// It also writes no LastLnk, and the second argument becomes the --from value.
TEST_F(OemTest, StartMenuLinkKeepsTheDefaultNameAndFailsWithoutItsFolder) {
  MultiInst::SetClientType(4);
  const std::wstring folder = platform::SpecialFolderPath(platform::Csidl::kCommonPrograms, false);
  // The link writer does not create this folder, so with the folder removed the first call must
  // fail.
  fs::remove_all(Host(folder));
  EXPECT_FALSE(shortcut::CreateStoreDesktopLink(util::CreateStartMenuShortcut, 4));
  fs::create_directories(Host(folder));
  EXPECT_TRUE(shortcut::CreateStoreDesktopLink(util::CreateStartMenuShortcut, 4));
  auto link = platform::shell::LoadShellLink(folder + L"\\vu栈果仓-畅玩手机软件游戏.lnk");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->arguments, L"--from \"4\" --launch-proc-name \"QuorvasStore.exe\" ");
  EXPECT_FALSE(String(HKEY_CURRENT_USER, kProductKey + L"\\Env\\Values", L"LastLnk"));
}

// A mark stands for what is there: a desktop link that cannot be written (its name taken by a
// folder, a desktop folder that is no folder) leaves no mark and no "LastLnk", and a line with its
// cause; the link step goes on (a later one makes the link) and reports no record failed.
TEST_F(OemTest, ADesktopLinkThatIsNotMadeSetsNoMarkAndSaysWhy) {
  const std::wstring desktop = platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory);
  const std::wstring launcher = shortcut::StoreLauncherPath();
  // A launcher file must exist, because the link step makes no links without one (see
  // TheLinkStepLinksOnlyToALauncherThatIsThere).
  fs::create_directories(Host(launcher).parent_path());
  std::ofstream(Host(launcher)) << "launcher";
  struct Case {
    const char* label;
    std::function<void()> spoil;
  };
  // Each case blocks the desktop link differently. The first puts a non-empty folder where the
  // link's .desktop file would be written; the second replaces the desktop folder with a regular
  // file.
  const std::vector<Case> cases = {
      {"its name taken by a folder",
       [&] { fs::create_directories(Host(desktop) / "vu栈果仓-畅玩手机软件游戏.desktop" / "x"); }},
      {"the desktop folder is a file",
       [&] {
         fs::remove_all(Host(desktop));
         std::ofstream(Host(desktop)) << "not a folder";
       }},
  };
  MultiInst::SetClientType(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole product key is cleared so a mark or LastLnk left by the previous case cannot
    // satisfy the checks.
    win_util::RegDeleteTree(HKEY_CURRENT_USER, kProductKey);
    c.spoil();
    quorvas_test::LogWatch log;
    std::string failed;
    // The step still answers true with nothing in failed: a link that cannot be written is logged,
    // but it is not a record failure.
    EXPECT_TRUE(shortcut::CreateStoreLinks({.desktop = true, .start_menu = false}, &failed));
    EXPECT_EQ(failed, "");
    EXPECT_FALSE(Qword(HKEY_CURRENT_USER, kProductKey + L"\\Mark", L"zidaz.sdk.desktop_link.mark"));
    EXPECT_FALSE(String(HKEY_CURRENT_USER, kProductKey + L"\\Env\\Values", L"LastLnk"));
    // Only the prefix is matched, because the Win32 error code and its text follow it.
    EXPECT_EQ(log.CountPrefix("the link " + platform::ToUtf8(desktop) + "\\vu栈果仓-畅玩手机软件游戏.lnk cannot be written: Win32 error "), 1)
        << log.Text();
    EXPECT_EQ(log.Count("the desktop link is not made: its mark is not set"), 1);
    // The spoiled desktop is removed so the next case and later tests start without it.
    fs::remove_all(Host(desktop));
  }
}

// The link step's records: "LastLnk" and the desktop-link mark that the hive refuses are named
// (the step answers false), and neither is written for a link that is not there.
TEST_F(OemTest, ALinkRecordTheHiveRefusesIsNamed) {
  const std::wstring launcher = shortcut::StoreLauncherPath();
  fs::create_directories(Host(launcher).parent_path());
  std::ofstream(Host(launcher)) << "launcher";
  MultiInst::SetClientType(1);
  struct Case {
    const char* refused;
    const char* named;
  };
  // Each case pairs the hive value name to refuse (lower case, as HiveWrites matches it) with the
  // label the step puts in failed.
  for (const Case& c : std::vector<Case>{{"lastlnk", "LastLnk"}, {"zidaz.sdk.desktop_link.mark", "desktop-link mark"}}) {
    SCOPED_TRACE(c.refused);
    win_util::RegDeleteTree(HKEY_CURRENT_USER, kProductKey);
    std::string failed;
    {
      // The block scopes HiveWrites, so the refusal ends before the retry below.
      HiveWrites writes(HKEY_CURRENT_USER);
      writes.FailValue(c.refused);
      EXPECT_FALSE(shortcut::CreateStoreLinks({.desktop = true, .start_menu = true}, &failed));
    }
    EXPECT_EQ(failed, c.named);
    // No mark for a link whose record is missing: the next link step makes it again.
    EXPECT_FALSE(Qword(HKEY_CURRENT_USER, kProductKey + L"\\Mark", L"zidaz.sdk.desktop_link.mark"));
    failed.clear();
    // With the hive accepting writes again, the retry makes the link and then writes both records,
    // because no mark was left to stop it.
    EXPECT_TRUE(shortcut::CreateStoreLinks({.desktop = true, .start_menu = true}, &failed));
    EXPECT_EQ(Qword(HKEY_CURRENT_USER, kProductKey + L"\\Mark", L"zidaz.sdk.desktop_link.mark"), 1u);
    EXPECT_EQ(String(HKEY_CURRENT_USER, kProductKey + L"\\Env\\Values", L"LastLnk"), L"vu栈果仓-畅玩手机软件游戏");
  }
}

// The link step makes a link only to a launcher that is there; without one it makes none, sets
// no mark, leaves "LastLnk" alone and names the launcher in one log line, its control characters
// escaped like every value.
TEST_F(OemTest, TheLinkStepLinksOnlyToALauncherThatIsThere) {
  // A folder at the launcher's path counts as missing, just like no file at all.
  enum class Launcher { kNone, kFile, kFolder };
  struct Case {
    const char* label;
    std::wstring install_path;
    Launcher launcher;
    shortcut::StoreLinks links;
    bool desktop_link;
    bool start_menu_link;
    const char* logged;  // the one line about the launcher, or none
  };
  const std::wstring kDefault = L"C:\\Program Files\\Halcyte\\Quorvas";
  // The control-character case expects ESC to be logged as the text \x1b. The last case asks for
  // no link, so no launcher check is logged.
  const std::vector<Case> cases = {
      {"launcher there", kDefault, Launcher::kFile, {true, true}, true, true, nullptr},
      {"launcher there, start menu only", kDefault, Launcher::kFile, {false, true}, false, true, nullptr},
      {"no launcher", kDefault, Launcher::kNone, {true, true}, false, false,
       "store links not made: the launcher C:\\Program Files\\Halcyte\\Quorvas\\Application\\QuorvasLauncher.exe "
       "is missing"},
      {"a folder in the launcher's place", kDefault, Launcher::kFolder, {true, false}, false, false,
       "store links not made: the launcher C:\\Program Files\\Halcyte\\Quorvas\\Application\\QuorvasLauncher.exe "
       "is missing"},
      {"no launcher under a folder with a control character", L"C:\\Q\x1b[2J", Launcher::kNone, {false, true}, false,
       false, "store links not made: the launcher C:\\Q\\x1b[2J\\Application\\QuorvasLauncher.exe is missing"},
      {"no launcher, no link asked for", kDefault, Launcher::kNone, {false, false}, false, false, nullptr},
  };
  const std::wstring desktop = platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory);
  const std::wstring start_menu = platform::SpecialFolderPath(platform::Csidl::kCommonPrograms, false);
  MultiInst::SetClientType(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The desktop is emptied and the start-menu folder is recreated empty, since the start-menu
    // writer fails without its folder.
    fs::remove_all(Host(desktop));
    fs::remove_all(Host(start_menu));
    fs::create_directories(Host(start_menu));
    win_util::RegDeleteTree(HKEY_CURRENT_USER, kProductKey);
    // StoreLauncherPath follows InstallPath, giving InstallPath +
    // \Application\QuorvasLauncher.exe, as the expected log lines show.
    ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", c.install_path));
    const fs::path launcher = Host(shortcut::StoreLauncherPath());
    // The launcher's folder is removed so a file or folder from the previous case cannot leak into
    // this one.
    fs::remove_all(launcher.parent_path());
    if (c.launcher == Launcher::kFile) {
      fs::create_directories(launcher.parent_path());
      std::ofstream(launcher) << "launcher";
    } else if (c.launcher == Launcher::kFolder) {
      fs::create_directories(launcher);
    }
    quorvas_test::LogWatch log;

    // The return value is not checked; only the links, records and log are compared.
    shortcut::CreateStoreLinks(c.links);

    const std::wstring name = L"vu栈果仓-畅玩手机软件游戏";
    EXPECT_EQ(platform::shell::ShellLinkExists(desktop + L"\\" + name + L".lnk"), c.desktop_link);
    EXPECT_EQ(platform::shell::ShellLinkExists(start_menu + L"\\" + name + L".lnk"), c.start_menu_link);
    // The mark and LastLnk follow the desktop link alone, so the start-menu-only case sets
    // neither.
    EXPECT_EQ(Qword(HKEY_CURRENT_USER, kProductKey + L"\\Mark", L"zidaz.sdk.desktop_link.mark").has_value(),
              c.desktop_link);
    EXPECT_EQ(String(HKEY_CURRENT_USER, kProductKey + L"\\Env\\Values", L"LastLnk").has_value(), c.desktop_link);
    EXPECT_EQ(log.CountPrefix("store links not made"), c.logged ? 1 : 0);
    if (c.logged) {
      EXPECT_EQ(log.Count(c.logged), 1);
    }
  }
}

// Each store link's mark is set only once its link is there: a link a run's step could not make
// (a folder at its name) is made by the next step, and one the user removed after it was made is
// not made again.
TEST_F(OemTest, ALinkIsMadeUntilItWasMadeOnceAndThenNeverAgain) {
  const std::wstring launcher = shortcut::StoreLauncherPath();
  fs::create_directories(Host(launcher).parent_path());
  std::ofstream(Host(launcher)) << "launcher";
  MultiInst::SetClientType(1);
  GlobalConfig& config = GlobalConfig::Instance();
  config.desktop_link_changed = false;
  // GlobalConfig is a shared instance, so install_config is saved here and restored at the end of
  // the test.
  const InstallConfig saved = config.install_config;
  struct Case {
    const char* label;
    std::wstring folder;
    const wchar_t* mark;
  };
  const std::vector<Case> cases = {
      {"the desktop link", platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory),
       L"zidaz.sdk.desktop_link.mark"},
      {"the start-menu link", platform::SpecialFolderPath(platform::Csidl::kCommonPrograms),
       L"zidaz.sdk.start_menu_link.mark"},
  };
  const std::wstring link_name = L"\\vu栈果仓-畅玩手机软件游戏.lnk";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    win_util::RegDeleteTree(HKEY_CURRENT_USER, kProductKey);
    // The pointer comparison is true only for the first case, because c is that very element. So
    // case 0 asks only for the desktop link and case 1 only for the start-menu link.
    config.install_config.create_desktop_link = c.mark == cases[0].mark ? 1 : 0;
    config.install_config.create_start_menu_link = c.mark == cases[0].mark ? 0 : 1;
    const fs::path taken = platform::shell::LinkFilePath(c.folder + link_name);
    // A folder with a child at the link's file blocks the write. The run still answers true but
    // sets no mark.
    fs::create_directories(taken / "x");
    EXPECT_TRUE(shortcut::CreateRunStoreLinks());
    EXPECT_FALSE(Qword(HKEY_CURRENT_USER, kProductKey + L"\\Mark", c.mark));

    fs::remove_all(taken);
    // Once the blocker is gone, the next run makes the link and sets its mark to 1.
    EXPECT_TRUE(shortcut::CreateRunStoreLinks());
    EXPECT_TRUE(platform::shell::ShellLinkExists(c.folder + link_name));
    EXPECT_EQ(Qword(HKEY_CURRENT_USER, kProductKey + L"\\Mark", c.mark), 1u);

    // This stands for the user removing the link. The mark stays set, so the following run does
    // not make the link again.
    ASSERT_EQ(platform::shell::DeleteShellLink(c.folder + link_name), 0u);
    EXPECT_TRUE(shortcut::CreateRunStoreLinks());
    EXPECT_FALSE(platform::shell::ShellLinkExists(c.folder + link_name));
  }
  config.install_config = saved;
}

// The release calls below show the mutex names. Kinds 0 and 2 share "QuorvasInstaller.exe"
// whatever the first argument, so 3000 still finds it held. Kind 1 uses
// "QuorvasInstaller.exe-2000", and without the Global prefix that is a separate mutex.
TEST_F(OemTest, SingleInstancePerKindOfRun) {
  using util::MutexClaim;
  EXPECT_EQ(CheckInstallerSingleInstance(2000, 0, true), MutexClaim::kCreated);
  EXPECT_EQ(CheckInstallerSingleInstance(2000, 1, true), MutexClaim::kCreated);  // download-only: its own mutex
  EXPECT_EQ(CheckInstallerSingleInstance(3000, 2, false), MutexClaim::kHeld);    // normal runs share one
  EXPECT_EQ(CheckInstallerSingleInstance(2000, 1, true), MutexClaim::kHeld);
  EXPECT_EQ(CheckInstallerSingleInstance(2000, 1, false), MutexClaim::kCreated);  // no "Global\" prefix: another name
  // All three mutexes are released so later tests can claim them again; each release answers true.
  EXPECT_TRUE(util::ReleaseGlobalMutex("QuorvasInstaller.exe", true));
  EXPECT_TRUE(util::ReleaseGlobalMutex("QuorvasInstaller.exe-2000", true));
  EXPECT_TRUE(util::ReleaseGlobalMutex("QuorvasInstaller.exe-2000", false));
}

}  // namespace
}  // namespace stage_test
