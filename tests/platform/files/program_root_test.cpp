// The platform root a test program works in: a temporary one of the program's own when it was
// started without one named, the one named when started with it, and a test's own root over both;
// and the installer's default root (XDG_DATA_HOME, then HOME), seen through temporary folders
// only, so that no test writes into the platform root of the user who runs the tests.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/root.h"
#include "support/files.h"
#include "support/line_child.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvas_test::ScopedEnv;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

constexpr char kReportVar[] = "PROGRAM_ROOT_REPORT";

// What a child run of this program saw: its exit code and the root it wrote into.
struct ChildRun {
  std::optional<int> exit_code;
  fs::path root;
};

// Runs ProgramRootChild.WritesIntoItsRoot in a child of this program, `env` replacing variables
// of this process's environment.
ChildRun RunChild(const fs::path& report_dir, std::vector<std::string> env) {
  const fs::path report = report_dir / "root.txt";
  env.push_back(std::string(kReportVar) + "=" + report.string());
  quorvas_test::LineChild child(fs::read_symlink("/proc/self/exe").string(),
                                {"--gtest_filter=ProgramRootChild.WritesIntoItsRoot"}, env);
  const std::string output = child.ReadRest(60s);
  ChildRun run;
  run.exit_code = child.Wait(10s);
  run.root = quorvas_test::ReadFile(report);
  EXPECT_EQ(run.exit_code, 0) << output;
  return run;
}

std::vector<fs::path> Contents(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    found.push_back(it->path());
  }
  return found;
}

// The body of the child runs: writes a file onto the emulated drive C: of the root it runs in and
// names that root in the file PROGRAM_ROOT_REPORT.
TEST(ProgramRootChild, WritesIntoItsRoot) {
  const char* report = std::getenv(kReportVar);
  if (!report) GTEST_SKIP() << "run by ProgramRoot tests only";
  const fs::path made = platform::HostPath("C:\\ProgramRootChild\\made.txt");
  fs::create_directories(made.parent_path());
  std::ofstream(made) << "made";
  ASSERT_TRUE(fs::is_regular_file(made));
  std::ofstream(report) << platform::Root().string();
}

TEST(ProgramRoot, AProgramStartedWithoutARootWritesOnlyIntoATemporaryRootOfItsOwn) {
  TempDir home;
  TempDir report;
  // An empty QUORVAS_ROOT names no root, as an unset one.
  const char* const how_named[] = {"QUORVAS_ROOT=", nullptr};
  for (const char* named : how_named) {
    SCOPED_TRACE(named ? named : "QUORVAS_ROOT unset");
    std::optional<ScopedEnv> unset;
    std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_DATA_HOME="};
    if (named) {
      env.push_back(named);
    } else {
      unset.emplace("QUORVAS_ROOT", std::nullopt);
    }
    const ChildRun run = RunChild(report.path(), env);
    ASSERT_FALSE(run.root.empty());
    EXPECT_EQ(run.root.parent_path(), (fs::temp_directory_path() / "x").parent_path());
    EXPECT_EQ(run.root.filename().string().rfind("quorvas-root-", 0), 0u) << run.root;
    EXPECT_FALSE(fs::exists(run.root)) << "the program's root is removed at its end";
    EXPECT_EQ(Contents(home.path()), std::vector<fs::path>()) << "the program wrote into HOME";
  }
}

TEST(ProgramRoot, AProgramStartedWithARootNamedWorksInIt) {
  TempRoot root;
  TempDir home;
  TempDir report;
  const ChildRun run = RunChild(report.path(), {"HOME=" + home.path().string(), "XDG_DATA_HOME="});
  EXPECT_EQ(run.root, root.path());
  EXPECT_TRUE(fs::is_regular_file(root.path() / "drives/C/ProgramRootChild/made.txt"));
  EXPECT_EQ(Contents(home.path()), std::vector<fs::path>());
}

TEST(ProgramRoot, ATestsOwnRootWinsAndTheProgramsComesBackAfterIt) {
  const char* named = std::getenv("QUORVAS_ROOT");
  ASSERT_TRUE(named && *named) << "every test program runs in a root";
  const fs::path program_root = named;
  EXPECT_TRUE(fs::is_directory(program_root));
  {
    TempRoot own;
    EXPECT_EQ(platform::Root(), own.path());
  }
  ASSERT_NE(std::getenv("QUORVAS_ROOT"), nullptr);
  EXPECT_EQ(fs::path(std::getenv("QUORVAS_ROOT")), program_root);
  EXPECT_EQ(platform::Root(), program_root);
}

TEST(DefaultRoot, FollowsXdgDataHomeThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;   // "{dir}" stands for the case's folder
    std::optional<std::string> home;
    std::string root;                 // "" when none
  };
  const Case cases[] = {
      {"both set", "{dir}/data", "{dir}/home", "{dir}/data/quorvas-platform"},
      {"XDG_DATA_HOME only", "{dir}/data", std::nullopt, "{dir}/data/quorvas-platform"},
      {"XDG_DATA_HOME relative", "data", "{dir}/home", "{dir}/home/.local/share/quorvas-platform"},
      {"XDG_DATA_HOME empty", "", "{dir}/home", "{dir}/home/.local/share/quorvas-platform"},
      {"HOME only", std::nullopt, "{dir}/home", "{dir}/home/.local/share/quorvas-platform"},
      {"neither", std::nullopt, std::nullopt, ""},
      {"both empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto in_dir = [&](const std::optional<std::string>& text) -> std::optional<std::string> {
      if (!text || text->rfind("{dir}", 0) != 0) return text;
      return dir.path().string() + text->substr(5);
    };
    ScopedEnv root("QUORVAS_ROOT", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", in_dir(c.xdg));
    ScopedEnv home("HOME", in_dir(c.home));
    const fs::path expected = *in_dir(c.root);
    EXPECT_EQ(platform::RootPath(), expected);
    if (expected.empty()) {
      EXPECT_EQ(platform::RootProblem(), "no platform root: QUORVAS_ROOT, XDG_DATA_HOME and HOME are all unset");
    } else {
      EXPECT_EQ(platform::RootProblem(), "");
      EXPECT_TRUE(fs::is_directory(expected));
    }
  }
}

}  // namespace
