// Text encodings, hexadecimal text, console-output capture and the path / command-line helpers.
#include <string>

#include <gtest/gtest.h>

#include "common/util/process_util.h"
#include "common/util/string_util.h"
#include "common/util/text_encoding.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "support/test_root.h"

namespace {
using quorvas_test::RootTest;

TEST(Utf8, ConvertsBothWaysAndReplacesBadInput) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const Case cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"\xE5\xAE\x89\xE8\xA3\x85", L"安装"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys_info::Utf8ToWide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(sys_info::WideToUtf8(c.wide), c.utf8) << c.utf8;
  }
  // Bad UTF-8 is not reported: each bad byte becomes U+FFFD.
  EXPECT_EQ(sys_info::Utf8ToWide("a\xFF" "b"), L"a\uFFFDb");
  // The input is only the first two bytes of a three-byte sequence, and the result holds two
  // U+FFFD characters, so each leftover byte is replaced on its own rather than the cut sequence
  // as a whole.
  EXPECT_EQ(sys_info::Utf8ToWide("\xE5\xAE"), L"\uFFFD\uFFFD");
  // A lone surrogate in wide text has no UTF-8 form.
  EXPECT_EQ(sys_info::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

// One row for either direction of the ANSI tests: the code page to select, the wide text, and the
// bytes that text must match under that page.
struct AnsiCase {
  int code_page;
  std::wstring wide;
  std::string ansi;
};

// The fixture is RootTest because these tests write the /ansi_code_page setting through
// platform::SetSetting.
class Ansi : public RootTest {};

TEST_F(Ansi, DefaultCodePageIs936) {
  // With no code page written, 936 is reported, and the two wide characters become four bytes, two
  // for each.
  EXPECT_EQ(sys_info::AnsiCodePage(), 936u);
  EXPECT_EQ(sys_info::WideToAnsi(L"中文"), "\xD6\xD0\xCE\xC4");
}

TEST_F(Ansi, WideToAnsiUsesTheConfiguredCodePage) {
  // Each character the chosen page cannot hold becomes one '?', counted per code point: U+1F600 is
  // a single character and gives a single '?'. Under 65001 the output is plain UTF-8, three bytes
  // for one character.
  const AnsiCase cases[] = {
      {936, L"", ""},
      {936, L"abc", "abc"},
      {936, L"中文 a", "\xD6\xD0\xCE\xC4 a"},
      {936, L"\u20AC", "\x80"},
      {936, L"a\u0E01b", "a?b"},            // Thai is not in GBK
      {936, L"\U0001F600", "?"},
      {1252, L"\u00E9\u20AC", "\xE9\x80"},
      {1252, L"x中y", "x?y"},
      {65001, L"中", "\xE4\xB8\xAD"},
      {99999, L"a\u00E9", "a?"},             // unknown code page: ASCII only
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT: if the setting cannot be written, the checks that follow would
    // run against the previous row's code page.
    ASSERT_TRUE(platform::SetSetting("/ansi_code_page", c.code_page));
    // AnsiCodePage reads back what was just written, so each row also checks that the setting took
    // effect.
    EXPECT_EQ(sys_info::AnsiCodePage(), static_cast<unsigned>(c.code_page));
    EXPECT_EQ(sys_info::WideToAnsi(c.wide), c.ansi) << c.code_page << " " << platform::ToUtf8(c.wide);
  }
}

TEST_F(Ansi, AnsiToWideUsesTheConfiguredCodePage) {
  // Under 936 a lone lead byte at the end of the input yields '?' in its place, and nothing is
  // reported.
  const AnsiCase cases[] = {
      {936, L"中文", "\xD6\xD0\xCE\xC4"},
      {936, L"a?", "a\xD6"},                 // a lead byte without its trail byte
      {1252, L"\u20AC\u20AC\u20AC", "\x80\x80\x80"},
      {1252, L"\u00E9", "\xE9"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::SetSetting("/ansi_code_page", c.code_page));
    EXPECT_EQ(sys_info::AnsiToWide(c.ansi), c.wide) << c.code_page;
  }
  // Three Windows-1252 euro bytes need nine bytes of UTF-8: more than twice their length plus two.
  ASSERT_TRUE(platform::SetSetting("/ansi_code_page", 1252));
  // Each 0x80 byte becomes one U+20AC, which takes three bytes in UTF-8: 3 × 3 = 9, against 2 × 3
  // + 2 = 8.
  EXPECT_EQ(sys_info::WideToUtf8(sys_info::AnsiToWide("\x80\x80\x80")).size(), 9u);
}

TEST(ToHex, UpperCaseTwoDigitsPerByte) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x7B};
  // Only the first count bytes are read: 2 gives "0AFF" and 0 gives an empty string. Leading zeros
  // are kept, so 0x0A is "0A" and 0x00 is "00".
  EXPECT_EQ(sys_info::ToHex(bytes, 2), "0AFF");
  EXPECT_EQ(sys_info::ToHex(bytes, 4), "0AFF007B");
  EXPECT_EQ(sys_info::ToHex(bytes, 0), "");
}

TEST(RunCommandCapture, CollectsOutputAndError) {
  struct Case {
    std::string command;
    std::string output;
  };
  // Standard error is captured together with standard output, in the order written. A command that
  // cannot start and an empty command both give an empty string, with no error reported. The read
  // row shows that the command gets an empty standard input, so $x stays empty.
  const Case cases[] = {
      {"echo hello", "hello\n"},
      {"sh -c \"echo out; echo err 1>&2\"", "out\nerr\n"},
      {"printf \"%s|\" \"a b\" c", "a b|c|"},
      {"true", ""},                                  // prints nothing
      {"quorvas-no-such-program-here", ""},          // cannot be started
      {"", ""},
      {"printf \"a\\000b\"", "a"},                   // a piece counts up to its first NUL
      {"sh -c \"read x; echo got:$x\"", "got:\n"},   // no standard input
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::RunCommandCapture(c.command), c.output) << c.command;
  }
}

TEST(RunCommandCapture, DrainsMoreThanAPipeHoldsWhileTheCommandRuns) {
  // 100000 lines of "x\n" are 200000 bytes, more than one pipe buffer, so the writer would stall
  // unless the output is read while the command still runs.
  const std::string out = util::RunCommandCapture("sh -c \"yes x | head -n 100000\"");
  ASSERT_EQ(out.size(), 200000u);
  // Every byte must be 'x' or a newline, so no other output is mixed into the capture.
  EXPECT_EQ(out.find_first_not_of("x\n"), std::string::npos);
}

TEST(PathParent, DropsTheLastElementAndKeepsTheRoot) {
  struct Case {
    std::wstring path;
    std::wstring parent;
  };
  // A root is its own parent ("C:\\", "C:"), and a drive-relative name keeps only its drive. A
  // trailing separator is dropped before the last element is taken, doubled separators count as
  // one, and '/' works like '\\'. A bare name gives an empty result.
  const Case cases[] = {
      {L"C:\\a\\b.txt", L"C:\\a"},
      {L"C:\\a.txt", L"C:\\"},
      {L"a.txt", L""},
      {L"", L""},
      {L"C:\\", L"C:\\"},
      {L"C:", L"C:"},
      {L"C:a.txt", L"C:"},
      {L"C:\\a\\b\\", L"C:\\a\\b"},
      {L"C:\\a\\\\b", L"C:\\a"},
      {L"C:/a/b", L"C:/a"},
      {L"C:\\Program Files\\Halcyte\\Quorvas\\QuorvasStore.exe", L"C:\\Program Files\\Halcyte\\Quorvas"},
      {L"\\\\server\\share\\x", L"\\\\server\\share"},
      {L"\\\\server\\share", L"\\\\server\\"},
      {L"\\\\?\\C:\\a", L"\\\\?\\C:"},
      {L"\\a", L"\\"},
      {L"a\\b", L"a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::PathParent(c.path), c.parent) << platform::ToUtf8(c.path);
  }
}

TEST(ReplaceAll, ReplacesEveryOccurrenceLeftToRight) {
  struct Case {
    std::string text, from, to, result;
  };
  // Matches are found left to right and never overlap: in "aaa" the pattern "aa" matches at 0, the
  // search resumes at 2, and the leftover "a" gives "ba".
  const Case cases[] = {
      {"a.exe.exe", ".exe", "_", "a__"},
      {"aa", "a", "aa", "aaaa"},  // a replacement holding the pattern is not searched again
      {"abc", "x", "y", "abc"},
      {"", "a", "b", ""},
      {"aaa", "aa", "b", "ba"},
      {"x{}y{}", "{}", "", "xy"},
      {"abc", "", "z", "abc"},    // an empty pattern changes nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::ReplaceAll(c.text, c.from, c.to), c.result) << c.text;
    // Every row is also run through the wide overload after FromUtf8, so both overloads must
    // agree.
    EXPECT_EQ(util::ReplaceAllW(platform::FromUtf8(c.text), platform::FromUtf8(c.from),
                                platform::FromUtf8(c.to)),
              platform::FromUtf8(c.result))
        << c.text;
  }
  const char* text = "Setup.exe";
  EXPECT_EQ(util::ReplaceAll(text, ".exe", "_"), "Setup_");
  EXPECT_EQ(util::ReplaceAllW(L"Setup.exe", L".exe", L"_"), L"Setup_");
}

TEST(CommandLine, QuotesValuesInKeyOrder) {
  // The narrow overload also returns wide text. Keys come out sorted, so "from" comes before
  // "launch-proc-name", and each pair is written as --key "value" followed by one space.
  EXPECT_EQ(util::BuildCommandLine({{"launch-proc-name", "QuorvasStore.exe"}, {"from", "13"}}),
            L"--from \"13\" --launch-proc-name \"QuorvasStore.exe\" ");
  EXPECT_EQ(util::BuildCommandLineW({{L"launch-proc-name", L"QuorvasStore.exe"}, {L"from", L"13"}}),
            L"--from \"13\" --launch-proc-name \"QuorvasStore.exe\" ");
  EXPECT_EQ(util::BuildCommandLine({}), L"");
  EXPECT_EQ(util::BuildCommandLineW({}), L"");

  struct Case {
    std::wstring value;
    std::wstring quoted;
  };
  // Each value is wrapped in double quotes and followed by a space. Every backslash is doubled and
  // every quote gets a backslash: "end\\" becomes "end" with two backslashes inside the quotes.
  const Case cases[] = {
      {L"", L"\"\" "},
      {L"C:\\a b", L"\"C:\\\\a b\" "},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\" "},
      {L"end\\", L"\"end\\\\\" "},
      {L"\\\"", L"\"\\\\\\\"\" "},  // backslashes are doubled first, then the quote escaped
      {L"安装", L"\"安装\" "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::QuoteArgumentW(c.value), c.quoted) << platform::ToUtf8(c.value);
    // The narrow QuoteArgument, given the UTF-8 form, must give the same wide result as
    // QuoteArgumentW.
    EXPECT_EQ(util::QuoteArgument(platform::ToUtf8(c.value)), c.quoted) << platform::ToUtf8(c.value);
    // A one-pair command line is "--k " followed by the quoted value from the same row.
    EXPECT_EQ(util::BuildCommandLineW({{L"k", c.value}}), L"--k " + c.quoted);
  }
  // Byte order of keys: upper case before lower case, ASCII before UTF-8 lead bytes.
  EXPECT_EQ(util::BuildCommandLine({{"b", "1"}, {"B", "2"}, {"\xC3\xA9", "3"}}),
            L"--B \"2\" --b \"1\" --\u00E9 \"3\" ");
}

}  // namespace
