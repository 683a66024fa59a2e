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

// A refused command line leaves no trace: with no platform root given (QUORVAS_ROOT and
// XDG_DATA_HOME unset), a tool that looked at the root before reading its whole command line would
// make the default one in HOME. Every tool's wrong command lines, each command of quorvas-ipc with
// a bad value after the ones it acts on first.
TEST(ToolNumbers, ARefusedCommandLineMakesNothingInHome) {
  quorvas_test::TempDir dir;
  const std::filesystem::path home = dir.path() / "home";
  ASSERT_TRUE(std::filesystem::create_directory(home));
  quorvas_test::ScopedEnv no_root("QUORVAS_ROOT", std::nullopt);
  quorvas_test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  quorvas_test::ScopedEnv own_home("HOME", home.string());
  const std::vector<std::vector<std::string>> cases = {
      {"quorvas-ipc", "listen", "Installer", "--count", "x"},
      {"quorvas-ipc", "listen", "Installer", "--timeout-ms", "-1"},
      {"quorvas-ipc", "listen", "Installer", "--scope", "both"},
      {"quorvas-ipc", "listen"},
      {"quorvas-ipc", "listen", "Installer", "--cuont", "1"},  // would listen for good
      {"quorvas-ipc", "listen", "Installer", "Other"},
      {"quorvas-ipc", "send", "--to", "Installer", "--msg-id", "1", "--count", "1"},
      {"quorvas-ipc", "send", "--to", "Installer", "--msg-id", "1", "--to-pid", "x"},
      {"quorvas-ipc", "send", "--to", "Installer", "--msg-id", "1", "--scope", "x"},
      {"quorvas-ipc", "send", "--to", "Nobody", "--msg-id", "1"},
      {"quorvas-ipc", "query", "--to", "Installer", "--query-id", "1", "--scope", "x"},
      {"quorvas-ipc", "query", "--to", "Installer", "--query-id", "1", "--data", "{"},
      {"quorvas-ipc", "serve", "--as", "Installer", "--handle", "5", "--answer", "7={"},
      {"quorvas-ipc", "serve", "--as", "Installer", "--handle", "5", "--echo", "6=x"},
      {"quorvas-ipc", "serve", "--as", "Installer", "--handle", "5", "--throw", "x"},
      {"quorvas-ipc", "serve", "--as", "Installer", "--count", "x"},
      {"quorvas-ipc", "raw", "--channel", "Installer", "--text", "t", "--repeat", "x"},
      {"quorvas-ipc", "nonsense"},
      {"quorvas-collector", "--port", "x"},
      {"quorvas-collector", "--hold-ms", "-5"},
      {"quorvas-backend", "--port", "8x"},
      {"quorvas-logdemo", "--threads", "abc"},
      {"quorvas-logdemo", "--lines", "-5"},
      {"quorvas-reg", "write", "HKCU\\Software\\T", "n", "dword", "4294967296"},
      {"quorvas-reg", "write", "HKCU\\Software\\T", "n", "qword", "-1"},
      {"quorvas-reg", "nonsense"},
      {"quorvas-stamp", "--nonsense"},
      {"quorvas-dxdiag", "/x"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c) line += a + " ";
    SCOPED_TRACE(line);
    const ToolRun run = RunTool(dir.path(), c[0], std::vector<std::string>(c.begin() + 1, c.end()));
    ASSERT_TRUE(run.code.has_value());
    EXPECT_NE(*run.code, 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(home)) << "made in HOME: "
                                                 << std::filesystem::directory_iterator(home)->path().string();
    std::filesystem::remove_all(home);
    std::filesystem::create_directory(home);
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
