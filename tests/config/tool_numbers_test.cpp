// The helper programs' command lines: one checked reader of numbers
// (tools/tool_support/number_arg.h) and every tool refusing a bad value with its usage and exit
// code 2, instead of aborting, wrapping the value or taking the digits it could read; every
// tool's --help answering with its usage and 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/line_child.h"
#include "support/test_root.h"
#include "tool_support/number_arg.h"

namespace {

using namespace std::chrono_literals;

TEST(ToolNumbers, OnlyAWholeNumberInRangeIsRead) {
  struct Case {
    const char* text;
    long long lo, hi;
    bool hex;
    std::optional<long long> value;
  } cases[] = {
      {"80", 0, 65535, false, 80},
      {"0", 0, 65535, false, 0},
      {"65535", 0, 65535, false, 65535},
      {"70000", 0, 65535, false, std::nullopt},  // out of range, never wrapped
      {"x", 0, 65535, false, std::nullopt},
      {"8x", 0, 65535, false, std::nullopt},     // never the digits before the junk
      {"", 0, 65535, false, std::nullopt},
      {" 80", 0, 65535, false, std::nullopt},
      {"80 ", 0, 65535, false, std::nullopt},
      {"+80", 0, 65535, false, std::nullopt},
      {"-1", 0, 65535, false, std::nullopt},
      {"-1", -5, 5, false, -1},
      {"1e3", 0, 100000, false, std::nullopt},
      {"99999999999999999999", 0, INT64_MAX, false, std::nullopt},
      {"0x50", 0, 65535, false, std::nullopt},   // decimal only unless asked
      {"0x50", 0, 65535, true, 80},
      {"0X7fffffff", 0, INT32_MAX, true, INT32_MAX},
      {"0x", 0, 65535, true, std::nullopt},
      {"0x-5", -10, 10, true, std::nullopt},
      {"0xg", 0, 65535, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_args::ParseNumber<long long>(c.text, c.lo, c.hi, c.hex), c.value) << '"' << c.text << '"';
  }
  // Unsigned types take no sign at all, and their whole range.
  EXPECT_EQ(tool_args::ParseNumber<uint64_t>("-1", 0, UINT64_MAX), std::nullopt);
  EXPECT_EQ(tool_args::ParseNumber<uint64_t>("18446744073709551615", 0, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(tool_args::ParseNumber<uint64_t>("18446744073709551616", 0, UINT64_MAX), std::nullopt);
}

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What one run of a tool of the build gave: its exit code (none when it hung past 20 s and was
// killed) and what it wrote on stdout and stderr.
struct ToolRun {
  std::optional<int> code;
  std::string out, err;
};

ToolRun RunTool(const std::filesystem::path& dir, const std::string& tool, const std::vector<std::string>& args) {
  ToolRun run;
  const auto out = dir / "out";
  const auto err = dir / "err";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = out_fd >= 0 && err_fd >= 0
                        ? quorvas_test::SpawnChild((quorvas_test::BinDir() / tool).string(), args, out_fd, err_fd)
                        : -1;
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  if (pid <= 0) return run;
  run.code = quorvas_test::WaitChild(pid, 20s);  // a hang guard
  if (!run.code) {
    ::kill(pid, SIGKILL);
    quorvas_test::WaitChild(pid, 5s);
  }
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  return run;
}

// Every tool ends at once with exit code 2, naming the option (or the bad value) and pointing to
// its usage, and starts nothing (a backend that took "8x" as port 8 would serve until killed).
TEST(ToolNumbers, EveryToolRefusesABadNumberWithItsUsage) {
  quorvas_test::TempRoot root;
  quorvas_test::TempDir dir;
  struct Case {
    std::vector<std::string> args;  // program first
    const char* named;              // in the error text
  } cases[] = {
      {{"quorvas-collector", "--port", "x"}, "--port"},
      {{"quorvas-collector", "--port", "70000"}, "--port"},
      {{"quorvas-collector", "--port", "-1"}, "--port"},
      {{"quorvas-collector", "--delay-ms", "1e3"}, "--delay-ms"},
      {{"quorvas-collector", "--result", "2147483648"}, "--result"},
      {{"quorvas-collector", "--fail-first", "3x"}, "--fail-first"},
      {{"quorvas-collector", "--hold-ms", "-5"}, "--hold-ms"},
      {{"quorvas-backend", "--port", "8x"}, "--port"},
      {{"quorvas-backend", "--port", ""}, "--port"},
      {{"quorvas-logdemo", "--threads", "abc"}, "--threads"},
      {{"quorvas-logdemo", "--lines", "-5"}, "--lines"},
      {{"quorvas-ipc", "listen", "Installer", "--count", "-1"}, "--count"},
      {{"quorvas-ipc", "send", "--to", "Installer", "--msg-id", "12abc"}, "--msg-id"},
      {{"quorvas-ipc", "query", "--to", "Installer", "--query-id", "1", "--timeout-ms", " 5"}, "--timeout-ms"},
      {{"quorvas-reg", "write", "HKCU\\Software\\T", "n", "dword", "4294967296"}, "4294967296"},
      {{"quorvas-reg", "write", "HKCU\\Software\\T", "n", "qword", "-1"}, "-1"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const ToolRun run = RunTool(dir.path(), c.args[0], std::vector<std::string>(c.args.begin() + 1, c.args.end()));
    EXPECT_EQ(run.code, 2);
    const std::string& text = run.err;
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
    EXPECT_TRUE(text.find("usage") != std::string::npos || text.find("--help") != std::string::npos) << text;
  }
}

// Asked for its usage, every tool prints it on stdout, starts nothing and ends with 0, as a
// command line the user typed right; only a wrong command line ends otherwise.
TEST(ToolHelp, EveryToolPrintsItsUsageOnStdoutAndEndsWith0) {
  quorvas_test::TempRoot root;
  quorvas_test::TempDir dir;
  const char* const kTools[] = {"quorvas-backend", "quorvas-collector", "quorvas-dxdiag", "quorvas-fake",
                                "quorvas-ipc",     "quorvas-logdemo",   "quorvas-reg",    "quorvas-stamp"};
  for (const char* tool : kTools) {
    SCOPED_TRACE(tool);
    const ToolRun run = RunTool(dir.path(), tool, {"--help"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.out.find("usage") != std::string::npos || run.out.find("Usage") != std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // A wrong command line still ends with the tool's own code.
  const ToolRun wrong = RunTool(dir.path(), "quorvas-dxdiag", {"/x"});
  EXPECT_EQ(wrong.code, 87);
  EXPECT_NE(wrong.err.find("usage"), std::string::npos);
}

}  // namespace
