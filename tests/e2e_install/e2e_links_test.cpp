// End to end: the store's links that the real QuorvasInstaller makes at the end of a run. The link
// step runs whatever the run's outcome, but makes a link, and sets the desktop-link mark, only
// when the launcher the links start is there. Each failed run is the cheapest one: a component
// list answered 500, whose series of tries gives up at once.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "platform/files/root.h"
#include "platform/desktop/shell_link.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "support/files.h"
#include "support/backend_process.h"
#include "support/installer_process.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvas_test::BackendProcess;
using quorvas_test::InstallerLog;
using quorvas_test::RunResult;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

constexpr char kListPath[] = "/v3/zidaz_client_update";
constexpr wchar_t kLauncher[] = L"C:\\Program Files\\Halcyte\\Quorvas\\Application\\QuorvasLauncher.exe";
// Application only (engine type 3): the one component that holds the launcher.
const std::vector<std::string> kSilentInstall = {"--mode=2", "--engine-type=3", "--pullup-type=0"};

// The targets of the links in a special folder.
std::vector<std::wstring> LinkTargets(platform::Csidl folder) {
  return quorvas_test::LinkTargetsIn(platform::HostPath(platform::SpecialFolderPath(folder, false)));
}

bool Marked(const wchar_t* mark) {
  return win_util::RegReadQword(HKEY_CURRENT_USER, L"SOFTWARE\\Halcyte\\Quorvas\\Mark", mark, 0) == 1;
}

bool DesktopLinkMarked() { return Marked(L"zidaz.sdk.desktop_link.mark"); }

// The targets of the links that are plain files in a special folder.
std::vector<std::wstring> LinkFileTargets(platform::Csidl folder) {
  std::vector<std::wstring> targets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(platform::HostPath(platform::SpecialFolderPath(folder, false)), ec)) {
    if (entry.path().extension() != ".desktop" || !entry.is_regular_file(ec)) continue;
    fs::path link = entry.path();
    const std::optional<platform::shell::ShellLink> read =
        platform::shell::LoadShellLink(platform::WinPath(link.replace_extension(".lnk")));
    targets.push_back(read ? read->target : L"<unreadable>");
  }
  return targets;
}

class E2eLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    ASSERT_TRUE(backend_.ok()) << "quorvas-backend --demo did not start";
  }
  void TearDown() override { ::unsetenv("QUORVAS_FAKE_LOG"); }

  RunResult Run() { return quorvas_test::RunInstaller(kSilentInstall, scratch_.path() / "installer.out"); }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
};

// A failed run with no launcher makes no link, sets no desktop-link mark and says so once; the
// good install after it in the same machine then makes both links and the mark. A launcher that
// an earlier install left gets its links from a failed run too.
TEST_F(E2eLinksTest, AFailedRunLinksOnlyToALauncherThatIsThere) {
  struct Case {
    const char* label;
    bool launcher_stands;
  };
  const std::vector<std::wstring> kLinked = {kLauncher};
  const std::vector<std::wstring> kNone;
  const std::string kMissing = "store links not made: the launcher " + platform::ToUtf8(kLauncher) + " is missing";
  for (const Case& c : {Case{"nothing installed", false}, Case{"an earlier install's launcher stands", true}}) {
    SCOPED_TRACE(c.label);
    TempRoot machine;
    backend_.ConfigurePlatform();
    backend_.WriteFaults({{kListPath, {{"status", 500}}}});
    ASSERT_TRUE(platform::SetSetting("/http/component_list_deadline_ms", 1));
    if (c.launcher_stands) {
      fs::create_directories(platform::HostPath(kLauncher).parent_path());
      std::ofstream(platform::HostPath(kLauncher)) << "launcher";
    }
    const RunResult failed = Run();
    ASSERT_EQ(failed.exit_code, 1) << failed.output << InstallerLog();
    EXPECT_EQ(LinkTargets(platform::Csidl::kDesktopDirectory), c.launcher_stands ? kLinked : kNone);
    EXPECT_EQ(LinkTargets(platform::Csidl::kCommonPrograms), c.launcher_stands ? kLinked : kNone);
    EXPECT_EQ(DesktopLinkMarked(), c.launcher_stands);
    const std::vector<std::string> messages = quorvas_test::LastRunMessages(InstallerLog());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kMissing), c.launcher_stands ? 0 : 1) << InstallerLog();
    if (c.launcher_stands) continue;

    backend_.WriteFaults(json::object());
    ASSERT_TRUE(platform::SetSetting("/http/component_list_deadline_ms", 60000));
    const RunResult good = Run();
    ASSERT_EQ(good.exit_code, 0) << good.output << InstallerLog();
    EXPECT_TRUE(fs::is_regular_file(platform::HostPath(kLauncher)));
    EXPECT_EQ(LinkTargets(platform::Csidl::kDesktopDirectory), kLinked);
    EXPECT_EQ(LinkTargets(platform::Csidl::kCommonPrograms), kLinked);
    EXPECT_TRUE(DesktopLinkMarked());
  }
}

// A link the run asked for and could not make (a folder stands at its name) leaves its mark unset
// while the run ends with the product installed; the next plain run, on the installed product,
// makes the link and sets its mark; once the user removed it, no later run makes it again.
TEST_F(E2eLinksTest, ALinkThatCouldNotBeMadeIsMadeByTheNextRunAndOneTheUserRemovedStaysRemoved) {
  struct Case {
    const char* label;
    platform::Csidl folder;
    const wchar_t* mark;
  };
  const std::vector<std::wstring> kLinked = {kLauncher};
  const std::vector<std::wstring> kNone;
  // Both names a store link may have (by the client type), so whichever the run uses is taken.
  const std::vector<std::string> kNames = {"vu栈果仓-畅玩手机软件游戏.desktop", "栈果仓：小游戏盒子.desktop"};
  for (const Case& c : {Case{"the desktop link", platform::Csidl::kDesktopDirectory, L"zidaz.sdk.desktop_link.mark"},
                        Case{"the start-menu link", platform::Csidl::kCommonPrograms,
                             L"zidaz.sdk.start_menu_link.mark"}}) {
    SCOPED_TRACE(c.label);
    TempRoot machine;
    backend_.ConfigurePlatform();
    const fs::path folder = platform::HostPath(platform::SpecialFolderPath(c.folder, true));
    for (const std::string& name : kNames) fs::create_directories(folder / name / "taken");

    const RunResult refused = Run();
    ASSERT_EQ(refused.exit_code, 0) << refused.output << InstallerLog();
    EXPECT_EQ(LinkFileTargets(c.folder), kNone);
    EXPECT_FALSE(Marked(c.mark));
    const std::vector<std::string> messages = quorvas_test::LastRunMessages(InstallerLog());
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) {
                              return m.rfind("the link " + platform::ToUtf8(platform::WinPath(folder)), 0) == 0 &&
                                     m.find(" cannot be written: Win32 error ") != std::string::npos;
                            }),
              1)
        << InstallerLog();

    for (const std::string& name : kNames) fs::remove_all(folder / name);
    const RunResult plain = Run();
    ASSERT_EQ(plain.exit_code, 0) << plain.output << InstallerLog();
    EXPECT_EQ(LinkFileTargets(c.folder), kLinked) << InstallerLog();
    EXPECT_TRUE(Marked(c.mark));
    if (c.folder == platform::Csidl::kDesktopDirectory) {
      EXPECT_NE(win_util::RegReadString(HKEY_CURRENT_USER, L"SOFTWARE\\Halcyte\\Quorvas\\Env\\Values", L"LastLnk", L""),
                L"");
    }

    // The user removes the link: it stays removed.
    for (const std::string& name : kNames) fs::remove_all(folder / name);
    const RunResult later = Run();
    ASSERT_EQ(later.exit_code, 0) << later.output << InstallerLog();
    EXPECT_EQ(LinkFileTargets(c.folder), kNone);
    EXPECT_TRUE(Marked(c.mark));
  }
}

}  // namespace
