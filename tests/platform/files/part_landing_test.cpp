// Files written whole beside their target and renamed over it (a shell link, the settings): a
// writer killed after its part is written and before the rename leaves the part behind; the next
// write in that folder removes it, so nothing of the killed writer stays beside the target for good.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/desktop/shell_link.h"
#include "platform/files/part_file.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/files/safe_path.h"
#include "support/child_run.h"
#include "support/other_user.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Writer {
  const char* name;
  std::function<fs::path()> folder;  // where it writes
  std::function<bool(int round)> write;
};

TEST(PartLanding, AWriterKilledBeforeItsRenameLeavesNothingOnceTheNextWriteIsDone) {
  // The Desktop of the root in use (made when missing).
  const auto link = [] { return platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory) + L"\\Quorvas.lnk"; };
  const Writer writers[] = {
      {"a shell link", [&] { return platform::shell::LinkFilePath(link()).parent_path(); },
       [&](int round) {
         platform::shell::ShellLink target;
         target.target = L"C:\\Program Files\\Halcyte\\Quorvas\\QuorvasLauncher.exe";
         target.arguments = L"--round=" + std::to_wstring(round);
         return platform::shell::SaveShellLink(link(), target) == 0;
       }},
      {"the settings", [] { return platform::RootPath() / "config"; },
       [](int round) { return platform::SetSetting("/round", round); }},
  };
  const quorvas_test::TempDir scratch;
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    const quorvas_test::TempRoot root;
    ASSERT_TRUE(writer.write(0));
    const fs::path folder = writer.folder();
    const std::vector<std::string> whole = Names(folder);
    ASSERT_FALSE(whole.empty());

    // Killed the moment its part is written, before the rename.
    const fs::path killed = scratch.path() / writer.name;
    const auto child = quorvas_test::RunInChild({}, [&]() -> std::string {
      platform::SetBeforeLandingObserverForTesting([&](const fs::path&, const fs::path&) {
        std::ofstream(killed).flush();
        ::raise(SIGKILL);
      });
      return writer.write(1) ? "written" : "not written";
    });
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(fs::exists(killed)) << *child;
    EXPECT_EQ(Names(folder).size(), whole.size() + 1) << fmt::format("{}", fmt::join(Names(folder), " "));

    // The next write lands and takes the killed writer's part away.
    ASSERT_TRUE(writer.write(2));
    EXPECT_EQ(Names(folder), whole);
  }
}

// A link's folder is one of the user's choosing (a desktop of their own in their home): it is
// taken when no other user can write it, also when a group of the user's own may (umask 002) or
// when it is reached through a link of the user's (a home kept elsewhere); one another user can
// write or reach is refused, and the refusal names the folder and why.
TEST(PartLanding, ALinkLandsInAFolderOfTheUsersOwnAndNeverInOneAnotherUserCanWrite) {
  struct Case {
    const char* name;
    // Shapes `dir` and names the folder the link is saved in (as the desktop the user named).
    std::function<fs::path(const fs::path& dir)> prepare;
    bool needs_root_user;
    std::string refused;  // "" when the link is saved; else the cause, "{dir}" standing for the case folder
  };
  const auto folder = [](const fs::path& path, fs::perms perms) {
    fs::create_directories(path);
    fs::permissions(path, perms);
    return path;
  };
  const fs::perms group_writable = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                   fs::perms::others_exec;
  const std::vector<Case> cases = {
      {"a folder of the user's alone", [&](const fs::path& d) { return folder(d / "Desktop", fs::perms::owner_all); },
       false, ""},
      {"writable by a group of the user's own",
       [&](const fs::path& d) {
         const fs::path desktop = folder(d / "Desktop", group_writable);
         EXPECT_EQ(::chown(desktop.c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
         return desktop;
       },
       false, ""},
      {"reached through a link of the user's",
       [&](const fs::path& d) {
         folder(d / "elsewhere" / "home" / "Desktop", group_writable);
         fs::permissions(d / "elsewhere", fs::perms::owner_all);  // whatever the umask
         fs::permissions(d / "elsewhere" / "home", fs::perms::owner_all);
         fs::create_directory_symlink(d / "elsewhere" / "home", d / "home");
         return d / "home" / "Desktop";
       },
       false, ""},
      {"writable by others", [&](const fs::path& d) { return folder(d / "Desktop", fs::perms::all); }, false,
       "{dir}/Desktop: writable by others"},
      {"writable by others, sticky",
       [&](const fs::path& d) { return folder(d / "Desktop", fs::perms::all | fs::perms::sticky_bit); }, false,
       "{dir}/Desktop: writable by others (a shared sticky folder)"},
      {"writable by a group others are in",
       [&](const fs::path& d) {
         const fs::path desktop = folder(d / "Desktop", group_writable);
         EXPECT_EQ(::chown(desktop.c_str(), static_cast<uid_t>(-1), quorvas_test::kNobody), 0);
         return desktop;
       },
       true, "{dir}/Desktop: writable by group 65534, which other users are in"},
      {"owned by another user",
       [&](const fs::path& d) {
         const fs::path desktop = folder(d / "Desktop", fs::perms::owner_all);
         EXPECT_EQ(::chown(desktop.c_str(), quorvas_test::kNobody, quorvas_test::kNobody), 0);
         return desktop;
       },
       true, "{dir}/Desktop: owned by uid 65534"},
      {"reached through another user's link",
       [&](const fs::path& d) {
         folder(d / "elsewhere" / "Desktop", fs::perms::owner_all);
         fs::permissions(d / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(d / "elsewhere", d / "home");
         EXPECT_EQ(::lchown((d / "home").c_str(), quorvas_test::kNobody, quorvas_test::kNobody), 0);
         return d / "home" / "Desktop";
       },
       true, "{dir}/home: a link of uid 65534"},
  };
  const quorvas_test::TempRoot root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root_user && ::geteuid() != 0) continue;  // only root can give a folder away
    if (std::string(c.name) == "writable by a group of the user's own" && !platform::IsOwnGroup(::getegid())) {
      continue;  // the user's group is shared on this machine
    }
    const quorvas_test::TempDir dir;
    const fs::path desktop = c.prepare(dir.path());
    const std::wstring link = platform::WinPath(desktop / "Quorvas.lnk");
    platform::shell::ShellLink target;
    target.target = L"C:\\Program Files\\Halcyte\\Quorvas\\QuorvasLauncher.exe";
    std::string cause;
    const uint32_t saved = platform::shell::SaveShellLink(link, target, &cause);
    if (c.refused.empty()) {
      EXPECT_EQ(saved, 0u) << cause;
      EXPECT_EQ(Names(desktop), std::vector<std::string>{"Quorvas.desktop"});
      const std::optional<platform::shell::ShellLink> read = platform::shell::LoadShellLink(link);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->target, target.target);
    } else {
      EXPECT_EQ(saved, 5u);
      std::string expected = c.refused;
      expected.replace(expected.find("{dir}"), 5, dir.path().string());
      EXPECT_EQ(cause, expected);
      std::error_code ec;
      EXPECT_FALSE(fs::exists(fs::symlink_status(desktop / "Quorvas.desktop", ec))) << "written in a refused folder";
    }
  }
}

}  // namespace
