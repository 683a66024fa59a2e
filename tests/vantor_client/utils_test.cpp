/*
 * Tests the helpers in the utils namespace together with Utf8String and EnsureUtf8. These cover
 * path cleanup, folder creation on the emulated drives, the AppData folder, the module name, UTF-8
 * checking and counting, conversion from the ANSI code page, and GUID text. Tests that touch files
 * or settings run inside RootTest and check results on the host side through platform::HostPath.
 * The pure string cases use a plain TEST.
 */
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/files/root.h"
#include "report/utils/vantorutils.h"
#include "support/test_root.h"

namespace {
using quorvas_test::RootTest;

// Each run of slashes or backslashes becomes one backslash, so the leading pair of a network path
// is cut to one as well. A path with nothing to change comes back as it was.
TEST(VantorUtils, NormalizePath) {
  const struct {
    std::wstring in, out;
  } cases[] = {
      {L"C:/a//b\\\\c", L"C:\\a\\b\\c"}, {L"\\\\\\\\", L"\\"}, {L"", L""},
      {L"//server/share", L"\\server\\share"}, {L"a\\b", L"a\\b"},
  };
  for (const auto& c : cases) {
    std::wstring path = c.in;
    utils::NormalizePath(path);
    EXPECT_EQ(path, c.out);
  }
  // AppendBackslash adds a backslash only when the string does not already end with one, and an
  // empty string gets one too.
  std::wstring empty;
  utils::AppendBackslash(empty);
  EXPECT_EQ(empty, L"\\");
  std::wstring ends = L"C:\\a\\";
  utils::AppendBackslash(ends);
  EXPECT_EQ(ends, L"C:\\a\\");
}

class VantorPathTest : public RootTest {};

TEST_F(VantorPathTest, CreateDirectoriesBelowDriveAndHostPaths) {
  // Mixed and repeated separators are accepted, and every missing level is created.
  EXPECT_TRUE(utils::CreateDirectories(L"C:\\one/two\\\\three"));
  EXPECT_TRUE(std::filesystem::is_directory(platform::HostPath(L"C:\\one\\two\\three")));
  // A network path and a rooted path without a drive are refused and create nothing.
  EXPECT_FALSE(utils::CreateDirectories(L"\\\\server\\share\\x"));
  EXPECT_FALSE(utils::CreateDirectories(L"\\top\\x"));
  EXPECT_FALSE(utils::CreateDirectories(static_cast<const wchar_t*>(nullptr)));
  // An absolute host path is the Z: drive's.
  const std::filesystem::path host = root_.path() / "host" / "a" / "b";
  EXPECT_TRUE(utils::CreateDirectories(host.wstring()));
  EXPECT_TRUE(std::filesystem::is_directory(host));
  // Only the folders above the last part are made. A bare file name has no folder, so it returns
  // false.
  EXPECT_TRUE(utils::CreateParentDirectories(L"C:\\p\\q\\file.ini"));
  EXPECT_TRUE(std::filesystem::is_directory(platform::HostPath(L"C:\\p\\q")));
  EXPECT_FALSE(std::filesystem::exists(platform::HostPath(L"C:\\p\\q\\file.ini")));
  EXPECT_FALSE(utils::CreateParentDirectories(L"file.ini"));
  // A file in the way fails the creation.
  std::filesystem::create_directories(platform::HostPath(L"C:\\f"));
  { std::FILE* f = std::fopen(platform::HostPath(L"C:\\f\\blocker").c_str(), "w"); std::fclose(f); }
  EXPECT_FALSE(utils::CreateDirectories(L"C:\\f\\blocker\\x"));
}

TEST_F(VantorPathTest, AppDataDirAndModuleName) {
  // The returned folder has no trailing backslash and already exists on disk.
  const std::wstring dir = utils::GetAppDataDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), L'\\');
  EXPECT_TRUE(std::filesystem::is_directory(platform::HostPath(dir)));
  EXPECT_EQ(utils::GetModuleName(), L"test_vantor_client");
}

TEST(VantorUtils, Utf8Validation) {
  const struct {
    std::string bytes;
    bool valid;
    uint64_t count;
  } cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xC0\x80", true, 1},              // lead 0xC0 is accepted
      {"\xE4\xB8\xAD\xE6\x96\x87", true, 2},
      {"\xF0\x9F\x98\x80", true, 1},
      {"\xED\xA0\x80", false, 0},         // encoded surrogate
      {"\xED\x9F\xBF", true, 1},
      {"\xE0\x9F\x80", false, 0},         // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false, 0},
      {"\xF4\x90\x80\x80", false, 0},     // past U+10FFFF
      {"\xF5\x80\x80\x80", false, 0},
      {"\x80", false, 0},                 // lone continuation byte
      {"\xE4\xB8", false, 0},             // cut by the end
  };
  // For valid input, count() gives the number of code points, for example 2 for the six-byte case.
  // For invalid input, Assign throws std::invalid_argument and keeps the text it held before.
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8String::IsValid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    Utf8String holder;
    if (c.valid) {
      holder.Assign(c.bytes);
      EXPECT_EQ(holder.count(), c.count);
    } else {
      holder.Assign("keep");
      try {
        holder.Assign(c.bytes);
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid UTF-8 string\n");
      }
      EXPECT_EQ(holder.str(), "keep");
    }
  }
}

class EnsureUtf8Test : public RootTest {};

TEST_F(EnsureUtf8Test, KeepsUtf8AndConvertsAnsi) {
  // Input that is already valid UTF-8 comes back unchanged; any other bytes are read in the ANSI
  // code page.
  EXPECT_EQ(EnsureUtf8(""), "");
  EXPECT_EQ(EnsureUtf8("plain"), "plain");
  EXPECT_EQ(EnsureUtf8("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
  // GBK (code page 936, the default) "中文" becomes its UTF-8 form.
  EXPECT_EQ(EnsureUtf8("\xD6\xD0\xCE\xC4"), "\xE4\xB8\xAD\xE6\x96\x87");
}

TEST_F(EnsureUtf8Test, BufferLimitGivesInvalid) {
  // Traced with input length n: "caf\xE9" (n 4) needs 6 of 10 bytes. The three 0x80 bytes (n 3)
  // need 10 of 8 and give the error text. With "ab" in front (n 5) they need 12 of 12, so they
  // fit.
  ASSERT_TRUE(platform::SetSetting("/ansi_code_page", 1252));
  // "é" in Windows-1252 fits; three euro signs need 9 bytes + NUL > 2 x (3 + 1).
  EXPECT_EQ(EnsureUtf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(EnsureUtf8("\x80\x80\x80"), "Invalid UTF-8 String");
  EXPECT_EQ(EnsureUtf8("ab\x80\x80\x80"), "ab\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
}

TEST(VantorUtils, GuidFormat) {
  // The first group is the first four bytes reversed, and the next two groups are byte pairs
  // reversed. The last eight bytes print in order, all in upper-case hex.
  const uint8_t bytes[16] = {0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 0x01, 0xEF,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(utils::FormatGuid(bytes), "12345678-ABCD-EF01-0123-456789ABCDEF");
  // Two new GUIDs each have the 36-character text form and differ from each other.
  const std::string a = utils::NewGuid(), b = utils::NewGuid();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
}

}  // namespace
