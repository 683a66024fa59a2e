/*
 * Checks that the "/sys_root" setting points the platform's meminfo reader and path helpers at a
 * fixture tree, and that an empty value gives back the real root.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/root.h"
#include "platform/files/sys_root.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using quorvas_test::RootTest;

TEST_F(RootTest, MeminfoFieldsComeFromTheFixtureTree) {
  const fs::path tree = root_.path() / "tree";
  fs::create_directories(tree / "proc");
  // The text covers four cases: a plain kB field, a field with no unit (HugePages_Total still
  // reads as 0), and "Broken:" with no number, which must give nullopt rather than 0.
  std::ofstream(tree / "proc/meminfo") << "MemTotal:       16303276 kB\n"
                                          "MemFree:         1234 kB\n"
                                          "MemAvailable:    8000000 kB\n"
                                          "HugePages_Total:       0\n"
                                          "Broken:\n";
  ASSERT_TRUE(platform::SetSetting("/sys_root", tree.string()));
  EXPECT_TRUE(platform::SysRootIsFixture());
  EXPECT_EQ(platform::SysRoot(), tree);
  EXPECT_EQ(platform::MeminfoKib("MemTotal"), 16303276u);
  EXPECT_EQ(platform::MeminfoKib("MemAvailable"), 8000000u);
  EXPECT_EQ(platform::MeminfoKib("HugePages_Total"), 0u);
  EXPECT_EQ(platform::MeminfoKib("Broken"), std::nullopt);
  EXPECT_EQ(platform::MeminfoKib("Mem"), std::nullopt) << "a field name is matched whole";
  // A path that does not exist also gives nullopt, not 0.
  EXPECT_EQ(platform::MeminfoKib(root_.path() / "none", "MemTotal"), std::nullopt);

  // An empty value counts as no fixture: SysRoot falls back to "/" and SysRootPath leaves an
  // absolute path as it is.
  ASSERT_TRUE(platform::SetSetting("/sys_root", ""));
  EXPECT_FALSE(platform::SysRootIsFixture());
  EXPECT_EQ(platform::SysRoot(), fs::path("/"));
  EXPECT_EQ(platform::SysRootPath("/proc/meminfo"), fs::path("/proc/meminfo"));
}

}  // namespace
