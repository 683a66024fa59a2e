// Shell integration: the URL scheme, the firewall rule table, the ".apk" association, the links
// and the context-menu registration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/fd_io.h"
#include "platform/base/text.h"
#include "platform/files/part_file.h"
#include "platform/stores/firewall.h"
#include "platform/desktop/shell_link.h"
#include "platform/files/special_folders.h"
#include "stage_fixture.h"
#include "support/child_run.h"
#include "support/files.h"
#include "support/line_child.h"
#include "support/process_log.h"
#include "support/wait_for.h"
#include "tool/shell_integration.h"

namespace stage_test {
namespace {

namespace fw = platform::firewall;

class ShellTest : public StageTest {};

TEST_F(ShellTest, UrlSchemeHasItsSixValues) {
  const std::wstring p = L"C:\\Apps\\QuorvasLauncher.exe";
  for (int round = 0; round < 2; ++round) {  // a second registration rewrites the same values
    SCOPED_TRACE(round);
    EXPECT_TRUE(util::RegisterUrlProtocol(L"Quorvas", L"Quorvas class", p));
    EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"Quorvas", L""), L"Quorvas class");
    EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"Quorvas", L"URL Protocol"), p);
    EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"Quorvas\\DefaultIcon", L""), p + L",1");
    EXPECT_EQ(platform::reg::OpenKey(HKEY_CLASSES_ROOT, L"Quorvas\\shell"), 0u);
    EXPECT_EQ(platform::reg::OpenKey(HKEY_CLASSES_ROOT, L"Quorvas\\shell\\open"), 0u);
    EXPECT_FALSE(String(HKEY_CLASSES_ROOT, L"Quorvas\\shell", L""));  // keys only, no value
    EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"Quorvas\\shell\\open\\command", L""),
              L"\"C:\\Apps\\QuorvasLauncher.exe\" \"%1\"");
  }
  // The scheme lives in the user's classes.
  EXPECT_EQ(String(HKEY_CURRENT_USER, L"Software\\Classes\\Quorvas", L"URL Protocol"), p);
}

TEST_F(ShellTest, UrlSchemeAttemptsEveryWrite) {
  platform::reg::SetDeniedKeyForTesting(HKEY_CURRENT_USER, L"Software\\Classes\\Quorvas\\DefaultIcon");
  EXPECT_FALSE(util::RegisterUrlProtocol(L"Quorvas", L"Quorvas class", L"C:\\P.exe"));
  platform::reg::ClearDeniedKeysForTesting();
  EXPECT_FALSE(String(HKEY_CLASSES_ROOT, L"Quorvas\\DefaultIcon", L""));
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"Quorvas\\shell\\open\\command", L""), L"\"C:\\P.exe\" \"%1\"");
}

// ---- firewall ----

fw::Rule Only(const std::wstring& name) {
  std::vector<fw::Rule> found;
  for (const fw::Rule& r : fw::ListRules()) {
    if (r.name == name) found.push_back(r);
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? fw::Rule{} : found.front();
}

TEST_F(ShellTest, FirewallRuleIsAddedWithTheSpecifiedSettings) {
  FirewallRule::Add(L"Quorvas Installer", L"Z:\\opt\\QuorvasInstaller.exe");
  const fw::Rule rule = Only(L"Quorvas Installer");
  EXPECT_EQ(rule.application_name, L"Z:\\opt\\QuorvasInstaller.exe");
  EXPECT_EQ(rule.action, fw::kActionAllow);
  EXPECT_EQ(rule.profiles, 0x7FFFFFFF);
  EXPECT_TRUE(rule.enabled);
  EXPECT_EQ(rule.direction, fw::kDirectionIn);
  EXPECT_EQ(rule.protocol, fw::kProtocolAny);
  EXPECT_TRUE(fs::is_regular_file(platform::Root() / "firewall.db"));
}

TEST_F(ShellTest, FirewallRuleOfAnotherProgramIsUpdatedAndEnabled) {
  fw::Rule old;
  old.name = L"Quorvas Installer";
  old.application_name = L"C:\\old\\QuorvasInstaller.exe";
  old.action = fw::kActionAllow;
  old.direction = fw::kDirectionOut;  // kept: an update changes only program and state
  old.enabled = false;
  ASSERT_EQ(fw::AddRule(old), 0u);
  FirewallRule::Add(L"Quorvas Installer", L"C:\\new\\QuorvasInstaller.exe");
  const fw::Rule rule = Only(L"Quorvas Installer");
  EXPECT_EQ(rule.application_name, L"C:\\new\\QuorvasInstaller.exe");
  EXPECT_TRUE(rule.enabled);
  EXPECT_EQ(rule.direction, fw::kDirectionOut);

  // The program path compares exactly: a case difference is a different program.
  FirewallRule::Add(L"Quorvas Installer", L"C:\\NEW\\QuorvasInstaller.exe");
  EXPECT_EQ(Only(L"Quorvas Installer").application_name, L"C:\\NEW\\QuorvasInstaller.exe");
}

TEST_F(ShellTest, FirewallRuleThatCannotBeUpdatedIsCreatedAnew) {
  fw::Rule old;
  old.name = L"Quorvas Installer";
  old.application_name = L"C:\\old.exe";
  old.direction = fw::kDirectionOut;
  ASSERT_EQ(fw::AddRule(old), 0u);
  fw::RefuseRuleUpdatesForTesting(true);
  FirewallRule::Add(L"Quorvas Installer", L"C:\\new.exe");
  fw::RefuseRuleUpdatesForTesting(false);
  // Removed and created with the settings of a new rule.
  const fw::Rule rule = Only(L"Quorvas Installer");
  EXPECT_EQ(rule.application_name, L"C:\\new.exe");
  EXPECT_TRUE(rule.enabled);
  EXPECT_EQ(rule.action, fw::kActionAllow);
  EXPECT_EQ(rule.direction, fw::kDirectionIn);
}

TEST_F(ShellTest, FirewallRuleAlreadyInPlaceIsLeftAlone) {
  EXPECT_TRUE(FirewallRule::Add(L"Quorvas Installer", L"C:\\a.exe"));
  // Nothing to change, so refused updates do not matter; the rule was not made by this call.
  fw::RefuseRuleUpdatesForTesting(true);
  EXPECT_FALSE(FirewallRule::Add(L"quorvas installer", L"C:\\a.exe"));
  fw::RefuseRuleUpdatesForTesting(false);
  EXPECT_EQ(fw::ListRules().size(), 1u);
  EXPECT_EQ(Only(L"Quorvas Installer").application_name, L"C:\\a.exe");
}

TEST_F(ShellTest, FirewallRuleRemoval) {
  FirewallRule::Add(L"Quorvas Installer", L"C:\\a.exe");
  FirewallRule::Add(L"Other", L"C:\\b.exe");
  FirewallRule::Remove(L"Nothing Here");  // nothing to do
  EXPECT_EQ(fw::ListRules().size(), 2u);
  FirewallRule::Remove(L"Quorvas Installer");
  const auto rules = fw::ListRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, L"Other");
}

TEST_F(ShellTest, FirewallStaysAsItWasWithoutRights) {
  platform::SetSetting("/elevated", false);
  FirewallRule::Add(L"Quorvas Installer", L"C:\\a.exe");
  EXPECT_TRUE(fw::ListRules().empty());
}

// The rule store is the machine's alone: 0600 when made, and one an older run left readable is
// made anew, private, with its rules, so that no other user can read or lock it, not even through
// a descriptor opened while it was readable. A change the store does not take is logged with its
// cause; the store is never reached through a link.
TEST_F(ShellTest, FirewallStoreIsPrivateAndADroppedChangeIsLoggedWithItsCause) {
  const fs::path store = platform::Root() / "firewall.db";
  FirewallRule::Add(L"Quorvas Installer", L"C:\\a.exe");
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
  const ino_t old_inode = st.st_ino;
  // Another user's descriptor on the readable store, with a read lock on all of it.
  const int earlier = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(earlier, 0);
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(earlier, F_OFD_SETLK, &whole), 0);
  EXPECT_EQ(fw::ListRules().size(), 1u);
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(st.st_ino, old_inode);
  FirewallRule::Add(L"Second Rule", L"C:\\s.exe");
  EXPECT_EQ(fw::ListRules().size(), 2u);
  std::string seen;
  ASSERT_EQ(platform::ReadAll(earlier, seen, 1 << 20).error, 0);
  EXPECT_EQ(seen.find("Second Rule"), std::string::npos);
  ::close(earlier);
  ASSERT_EQ(fw::RemoveRule(L"Second Rule"), 0u);

  // A link in place of the store: refused, and the dropped change says why.
  const fs::path elsewhere = platform::Root() / "elsewhere.db";
  fs::rename(store, elsewhere);
  fs::create_symlink(elsewhere, store);
  quorvas_test::LogWatch log;
  FirewallRule::Add(L"Other", L"C:\\b.exe");
  const std::vector<std::string> messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u) << log.Text();
  EXPECT_EQ(messages[0].rfind("firewall rule \"Other\" not read: " + store.string() + ": ", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1].rfind("firewall rule \"Other\" not added: " + store.string() + ": ", 0), 0u) << messages[1];
  EXPECT_TRUE(fs::is_symlink(store));
  fs::remove(store);
  fs::rename(elsewhere, store);
  ASSERT_EQ(fw::ListRules().size(), 1u);
  EXPECT_EQ(fw::ListRules()[0].name, L"Quorvas Installer");
}

// Two root runs that find one older store readable to others, in processes of their own: the
// first is stopped the moment its private copy is written and not yet named the store, holding
// the store's lock; the second comes to the store then and finds that lock held. Both end with
// every rule of the store read and their own added, the store private and nothing beside it.
constexpr char kMigrationChildVariable[] = "QUORVAS_FIREWALL_MOVE_CHILD";  // "<first|second> <folder>"

TEST(FirewallMoveChild, ReadsTheStoreAndAddsItsRule) {
  const char* given = std::getenv(kMigrationChildVariable);
  if (!given) GTEST_SKIP() << "run by TwoRunsMakingOneOlderStorePrivateKeepEveryRule";
  const std::string text = given;
  const size_t space = text.find(' ');
  ASSERT_NE(space, std::string::npos);
  const std::string role = text.substr(0, space);
  const fs::path sync = text.substr(space + 1);
  const auto mark = [&](const std::string& name) { ASSERT_TRUE(std::ofstream(sync / name).flush()); };
  if (role == "first") {
    platform::SetBeforeLandingObserverForTesting([&](const fs::path&, const fs::path& target) {
      if (target.filename() != "firewall.db") return;
      mark("first landing");
      // Until the second run has come to the store; the test's cap ends a hang.
      ASSERT_TRUE(quorvas_test::WaitFor([&] { return fs::exists(sync / "go"); }, std::chrono::seconds(100)));
    });
  } else {
    fw::SetStoreLockBusyObserverForTesting([&] { mark("second waits"); });
    platform::SetBeforeLandingObserverForTesting([&](const fs::path&, const fs::path& target) {
      if (target.filename() == "firewall.db") mark("second landing");
    });
  }
  fw::Rule read;
  EXPECT_EQ(fw::GetRule(L"Program 0", &read), 0u) << fw::TakeFailure();
  EXPECT_EQ(read.application_name, std::optional<std::wstring>(L"C:\\p0.exe"));
  EXPECT_TRUE(FirewallRule::Add(platform::FromUtf8("Run " + role), platform::FromUtf8("C:\\" + role + ".exe")));
  EXPECT_EQ(fw::TakeFailure(), "");
  platform::SetBeforeLandingObserverForTesting({});
  fw::SetStoreLockBusyObserverForTesting({});
}

TEST_F(ShellTest, TwoRunsMakingOneOlderStorePrivateKeepEveryRule) {
  const fs::path store = platform::Root() / "firewall.db";
  for (int i = 0; i < 3; ++i) {
    fw::Rule rule;
    rule.name = L"Program " + std::to_wstring(i);
    rule.application_name = L"C:\\p" + std::to_wstring(i) + L".exe";
    rule.enabled = true;
    ASSERT_EQ(fw::AddRule(rule), 0u);
  }
  ASSERT_EQ(::chmod(store.c_str(), 0644), 0);  // as an older run left it
  const quorvas_test::TempDir sync;
  const auto start = [&](const std::string& role) {
    const fs::path out = sync.path() / (role + ".out");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const pid_t pid = quorvas_test::SpawnChild("/proc/self/exe", {"--gtest_filter=FirewallMoveChild.*"}, fd, fd,
                                               {std::string(kMigrationChildVariable) + "=" + role + " " +
                                                sync.path().string()});
    ::close(fd);
    return pid;
  };
  const auto exists = [&](const char* name) { return fs::exists(sync.path() / name); };
  const pid_t first = start("first");
  ASSERT_GT(first, 0);
  const bool first_landing = quorvas_test::WaitFor([&] { return exists("first landing"); }, std::chrono::seconds(60));
  const pid_t second = first_landing ? start("second") : -1;
  const bool second_came = second > 0 && quorvas_test::WaitFor([&] { return exists("second waits") || exists("second landing"); },
                                                               std::chrono::seconds(60));
  std::ofstream(sync.path() / "go").flush();
  const std::optional<int> first_code = quorvas_test::WaitChildOrKill(first, std::chrono::seconds(60));
  const std::optional<int> second_code =
      second > 0 ? quorvas_test::WaitChildOrKill(second, std::chrono::seconds(60)) : std::nullopt;
  const std::string first_out = quorvas_test::ReadFile(sync.path() / "first.out");
  ASSERT_TRUE(first_landing) << first_out;
  const std::string second_out = quorvas_test::ReadFile(sync.path() / "second.out");
  ASSERT_TRUE(second_came) << second_out;
  EXPECT_EQ(first_code.value_or(-1), 0) << first_out;
  EXPECT_EQ(second_code.value_or(-1), 0) << second_out;
  EXPECT_NE(first_out.find("[  PASSED  ] 1 test"), std::string::npos) << first_out;
  EXPECT_NE(second_out.find("[  PASSED  ] 1 test"), std::string::npos) << second_out;
  // The second waited for the first's move and then found the store private: it moved nothing.
  EXPECT_TRUE(exists("second waits"));
  EXPECT_FALSE(exists("second landing"));

  std::vector<std::wstring> names;
  for (const fw::Rule& rule : fw::ListRules()) names.push_back(rule.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Program 0", L"Program 1", L"Program 2", L"Run first", L"Run second"}));
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of either move stays beside the store.
  for (const auto& entry : fs::directory_iterator(platform::Root())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".firewall.db") || name.starts_with("firewall.db.private")) << name;
  }
}

// A rule that cannot be read (the store fails) is said in the log with its cause, when the rule is
// added as when it is removed, never passed over in silence.
TEST_F(ShellTest, AFailedRuleReadIsLoggedWithItsCause) {
  const fs::path store = platform::Root() / "firewall.db";
  FirewallRule::Add(L"Quorvas Installer", L"C:\\a.exe");
  std::ofstream(store, std::ios::trunc) << std::string(4096, 'x');  // no database
  quorvas_test::LogWatch log;
  FirewallRule::Add(L"Quorvas Installer", L"C:\\a.exe");
  FirewallRule::Remove(L"Quorvas Installer");
  const std::vector<std::string> messages = log.Messages();
  const std::string read = "firewall rule \"Quorvas Installer\" not read: " + store.string() + ": ";
  ASSERT_GE(messages.size(), 2u) << log.Text();
  EXPECT_EQ(messages.front().rfind(read, 0), 0u) << messages.front();
  EXPECT_EQ(messages.back().rfind(read, 0), 0u) << messages.back();
}

// ---- ".apk" association ----

TEST_F(ShellTest, ApkAssociationOnlyForClientTypes0And2) {
  const std::wstring app = L"C:\\Program Files\\Halcyte\\Quorvas\\Application";
  const std::wstring command =
      L"\"" + app + L"\\QuorvasLauncher.exe\" --from \"13\" --launch-proc-name \"QuorvasStore.exe\" --local-install \"%1\" ";
  EXPECT_EQ(ApkAssociation::BuildOpenCommand(), command);
  EXPECT_EQ(ApkAssociation::GetIconPath(), app + L"\\apk.ico");

  struct Case {
    std::optional<int32_t> client_type;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false}, {1, false}, {4, false}, {0, true}, {2, true}}) {
    SCOPED_TRACE(c.client_type.value_or(-1));
    win_util::RegDeleteTree(HKEY_CURRENT_USER, L"Software\\Classes");
    win_util::RegDeleteTree(HKEY_LOCAL_MACHINE, L"Software\\Classes");
    win_util::RegDeleteTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte\\Quorvas");
    win_util::RegDeleteTree(HKEY_CURRENT_USER, L"SOFTWARE\\Halcyte\\Quorvas");
    if (c.client_type) MultiInst::SetClientType(*c.client_type);
    const uint64_t notices = platform::shell::AssociationChangeCount();
    EXPECT_EQ(ApkAssociation::Register(), c.allowed);
    EXPECT_EQ(platform::shell::AssociationChangeCount() - notices, c.allowed ? 1u : 0u);
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      const std::wstring classes = L"Software\\Classes\\";
      if (!c.allowed) {
        EXPECT_NE(platform::reg::OpenKey(root, classes + L".apk"), 0u);
        EXPECT_NE(platform::reg::OpenKey(root, classes + L"Quorvas.apk"), 0u);
        continue;
      }
      EXPECT_EQ(String(root, classes + L".apk", L""), L"Quorvas.apk");
      EXPECT_EQ(String(root, classes + L"Quorvas.apk\\DefaultIcon", L""), app + L"\\apk.ico");
      EXPECT_EQ(String(root, classes + L"Quorvas.apk\\shell\\open\\command", L""), command);
      EXPECT_EQ(String(root, classes + L"Quorvas.apk\\shell\\使用vu栈果仓打开\\command", L""), command);
    }
    if (c.allowed) {
      // Already in place in both roots: no second notice.
      const uint64_t again = platform::shell::AssociationChangeCount();
      EXPECT_TRUE(ApkAssociation::Register());
      EXPECT_EQ(platform::shell::AssociationChangeCount(), again);
    }
  }
}

TEST_F(ShellTest, SetProgIdLeavesTheFlagWhenInPlace) {
  bool changed = false;
  EXPECT_TRUE(ApkAssociation::SetProgId(HKEY_CURRENT_USER, L"Quorvas.apk", changed));
  EXPECT_TRUE(changed);
  changed = false;
  EXPECT_TRUE(ApkAssociation::SetProgId(HKEY_CURRENT_USER, L"Quorvas.apk", changed));
  EXPECT_FALSE(changed);
  // Another program's association is replaced.
  win_util::RegWriteString(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.apk", L"", L"Other.apk");
  EXPECT_TRUE(ApkAssociation::SetProgId(HKEY_LOCAL_MACHINE, L"Quorvas.apk", changed));
  EXPECT_TRUE(changed);
}

// ---- links ----

// A link that is there is replaced only by a whole new one: a save the disk refuses (a file-size
// limit below the size of any link, in a child process) leaves the old link as it was, and no
// half-written file beside it.
TEST_F(ShellTest, ALinkTheDiskCannotHoldLeavesTheOldLinkInPlace) {
  util::ShortcutInfo old_link{L"C:\\App\\Old.exe", L"Store.lnk", L"", L"", L""};
  ASSERT_TRUE(util::CreateDesktopShortcut(old_link, false));
  quorvas_test::ChildLimits limits;
  limits.file_size = 64;
  const auto text = quorvas_test::RunInChild(limits, [] {
    std::string results;
    for (bool refresh_only : {false, true}) {
      util::ShortcutInfo info{L"C:\\App\\New.exe", L"Store.lnk", L"--from \"2\" ", L"", L""};
      results += util::CreateDesktopShortcut(info, refresh_only) ? "saved " : "failed ";
    }
    return results;
  });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "failed failed ");
  const auto link = platform::shell::LoadShellLink(old_link.link_path);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->target, L"C:\\App\\Old.exe");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Host(platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory)))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"Store.desktop"});

  // With room, the new link replaces the old one.
  util::ShortcutInfo new_link{L"C:\\App\\New.exe", L"Store.lnk", L"", L"", L""};
  ASSERT_TRUE(util::CreateDesktopShortcut(new_link, true));
  EXPECT_EQ(platform::shell::LoadShellLink(new_link.link_path)->target, L"C:\\App\\New.exe");
}

TEST_F(ShellTest, DesktopLinkWritesADesktopFile) {
  util::ShortcutInfo info{L"C:\\App\\QuorvasLauncher.exe", L"Store.lnk", L"--from \"2\" ", L"", L""};
  ASSERT_TRUE(util::CreateDesktopShortcut(info, false));
  const std::wstring desktop = platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory);
  EXPECT_EQ(info.link_path, desktop + L"\\Store.lnk");
  const fs::path file = Host(desktop) / "Store.desktop";
  ASSERT_TRUE(fs::is_regular_file(file));
  const std::string text = ReadBytes(file);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Name=Store\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"" + Host(L"C:\\App\\QuorvasLauncher.exe").string() + "\" \"--from\" \"2\"\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Icon="), std::string::npos);  // the target's own icon
  auto link = platform::shell::LoadShellLink(info.link_path);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->target, L"C:\\App\\QuorvasLauncher.exe");
  EXPECT_EQ(link->arguments, L"--from \"2\" ");
}

TEST_F(ShellTest, RefreshOnlyReplacesOnlyAnExistingLink) {
  util::ShortcutInfo info{L"C:\\A.exe", L"L.lnk", L"", L"", L""};
  EXPECT_TRUE(util::CreateDesktopShortcut(info, true));
  EXPECT_FALSE(platform::shell::ShellLinkExists(info.link_path));

  util::ShortcutInfo first{L"C:\\A.exe", L"L.lnk", L"", L"", L""};
  ASSERT_TRUE(util::CreateDesktopShortcut(first, false));
  util::ShortcutInfo newer{L"C:\\B.exe", L"L.lnk", L"--x \"1\" ", L"desc", L"C:\\i.ico"};
  EXPECT_TRUE(util::CreateDesktopShortcut(newer, true));
  auto link = platform::shell::LoadShellLink(newer.link_path);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->target, L"C:\\B.exe");
  EXPECT_EQ(link->description, L"desc");
  EXPECT_EQ(link->icon_location, L"C:\\i.ico");
}

TEST_F(ShellTest, FreshMachineHasTheAllUsersStartMenuFolder) {
  util::ShortcutInfo info{L"C:\\A.exe", L"L.lnk", L"", L"", L""};
  EXPECT_TRUE(util::CreateStartMenuShortcut(info, false));
  EXPECT_TRUE(fs::is_regular_file(
      Host(L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs") / "L.desktop"));
}

TEST_F(ShellTest, StartMenuFolderIsNotCreatedByTheLinkWriter) {
  const std::wstring folder = platform::SpecialFolderPath(platform::Csidl::kCommonPrograms, false);
  fs::remove_all(Host(folder));
  util::ShortcutInfo info{L"C:\\A.exe", L"L.lnk", L"", L"", L""};
  EXPECT_FALSE(util::CreateStartMenuShortcut(info, false));
  EXPECT_FALSE(fs::exists(Host(folder)));
  fs::create_directories(Host(folder));
  util::ShortcutInfo again{L"C:\\A.exe", L"L.lnk", L"", L"", L""};
  EXPECT_TRUE(util::CreateStartMenuShortcut(again, false));
  EXPECT_TRUE(fs::is_regular_file(Host(folder) / "L.desktop"));
}

// ---- context menus ----

TEST_F(ShellTest, ContextMenusByWindowsVersion) {
  // The programs are fakes that record their runs; regsvr32 does not exist here (ignored).
  const std::wstring dir = MultiInst::GetComponentVersionDir(ComponentType::Application);
  const fs::path app = Host(dir + L"\\win11_context_menu\\ZIdazContextMenuApp.exe");
  fs::create_directories(app.parent_path());
  fs::copy_file(quorvas_test::BinDir() / "quorvas-fake", app);
  for (const char* version : {"10.0.22631", "10.0.19045", "6.3.9600"}) {
    SCOPED_TRACE(version);
    fs::remove(record_);
    platform::SetSetting("/windows_version", version);
    EXPECT_TRUE(RegisterContextMenus());
    const bool win11 = std::string(version) == "10.0.22631";
    EXPECT_EQ(Runs(), win11 ? std::vector<std::vector<std::string>>{{"/i"}}
                            : std::vector<std::vector<std::string>>{});
  }
}

}  // namespace
}  // namespace stage_test
