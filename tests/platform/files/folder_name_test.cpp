// Which install folders the emulated system can hold: a table of Windows path texts, taken or
// refused with the cause.
#include <gtest/gtest.h>

#include <string>

#include "platform/files/folder_name.h"
#include "platform/base/text.h"

namespace {

// A long name as the causes show it.
std::string Shown(const std::string& name) { return "the name \"" + platform::LogSafeText(name, 200) + "\""; }
std::string Repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Each Windows path text goes through FolderPathProblem, and its answer must equal the table's
// text exactly. The taken rows show what is not refused: forward slashes, a bare drive root,
// spaces and punctuation, a leading dot, and device names with extra letters, a 10 or a
// superscript four. The refused rows cover forbidden characters, control characters shown as \x
// escapes, a trailing dot or space, device names even with an extension or a superscript one to
// three, names over the length limits, and paths not on a drive.
TEST(FolderNameTest, NamesWindowsRefusesAreRefusedWithTheirCause) {
  const struct {
    std::wstring path;
    // Compared whole, so a change in a cause's wording fails the row just as a wrong verdict does.
    std::string problem;  // empty: taken
  } cases[] = {
      {L"C:\\Games\\Quorvas", ""},
      {L"d:/Games/Quorvas", ""},
      {L"C:\\", ""},
      {L"C:\\Program Files\\Halcyte\\Quorvas", ""},
      {L"E:\\游戏\\a b\\x.y\\Quorvas", ""},
      {L"C:\\Games\\#1 & 100% (new) [x] {y} ;,=+'@$!~`^", ""},
      {L"C:\\Games\\.hidden", ""},
      {L"C:\\Games\\console\\connect\\COMA\\LPT10\\nul1\\COM\u2074", ""},
      {L"C:\\" + std::wstring(255, L'a'), ""},
      {L"C:\\" + std::wstring(85, L'\u6e38'), ""},  // 255 bytes of UTF-8
      {L"C:\\Games\\a\"b\\Quorvas", "the name \"a\"b\" holds '\"', which Windows does not allow in a name"},
      {L"C:\\a<b", "the name \"a<b\" holds '<', which Windows does not allow in a name"},
      {L"C:\\a>b", "the name \"a>b\" holds '>', which Windows does not allow in a name"},
      {L"C:\\a|b", "the name \"a|b\" holds '|', which Windows does not allow in a name"},
      {L"C:\\a?b", "the name \"a?b\" holds '?', which Windows does not allow in a name"},
      {L"C:\\a*b", "the name \"a*b\" holds '*', which Windows does not allow in a name"},
      {L"C:\\a:b", "the name \"a:b\" holds ':', which Windows does not allow in a name"},
      {L"C:\\a\nb", "the name \"a\\x0ab\" holds a control character, which Windows does not allow in a name"},
      {L"C:\\a\tb", "the name \"a\\x09b\" holds a control character, which Windows does not allow in a name"},
      {L"C:\\a\x1f" L"b", "the name \"a\\x1fb\" holds a control character, which Windows does not allow in a name"},
      {L"C:\\Games.\\Quorvas", "the name \"Games.\" ends with a dot, which Windows drops"},
      {L"C:\\Games \\Quorvas", "the name \"Games \" ends with a space, which Windows drops"},
      {L"C:\\Games\\..", "the name \"..\" ends with a dot, which Windows drops"},
      {L"C:\\CON\\Quorvas", "the name \"CON\" is kept by Windows for a device"},
      {L"C:\\x\\nul.txt", "the name \"nul.txt\" is kept by Windows for a device"},
      {L"C:\\x\\Com7", "the name \"Com7\" is kept by Windows for a device"},
      {L"C:\\x\\lpt1 .log", "the name \"lpt1 .log\" is kept by Windows for a device"},
      {L"C:\\x\\COM0", "the name \"COM0\" is kept by Windows for a device"},
      {L"C:\\x\\lpt0.txt", "the name \"lpt0.txt\" is kept by Windows for a device"},
      {L"C:\\x\\COM\u00B9", "the name \"COM\u00B9\" is kept by Windows for a device"},
      {L"C:\\x\\com\u00B2.log", "the name \"com\u00B2.log\" is kept by Windows for a device"},
      {L"C:\\x\\LPT\u00B3", "the name \"LPT\u00B3\" is kept by Windows for a device"},
      {L"C:\\x\\" + std::wstring(256, L'a') + L"\\y",
       Shown(std::string(256, 'a')) + " is longer than the 255 characters Windows allows in a name"},
      {L"C:\\" + std::wstring(128, L'\U0001F600'),
       Shown(Repeat("\U0001F600", 128)) + " is longer than the 255 characters Windows allows in a name"},
      {L"C:\\" + std::wstring(86, L'\u6e38'),
       Shown(Repeat("\u6e38", 86)) + " is longer than the 255 bytes a name on the disk can take"},
      {L"Games\\Quorvas", "the folder \"Games\\Quorvas\" is not a full path on a drive"},
      {L"\\\\server\\share", "the folder \"\\\\server\\share\" is not a full path on a drive"},
      {L"C:Games", "the folder \"C:Games\" is not a full path on a drive"},
      {L"", "the folder \"\" is not a full path on a drive"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so every row is checked and each wrong one is reported in the
  // same run.
  for (const auto& c : cases) {
    const std::string problem = platform::FolderPathProblem(c.path);
    EXPECT_EQ(problem, c.problem) << platform::FolderPathProblem(c.path);
  }
}

}  // namespace
