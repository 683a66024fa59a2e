// Files written whole beside their target and renamed over it (a shell link, the settings, a
// download): a writer killed after its part is written and before the rename leaves the part
// behind; the next write in that folder removes it, so nothing of the killed writer stays beside
// the target for good. The sweep takes nothing else: a user's file whose name starts with a
// writer's prefix is never one of its parts.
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

#include "common/util/http.h"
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

// Every sweep of parts, at its writer's real call site, beside names that start with the writer's
// prefix and are not of the exact shape the writer makes (the prefix and 12 lower-case hex digits):
// those are the user's and stay; a part of that shape that no writer holds (one a killed writer
// left) goes.
TEST(PartLanding, ASweepTakesOnlyItsWritersExactShapeAndLeavesTheUsersFilesWithThatPrefix) {
  struct Sweeper {
    const char* name;
    std::vector<std::string> prefixes;  // of the parts the sweep takes
    std::function<fs::path()> folder;   // where it sweeps
    std::function<void()> sweep;        // the writer's call that sweeps (its own write may fail)
  };
  const auto downloads = [] { return platform::RootPath() / "downloads"; };
  const auto archive = [&] { return platform::WinPath(downloads() / "Application.7z"); };
  // Nothing listens there: the request fails after the sweep.
  const std::string closed = "http://127.0.0.1:1/Application.7z";
  const auto link = [] { return platform::SpecialFolderPath(platform::Csidl::kDesktopDirectory) + L"\\Quorvas.lnk"; };
  const Sweeper sweepers[] = {
      {"a download over libcurl", {".curl-"}, downloads, [&] { http::CurlGet(closed, archive()); }},
      {"a download over WinHTTP", {".winhttp-"}, downloads, [&] { http::WinHttpGet(closed, archive()); }},
      {"the sweep beside an archive", {".curl-", ".winhttp-"}, downloads, [&] { http::SweepStaleParts(archive()); }},
      {"a shell link", {".Quorvas.desktop.part-"}, [&] { return platform::shell::LinkFilePath(link()).parent_path(); },
       [&] {
         platform::shell::ShellLink target;
         target.target = L"C:\\Program Files\\Halcyte\\Quorvas\\QuorvasLauncher.exe";
         ASSERT_EQ(platform::shell::SaveShellLink(link(), target), 0u);
       }},
      {"the settings", {".platform.json.part-"}, [] { return platform::RootPath() / "config"; },
       [] { ASSERT_TRUE(platform::SetSetting("/round", 1)); }},
  };
  // Names of the user's beside each prefix: none is the writer's shape.
  const std::vector<std::string> users = {"notes.txt", "settings.bak", "0123456789abc", "0123456789a",
                                          "0123456789AB", "0123456789ab.old", "-0123456789a", "0123456789ag"};
  for (const Sweeper& sweeper : sweepers) {
    SCOPED_TRACE(sweeper.name);
    const quorvas_test::TempRoot root;
    const fs::path folder = sweeper.folder();
    fs::create_directories(folder);
    std::vector<std::string> kept;
    std::vector<std::string> stale;
    for (const std::string& prefix : sweeper.prefixes) {
      for (const std::string& user : users) {
        kept.push_back(prefix + user);
        std::ofstream(folder / kept.back()) << "the user's own";
      }
      stale.push_back(prefix + "0123456789ab");
      std::ofstream(folder / stale.back()) << "left by a killed writer";
    }
    sweeper.sweep();
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name << " was taken";
    for (const std::string& name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name << " was left";
  }
}

// The one test of a part's name: the prefix and exactly 12 lower-case hex digits; what a writer
// makes passes it.
TEST(PartLanding, APartNameIsThePrefixAndTwelveLowerCaseHexDigits) {
  const struct {
    const char* name;
    bool part;
  } cases[] = {
      {".curl-0123456789ab", true},   {".curl-ffffffffffff", true},   {".curl-0123456789abc", false},
      {".curl-0123456789a", false},   {".curl-0123456789AB", false},  {".curl-notes.txt", false},
      {".curl-", false},              {".curl-01234567-9ab", false},  {".curl0123456789ab", false},
      {"x.curl-0123456789ab", false}, {".curl-0123456789a\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsPartName(c.name, ".curl-"), c.part) << c.name;
  EXPECT_FALSE(platform::IsPartName("0123456789ab", ""));

  const quorvas_test::TempDir folder;
  for (int i = 0; i < 8; ++i) {
    platform::PartFile part;
    ASSERT_TRUE(platform::CreatePartFile(folder.path(), ".curl-", part));
    EXPECT_TRUE(platform::IsPartName(part.path.filename().string(), ".curl-")) << part.path;
  }
}

}  // namespace
