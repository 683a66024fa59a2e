// Files written whole beside their target and renamed over it (a shell link, the settings): a
// writer killed after its part is written and before the rename leaves the part behind; the next
// write in that folder removes it, so nothing of the killed writer stays beside the target for good.
#include <signal.h>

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
#include "support/child_run.h"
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

}  // namespace
