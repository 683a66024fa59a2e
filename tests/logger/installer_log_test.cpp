// The real QuorvasInstaller's log when its command line comes from outside (a web link reaches it
// through --pseudo-protocol, a caller through --from-source): the lines that quote the command
// line and the install source neither forge a line of their own, nor drive a terminal, nor grow
// the log by the size of what they quote. Run silently in a fresh machine against the local
// backend serving the demo product, with an install action that runs no stage.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/text.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/installer_process.h"
#include "support/test_root.h"

namespace {

using quorvas_test::BackendProcess;
using quorvas_test::RunResult;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;

const std::string kForged = "[12-13 00:00:00.000] [1.1][Forged]: run end, exit code 0: success=1";
const std::string kEvil = "\x1b[2J\x1b]0;TITLE\x07\r\n" + kForged;
const std::string kEvilShown = "\\x1b[2J\\x1b]0;TITLE\\x07\\x0d\\x0a" + kForged;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The message (after "]: ") of the first line whose message starts with `prefix`; "" when none.
std::string FirstMessage(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    const size_t at = line.find("]: " + prefix);
    if (at != std::string::npos) return line.substr(at + 3);
  }
  return "";
}

class InstallerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    ASSERT_TRUE(backend_.ok()) << "quorvas-backend --demo did not start";
  }
  void TearDown() override { ::unsetenv("QUORVAS_FAKE_LOG"); }

  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
};

TEST_F(InstallerLogTest, ACommandLineFromOutsideNeitherForgesNorSwellsTheLog) {
  // A 130 KB install source that is no JSON (a raw control character in a string) and carries a
  // forged line; 20,000 more arguments.
  const std::string source = R"({"channel_id": 1, "note": ")" + std::string(130000, 's') + kEvil + R"("})";
  std::vector<std::string> args = {"--mode=2",
                                   "--engine-type=1",
                                   "--pullup-type=0",
                                   "--install-action=7",
                                   "--evil" + kEvil,
                                   "--pseudo-protocol=quorvas://open/" + kEvil,
                                   "--from-source=" + source};
  for (int i = 0; i < 20000; ++i) args.push_back("a" + std::to_string(i));
  const RunResult result = quorvas_test::RunInstaller(args, scratch_.path() / "installer.out");
  ASSERT_NE(result.exit_code, -1) << result.output;

  const std::string log = quorvas_test::InstallerLog();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(platform::IsValidUtf8(log));
  const std::vector<std::string> lines = Lines(log);
  for (const std::string& line : lines) {
    EXPECT_NE(line.rfind("[12-13 00:00:00.000]", 0), 0u) << "a forged line: " << line.substr(0, 200);
    // A line quotes at most two values of 2 KB each.
    EXPECT_LT(line.size(), 5000u) << line.substr(0, 200);
    for (const char c : line) {
      const auto b = static_cast<unsigned char>(c);
      ASSERT_FALSE(b < 0x20 || b == 0x7f) << "control character " << int(b) << " in: " << line.substr(0, 200);
    }
  }
  // The command line was 270 KB and the source 130 KB: the log holds a few kilobytes of them.
  EXPECT_LT(log.size(), 100000u);

  const std::string cmd = FirstMessage(lines, "[cmd]: ");
  EXPECT_NE(cmd.find("--evil" + kEvilShown), std::string::npos) << cmd.substr(0, 400);
  EXPECT_NE(cmd.find("bytes)"), std::string::npos) << "the command line is cut with its length";
  const std::string from_source = FirstMessage(lines, "from source cmd: ");
  EXPECT_NE(from_source.find("\xE2\x80\xA6(130"), std::string::npos) << from_source.substr(0, 200);
}

}  // namespace
