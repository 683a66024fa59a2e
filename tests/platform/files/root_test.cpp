#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "platform/net/tls.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using quorvas_test::RootTest;

TEST_F(RootTest, RootFollowsEnvironmentAndIsCreated) {
  EXPECT_EQ(platform::Root(), root_.path());
  EXPECT_TRUE(fs::is_directory(platform::Root()));
}

TEST_F(RootTest, WindowsPathsMapToDrivesAndBack) {
  struct Case {
    std::wstring win;
    fs::path host;
  };
  const Case cases[] = {
      {L"C:\\Program Files\\Halcyte\\Quorvas", root_.path() / "drives/C/Program Files/Halcyte/Quorvas"},
      {L"d:\\QuorvasData\\Component", root_.path() / "drives/D/QuorvasData/Component"},
      {L"Z:\\usr\\bin\\env", fs::path("/usr/bin/env")},
      {L"\\\\?\\C:\\a", root_.path() / "drives/C/a"},
      {L"C:/mixed\\seps", root_.path() / "drives/C/mixed/seps"},
      // "." and ".." by the text alone, never above the drive's root (Z: is the host's "/").
      {L"C:\\..\\..\\..\\x", root_.path() / "drives/C/x"},
      {L"C:\\a\\..\\..\\x", root_.path() / "drives/C/x"},
      {L"c:\\a\\.\\b\\..\\c\\\\d\\", root_.path() / "drives/C/a/c/d"},
      {L"\\\\?\\D:\\..\\x", root_.path() / "drives/D/x"},
      {L"E:..", root_.path() / "drives/E"},
      {L"C:", root_.path() / "drives/C"},
      {L"Z:\\..\\..\\etc", fs::path("/etc")},
      {L"/usr/../../bin", fs::path("/bin")},
      // Without a drive: on C:, the current drive, whose current folder is its root.
      {L"\\tmp\\x", root_.path() / "drives/C/tmp/x"},
      {L"\\\\server\\share", root_.path() / "drives/C/server/share"},
      {L"a\\..\\..\\b", root_.path() / "drives/C/b"},
      {L"C:x", root_.path() / "drives/C/x"},
      {L"", fs::path()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::HostPath(c.win), c.host) << platform::ToUtf8(c.win);
  }
  EXPECT_EQ(platform::WinPath(root_.path() / "drives/C/Program Files/x"), L"C:\\Program Files\\x");
  EXPECT_EQ(platform::WinPath(root_.path() / "drives/C"), L"C:\\");
  EXPECT_EQ(platform::WinPath("/usr/bin"), L"Z:\\usr\\bin");
}

TEST_F(RootTest, SettingsAreWrittenAndReadBackAfterChange) {
  fs::remove(root_.path() / "config" / "platform.json");
  EXPECT_TRUE(platform::Config().empty());
  EXPECT_EQ(platform::Setting("/backend/base_url", "none"), "none");
  ASSERT_TRUE(platform::SetSetting("/backend/base_url", "https://127.0.0.1:1"));
  EXPECT_EQ(platform::Setting("/backend/base_url"), "https://127.0.0.1:1");
  ASSERT_TRUE(platform::SetSetting("/elevated", false));
  EXPECT_EQ(platform::Setting("/elevated"), false);
  EXPECT_EQ(platform::Setting("/backend/base_url"), "https://127.0.0.1:1");
}

// The transport's figures: a deadline of 0 and a WinHTTP time-out no 32-bit field holds (it once
// became 0, which WinHTTP reads as no time-out at all) are refused, and their readers keep the
// defaults.
TEST_F(RootTest, TransportFiguresOutsideTheirRangeAreRefusedAndLeaveTheDefaults) {
  ASSERT_TRUE(platform::SetSetting("/http/download_timeout_ms", 0));
  ASSERT_TRUE(platform::SetSetting("/http/winhttp_timeouts/receive", int64_t{1} << 32));
  EXPECT_NE(platform::ConfigProblem().find("http.download_timeout_ms: 0 is not a whole number"), std::string::npos);
  EXPECT_EQ(platform::GetTransportLimits().download_timeout_ms, platform::TransportLimits{}.download_timeout_ms);
  EXPECT_EQ(platform::GetWinHttpDefaultTimeouts().receive, platform::WinHttpDefaultTimeouts{}.receive);
}

// A settings file that cannot be read or parsed is named with its cause (and the line and column
// of a syntax error), reads as {}, and is never replaced by a write of one value.
TEST_F(RootTest, UnusableSettingsAreNamedAndNeverOverwritten) {
  const fs::path file = root_.path() / "config" / "platform.json";
  const auto write = [&](const std::string& text) {
    fs::remove_all(file);
    std::ofstream(file, std::ios::binary) << text;
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string problem;  // after "<file>: "; "" for a usable file
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove_all(file); }, ""},
      {"an object", [&] { write(R"({"proxy": ""})"); }, ""},
      {"a trailing comma", [&] { write("{\n  \"proxy\": \"\",\n}\n"); },
       "parse error at line 3, column 1: syntax error while parsing object key"},
      {"cut short", [&] { write(R"({"backend": {"test": "https://x")"); },
       "parse error at line 1, column 33: syntax error while parsing object"},
      {"no object", [&] { write("[1, 2]"); }, "the settings are no JSON object"},
      {"nested too deeply", [&] { write(std::string(100, '[') + std::string(100, ']')); },
       "json nested too deeply"},
      {"too large", [&] { write("{}" + std::string(4u << 20, ' ')); }, "larger than 4194304 bytes"},
      {"a link", [&] {
         fs::remove_all(file);
         std::ofstream(root_.path() / "elsewhere.json") << R"({"proxy": ""})";
         fs::create_symlink(root_.path() / "elsewhere.json", file);
       },
       "a link"},
      {"a hard link", [&] {
         fs::remove_all(file);
         std::ofstream(root_.path() / "elsewhere.json") << R"({"proxy": ""})";
         fs::create_hard_link(root_.path() / "elsewhere.json", file);
       },
       "has 2 names (a hard link)"},
      {"a folder", [&] {
         fs::remove_all(file);
         fs::create_directories(file);
       },
       "not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string problem = platform::ConfigProblem();
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
      continue;
    }
    const std::string head = file.string() + ": " + c.problem;
    EXPECT_EQ(problem.substr(0, head.size()), head);
    EXPECT_LT(problem.size(), 600u);  // one readable line, whatever the file holds
    EXPECT_EQ(problem.find('\n'), std::string::npos);
    EXPECT_TRUE(platform::Config().empty());
    std::error_code ec;
    const bool regular = fs::is_regular_file(file, ec);
    const std::string before = regular ? quorvas_test::ReadFile(file) : "";
    EXPECT_FALSE(platform::SetSetting("/elevated", true));
    if (regular) {
      EXPECT_EQ(quorvas_test::ReadFile(file), before);
    }
  }
}

// A platform root whose path goes through a link that root or the user made (home folders kept
// on another disk behind a link) is taken as the same folders without the link are, and what
// lies below it is used as usual; a link of another user's on the way is refused, and so is a
// link below the root (here its settings folder), whoever made it.
TEST(RootThroughLink, ALinkOfRootsOrTheUsersOnTheWayIsTakenAndNoOtherOne) {
  struct Case {
    const char* name;
    bool another_users_link;
    std::string problem;  // "{dir}" stands for the case folder
  };
  const Case cases[] = {
      {"a link of the user's", false, ""},
      {"a link of another user's", true, "{dir}/home: a link of uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another_users_link && ::geteuid() != 0) continue;  // only root can give a link away
    const quorvas_test::TempDir dir;
    fs::create_directories(dir.path() / "disk" / "home");
    fs::permissions(dir.path() / "disk", fs::perms::owner_all);  // whatever the umask
    fs::permissions(dir.path() / "disk" / "home", fs::perms::owner_all);
    fs::create_directory_symlink(dir.path() / "disk" / "home", dir.path() / "home");
    if (c.another_users_link) {
      ASSERT_EQ(::lchown((dir.path() / "home").c_str(), quorvas_test::kNobody, quorvas_test::kNobody), 0);
    }
    const fs::path root = dir.path() / "home" / "quorvas";
    const quorvas_test::ScopedEnv env("QUORVAS_ROOT", root.string());
    std::string expected = c.problem;
    if (!expected.empty()) expected.replace(expected.find("{dir}"), 5, dir.path().string());
    EXPECT_EQ(platform::RootProblem(), expected);
    if (!expected.empty()) {
      EXPECT_FALSE(fs::exists(dir.path() / "disk" / "home" / "quorvas"));
      continue;
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "disk" / "home" / "quorvas"));
    ASSERT_TRUE(platform::SetSetting("/probe", 7));
    EXPECT_EQ(platform::Setting("/probe"), 7);
    EXPECT_EQ(platform::ConfigProblem(), "");
    // Below the root a link stays a link.
    fs::rename(root / "config", dir.path() / "disk" / "config");
    fs::create_directory_symlink(dir.path() / "disk" / "config", root / "config");
    EXPECT_EQ(platform::ConfigProblem(), (root / "config").string() + ": a link");
  }
}

TEST(Text, RoundTripsAndReplacesBadInput) {
  const std::wstring wide = L"安装 é \U0001F600";
  EXPECT_EQ(platform::FromUtf8(platform::ToUtf8(wide)), wide);
  EXPECT_EQ(platform::FromUtf16(platform::ToUtf16(wide)), wide);
  EXPECT_EQ(platform::ToUtf16(L"\U0001F600").size(), 2u);
  EXPECT_EQ(platform::FromUtf8("a\xff" "b"), L"a\uFFFDb");
  EXPECT_FALSE(platform::IsValidUtf8("\xC0\xAF"));  // overlong "/"
  EXPECT_FALSE(platform::IsValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_TRUE(platform::IsValidUtf8("安装"));
}

TEST(Clock, FakeClockRecordsSleepsWithoutWaiting) {
  platform::ScopedFakeClock fake;
  auto start = platform::SteadyNow();
  platform::SleepMs(2000);
  platform::SleepMs(500);
  EXPECT_EQ(platform::SteadyNow() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(fake->Sleeps().size(), 2u);
}

TEST(Win32Error, CommonErrnoValues) {
  EXPECT_EQ(platform::Win32FromErrno(ENOENT), 2u);
  EXPECT_EQ(platform::Win32FromErrno(EACCES), 5u);
  EXPECT_EQ(platform::Win32FromErrno(ENOSPC), 112u);
}

}  // namespace
