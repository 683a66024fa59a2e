// The installer's file logger, run as a real process (quorvas-logdemo) against a fresh platform
// root, and its time text in-process with the fake clock.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/util/logger.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "platform/files/line_file.h"
#include "platform/process/process.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "support/files.h"
#include "support/line_child.h"
#include "support/other_user.h"
#include "support/process_log.h"
#include "support/test_root.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using quorvas_test::RootTest;

const std::string kRule(65, '=');

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(got));
  return text;
}

// Runs quorvas-logdemo with `args` (the platform root comes from QUORVAS_ROOT) and collects its
// standard output and error (the demo writes at most a line or two to the latter).
RunResult RunDemo(std::vector<std::string> args) {
  const std::string program = (quorvas_test::BinDir() / "quorvas-logdemo").string();
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  if (rc == 0) {
    result.out = ReadToEnd(out[0]);
    result.err = ReadToEnd(err[0]);
  }
  ::close(out[0]);
  ::close(err[0]);
  if (rc != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

fs::path ProductTempFolder() {
  return platform::HostPath(platform::GetTempPathW() + L"Halcyte\\Quorvas");
}

fs::path LogFile() {
  return platform::HostPath(platform::GetTempPathW() + L"Halcyte\\Quorvas\\quorvas_install.log");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

const std::regex& LineRegex() {
  static const std::regex re(
      R"(^\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d\d\d)\] \[(\d+)\.(\d+)\]\[([^\]]+)\]: (.*)$)");
  return re;
}
const std::regex kStartBanner(R"(^\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\]  log start$)");
const std::regex kEndBanner(R"(^\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\]  log end$)");

struct LogLine {
  std::string time;
  uint32_t tid = 0;
  uint32_t pid = 0;
  std::string function;
  std::string message;
};

// The lines of the file that are log lines (banners, rules and blank lines left out); a line that
// is none of these fails the test.
std::vector<LogLine> ParseLogLines(const std::vector<std::string>& lines) {
  std::vector<LogLine> out;
  for (const auto& line : lines) {
    if (line.empty() || line == kRule || std::regex_match(line, kStartBanner) ||
        std::regex_match(line, kEndBanner)) {
      continue;
    }
    // No line of this logger comes near this (std::regex would run out of stack on a huge one).
    if (line.size() > 16384) {
      ADD_FAILURE() << "a line of " << line.size() << " bytes: " << line.substr(0, 200);
      continue;
    }
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, LineRegex())) << "malformed line: " << line;
    if (m.empty()) continue;
    LogLine l;
    l.time = line.substr(0, 21);
    l.tid = static_cast<uint32_t>(std::stoul(m[7]));
    l.pid = static_cast<uint32_t>(std::stoul(m[8]));
    l.function = m[9];
    l.message = m[10];
    out.push_back(l);
  }
  return out;
}

class LoggerProcess : public RootTest {};

TEST_F(LoggerProcess, TwoRunsAppendTwoBannerPairs) {
  for (int run = 0; run < 2; ++run) {
    const RunResult r = RunDemo({});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("done"), std::string::npos);
  }
  const std::string text = quorvas_test::ReadFile(LogFile());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_EQ(text.rfind("\n\n" + kRule + "\n", 0), 0u) << "a fresh file starts with the start banner";
  ASSERT_GE(text.size(), kRule.size() + 1);
  EXPECT_EQ(text.substr(text.size() - kRule.size() - 1), kRule + "\n");

  const std::vector<std::string> lines = Lines(text);
  std::vector<std::string> banners;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_match(lines[i], kStartBanner)) {
      banners.push_back("start");
      ASSERT_GE(i, 3u);
      EXPECT_EQ(lines[i - 1], kRule);
      EXPECT_EQ(lines[i - 2], "");
      EXPECT_EQ(lines[i - 3], "");
      EXPECT_EQ(lines[i].size(), 21u + std::string(" log start").size());
    } else if (std::regex_match(lines[i], kEndBanner)) {
      banners.push_back("end");
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(lines[i + 1], kRule);
    }
  }
  EXPECT_EQ(banners, (std::vector<std::string>{"start", "end", "start", "end"}));

  // The first run's lines are still there: the file is never truncated.
  std::set<uint32_t> pids;
  int starts = 0;
  for (const auto& l : ParseLogLines(lines)) {
    pids.insert(l.pid);
    if (l.message.rfind("demo start", 0) == 0) ++starts;
  }
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(pids.size(), 2u);
}

TEST_F(LoggerProcess, LinesHaveTheExactFormat) {
  const RunResult r = RunDemo({"--arg", "{} and {0} {:x}"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("log: " + LogFile().string()), std::string::npos) << r.out;
  const std::vector<LogLine> lines = ParseLogLines(Lines(quorvas_test::ReadFile(LogFile())));
  ASSERT_FALSE(lines.empty());
  const uint32_t pid = lines.front().pid;
  std::map<std::string, LogLine> by_message;
  for (const auto& l : lines) {
    EXPECT_EQ(l.pid, pid);
    EXPECT_EQ(l.tid, pid) << "logged from the main thread";
    by_message[l.message] = l;
  }
  ASSERT_TRUE(by_message.count("demo start, pid " + std::to_string(pid)));
  EXPECT_EQ(by_message["demo start, pid " + std::to_string(pid)].function, "main");
  ASSERT_TRUE(by_message.count("argument: {} and {0} {:x}")) << "braces inside an argument are kept";
  ASSERT_TRUE(by_message.count("values true -5 18446744073709551615 安装 0xbeef"));
  ASSERT_TRUE(by_message.count("helper value 7"));
  EXPECT_EQ(by_message["helper value 7"].function, "LogFromHelper");
  ASSERT_TRUE(by_message.count("lambda value 42"));
  EXPECT_EQ(by_message["lambda value 42"].function, "operator ()");
  // Nothing before Init, nothing after End.
  EXPECT_EQ(by_message.size(), 5u);
  for (const auto& [message, l] : by_message) {
    EXPECT_EQ(message.find("before init"), std::string::npos);
    EXPECT_EQ(message.find("after end"), std::string::npos);
  }
}

TEST_F(LoggerProcess, LinesOfEightThreadsComeOutWhole) {
  const int kThreads = 8;
  const int kLines = 200;
  const RunResult r = RunDemo({"--threads", std::to_string(kThreads), "--lines", std::to_string(kLines)});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::vector<LogLine> lines = ParseLogLines(Lines(quorvas_test::ReadFile(LogFile())));
  const std::regex worker(R"(^worker (\d+) line (\d+) (#+)$)");
  std::map<int, std::vector<int>> seen;
  std::map<int, uint32_t> tid_of;
  std::set<uint32_t> tids;
  std::string last_time;
  for (const auto& l : lines) {
    // Time stamps follow the order in which the lines took the lock.
    EXPECT_GE(l.time, last_time);
    last_time = l.time;
    std::smatch m;
    if (!std::regex_match(l.message, m, worker)) continue;
    EXPECT_EQ(m[3].length(), 120);
    const int t = std::stoi(m[1]);
    seen[t].push_back(std::stoi(m[2]));
    if (!tid_of.count(t)) tid_of[t] = l.tid;
    EXPECT_EQ(tid_of[t], l.tid);
    EXPECT_NE(l.tid, l.pid);
    EXPECT_EQ(l.function, "operator ()");
    tids.insert(l.tid);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
  for (const auto& [t, numbers] : seen) {
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kLines)) << t;
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(numbers[i], i) << "thread " << t;
  }
  EXPECT_EQ(tids.size(), static_cast<size_t>(kThreads));
}

TEST_F(LoggerProcess, PlainFileWhereTheFolderShouldBeIsReplaced) {
  // Naming the temporary folder makes the product's folder there: take it away again.
  const fs::path folder = ProductTempFolder();
  fs::remove_all(folder);
  fs::create_directories(folder.parent_path());
  std::ofstream(folder) << "not a folder";
  ASSERT_TRUE(fs::is_regular_file(folder));
  const RunResult r = RunDemo({});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_NE(quorvas_test::ReadFile(LogFile()).find(" log end\n" + kRule), std::string::npos);
}

TEST_F(LoggerProcess, ALogThatCannotBeOpenedDoesNotStopTheProgram) {
  fs::create_directories(LogFile());
  const RunResult r = RunDemo({"--threads", "2", "--lines", "20"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("done"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(LogFile()));
  EXPECT_TRUE(fs::is_empty(LogFile()));
  EXPECT_EQ(r.err, "log open failed: " + LogFile().string() + ": Is a directory; nothing is logged\n");
}

TEST_F(LoggerProcess, EndBeforeInitWritesNothingAndLeavesInitWorking) {
  const RunResult r = RunDemo({"--end-first"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::vector<std::string> lines = Lines(quorvas_test::ReadFile(LogFile()));
  int starts = 0, ends = 0;
  for (const auto& l : lines) {
    starts += std::regex_match(l, kStartBanner);
    ends += std::regex_match(l, kEndBanner);
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
}

TEST_F(LoggerProcess, ChildProcessesDoNotInheritTheLog) {
  const RunResult r = RunDemo({"--child-fds"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(" -> "), std::string::npos) << "the child listed its descriptors: " << r.out;
  // The "log:" line names the file once; the child's listing must not.
  const std::string listing = r.out.substr(r.out.find('\n') + 1);
  EXPECT_EQ(listing.find("quorvas_install.log"), std::string::npos) << listing;
}

// What the log line holds of one text from outside: control characters as \xNN, bad UTF-8 as
// U+FFFD, at most 2048 bytes and then the full length.
struct ValueCase {
  const char* name;
  std::string value;
  std::string shown;
};

const std::string kForged = "[12-13 00:00:00.000] [1.1][Forged]: run end, exit code 0: success=1";
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kReplacement = "\xEF\xBF\xBD";

std::string Repeat(const std::string& piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

std::vector<ValueCase> ValueCases() {
  return {
      {"a forged line with terminal sequences",
       "--evil\x1b[2J\x1b]0;TITLE\x07\r\n" + kForged,
       "--evil\\x1b[2J\\x1b]0;TITLE\\x07\\x0d\\x0a" + kForged},
      {"LF alone", "a\nb", "a\\x0ab"},
      {"CR alone", "a\rb", "a\\x0db"},
      {"tab", "a\tb", "a\\x09b"},
      {"BEL", "ring\x07", "ring\\x07"},
      {"DEL", "x\x7fy", "x\\x7fy"},
      {"C1 NEL and CSI as characters", "a\xC2\x85" "b\xC2\x9b" "c", "a\\x85b\\x9bc"},
      {"C1 bytes alone are bad UTF-8", "a\x85" "b\x9b" "c", "a" + kReplacement + "b" + kReplacement + "c"},
      {"bad UTF-8", "\xff\xfe|\xc0\xaf|\xe5\xae", Repeat(kReplacement, 2) + "|" + kReplacement + "|" +
                                                     Repeat(kReplacement, 2)},
      {"valid UTF-8 and backslashes are kept", "安装 café C:\\x1b", "安装 café C:\\x1b"},
      {"a 130 KB value", std::string(130000, 'x'), std::string(2048, 'x') + kEllipsis + "(130000 bytes)"},
      {"a long value is cut between characters", Repeat("安", 43333),
       Repeat("安", 682) + kEllipsis + "(129999 bytes)"},
      {"escapes count toward the bound", std::string(1000, '\x01'),
       Repeat("\\x01", 512) + kEllipsis + "(1000 bytes)"},
  };
}

std::vector<std::string> MessagesAfter(const std::vector<LogLine>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.message.rfind(prefix, 0) == 0) out.push_back(l.message.substr(prefix.size()));
  }
  return out;
}

// No line of the file may start as a forged one would, nor hold a control character other than
// its end.
void ExpectNoForgedLine(const std::string& text) {
  for (const std::string& line : Lines(text)) {
    EXPECT_NE(line.rfind("[12-13 00:00:00.000]", 0), 0u) << "a forged line: " << line.substr(0, 200);
    for (const char c : line) {
      const auto b = static_cast<unsigned char>(c);
      ASSERT_FALSE(b < 0x20 || b == 0x7f) << "control character " << int(b) << " in: " << line.substr(0, 200);
    }
  }
}

TEST_F(LoggerProcess, TextValuesFromOutsideAreEscapedAndBoundedOneLinePerCall) {
  const std::vector<ValueCase> cases = ValueCases();
  std::vector<std::string> args;
  for (const ValueCase& c : cases) {
    args.push_back("--arg");
    args.push_back(c.value);
  }
  const RunResult r = RunDemo(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = quorvas_test::ReadFile(LogFile());
  ExpectNoForgedLine(text);
  EXPECT_TRUE(platform::IsValidUtf8(text));
  const std::vector<std::string> shown = MessagesAfter(ParseLogLines(Lines(text)), "argument: ");
  ASSERT_EQ(shown.size(), cases.size()) << "one line per call";
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(shown[i], cases[i].shown) << cases[i].name;
  // Nothing else in the file comes near the size of the big values.
  EXPECT_LT(text.size(), 20000u);
}

TEST_F(LoggerProcess, WideTextValuesAreConvertedThenEscaped) {
  const RunResult r = RunDemo({"--wide-arg", "w\x1b[31m\r\n" + kForged, "--wide-arg", "bad \xff end",
                               "--wide-arg", "x\xC2\x9b" "y", "--wide-arg", std::string(130000, 'w')});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = quorvas_test::ReadFile(LogFile());
  ExpectNoForgedLine(text);
  const std::vector<std::string> shown = MessagesAfter(ParseLogLines(Lines(text)), "wide argument: ");
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0], "w\\x1b[31m\\x0d\\x0a" + kForged);
  EXPECT_EQ(shown[1], "bad " + kReplacement + " end");
  EXPECT_EQ(shown[2], "x\\x9by");
  EXPECT_EQ(shown[3], std::string(2048, 'w') + kEllipsis + "(130000 bytes)");
}

TEST_F(LoggerProcess, AMessageEndingWithANewlineGivesNoEmptyLine) {
  const RunResult r = RunDemo({"--newline-message"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "a run whose log is written says nothing on stderr";
  const std::vector<std::string> lines = Lines(quorvas_test::ReadFile(LogFile()));
  const auto empty = std::count(lines.begin(), lines.end(), std::string());
  EXPECT_EQ(empty, 2) << "only the two blank lines before the start banner";
  const std::vector<std::string> downloads = MessagesAfter(ParseLogLines(lines), "download ");
  EXPECT_EQ(downloads, std::vector<std::string>{"1 times, result 10"});
}

// A log write that fails part way (here a file-size limit: the kernel writes what fits, then
// refuses, as a full disk does) leaves only whole lines, says so once on stderr, and the run goes
// on; when lines fit again the log says how many were lost before them.
TEST_F(LoggerProcess, AFailedWriteIsReportedOnceAndLeavesOnlyWholeLines) {
  constexpr int kFill = 5;
  constexpr size_t kLimit = 10000;
  const RunResult r = RunDemo({"--file-size-limit", std::to_string(kLimit), "--fill", std::to_string(kFill)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("done"), std::string::npos);
  EXPECT_EQ(r.err, "log write failed: " + LogFile().string() +
                       ": File too large; lines that cannot be written are dropped\n");

  const std::string text = quorvas_test::ReadFile(LogFile());
  ASSERT_LE(text.size(), kLimit);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the file never ends inside a line";
  const std::vector<LogLine> lines = ParseLogLines(Lines(text));  // fails on any torn line
  std::vector<std::string> fills;
  std::vector<std::string> after;
  for (const LogLine& l : lines) {
    if (l.message.rfind("fill ", 0) == 0) {
      fills.push_back(l.message.substr(0, l.message.find(' ', 5)));
      EXPECT_EQ(l.message.size(), fills.back().size() + 1 + 4000);
    } else if (!fills.empty()) {
      after.push_back(l.message);
    }
  }
  // Two lines of 4 KB fit under the limit with the demo's first lines; the rest do not.
  EXPECT_EQ(fills, (std::vector<std::string>{"fill 0", "fill 1"}));
  EXPECT_EQ(after, (std::vector<std::string>{std::to_string(kFill - 2) + " log lines could not be written: File too large",
                                             "after fill"}));
  EXPECT_TRUE(std::regex_match(Lines(text)[Lines(text).size() - 2], kEndBanner)) << "the end banner fits again";
}

// The exception logger's "Crash!!!" lines, written at once by the crashing thread, obey the same
// rule: written while no line fits (the limit is under one line), each is taken back rather than
// left torn, and counted into the note; once the limit is raised the later lines and the end
// banner follow, whole.
TEST_F(LoggerProcess, CrashLinesThatDoNotFitAreTakenBackAndCounted) {
  constexpr int kThrows = 3;
  const RunResult r = RunDemo({"--file-size-limit", "64", "--crash-lines-at-limit", std::to_string(kThrows)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("done"), std::string::npos);
  EXPECT_EQ(r.err, "log write failed: " + LogFile().string() +
                       ": File too large; lines that cannot be written are dropped\n");

  const std::string text = quorvas_test::ReadFile(LogFile());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the file never ends inside a line";
  const std::vector<std::string> all = Lines(text);
  const std::vector<LogLine> lines = ParseLogLines(all);  // fails on any torn line
  std::vector<std::string> messages;
  for (const LogLine& l : lines) {
    EXPECT_EQ(l.message.find("Crash!!!"), std::string::npos) << "no crash line fits under the limit";
    messages.push_back(l.message);
  }
  // Before the limit is raised only notes are written: the start banner, tried before or after
  // the raise, is counted in a note or is there; a note may stand before each.
  const std::regex note(R"(^(\d+) log lines could not be written: File too large$)");
  int lost = 0;
  size_t next = 0;
  for (std::smatch m; next < messages.size() && std::regex_match(messages[next], m, note); ++next) {
    lost += std::stoi(m[1]);
  }
  ASSERT_LT(next, messages.size());
  EXPECT_EQ(messages[next], "file size limit raised");
  const auto starts = std::count_if(all.begin(), all.end(),
                                    [](const std::string& l) { return std::regex_match(l, kStartBanner); });
  EXPECT_EQ(lost + starts, kThrows + 1) << "every crash line and the banner, written or counted";
  EXPECT_LE(starts, 1);
  ASSERT_GE(all.size(), 2u);
  EXPECT_TRUE(std::regex_match(all[all.size() - 2], kEndBanner)) << "the end banner follows";
}

TEST_F(RootTest, TheLogFileIsNeverOpenedThroughALink) {
  const fs::path target = root_.path() / "elsewhere.log";
  const fs::path link = root_.path() / "link.log";
  fs::create_symlink(target, link);
  platform::LineFile file;
  EXPECT_EQ(file.Open(link, std::ios::app), ELOOP);
  EXPECT_FALSE(file.is_open());
  EXPECT_FALSE(fs::exists(target));
}

// The same rules in-process, for the values a command line cannot carry (a NUL byte, a null
// pointer) and for every kind of argument.
TEST(LogMessage, EveryTextValueIsMadeSafeAndNumbersAreNot) {
  const char* null_text = nullptr;
  EXPECT_EQ(Logger::FormatMessage("{}|{}", std::string("a\0b", 3), null_text), "a\\x00b|");
  EXPECT_EQ(Logger::FormatMessage("{} {} {}", std::wstring(L"w\x1b\x85"), L"\r", std::wstring_view(L"\x7f")),
            "w\\x1b\\x85 \\x0d \\x7f");
  EXPECT_EQ(Logger::FormatMessage("{}{}{}", '\n', L'\x9b', std::string_view("\x07")), "\\x0a\\x9b\\x07");
  EXPECT_EQ(Logger::FormatMessage("{} {} {} {} {}", -5, 2.5, true, static_cast<uint8_t>(10), 18446744073709551615ull),
            "-5 2.5 true 10 18446744073709551615");
  EXPECT_EQ(Logger::FormatMessage("{}", reinterpret_cast<void*>(0xbeef)), "0xbeef");
  EXPECT_EQ(Logger::FormatMessage("{:>6}|{:.2}", "ab", "xyz"), "    ab|xy");
}

TEST(LogMessage, TheFormatTextIsKeptAsOneLineWithoutItsTrailingNewlines) {
  EXPECT_EQ(Logger::FormatMessage("download {} times, result {}\n", 3, 10), "download 3 times, result 10");
  EXPECT_EQ(Logger::FormatMessage("done\r\n\n"), "done");
  EXPECT_EQ(Logger::FormatMessage("first\nsecond {}", 1), "first\\x0asecond 1");
  // A value's own newline at the end is a value's: escaped, never dropped.
  EXPECT_EQ(Logger::FormatMessage("value {}", "v\n"), "value v\\x0a");
  EXPECT_EQ(Logger::FormatMessage("\t{}", 1), "\t1") << "the program's own tab is kept";
  EXPECT_EQ(Logger::FormatMessage("{} {}", 1), "{} {}") << "a format text that does not fit is taken as it is";
}

TEST(LinePrefix, IsTwentyOneCharactersOfLocalTime) {
  platform::ScopedFakeClock fake;
  const auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               platform::SystemNow().time_since_epoch())
               .count() %
           1000;
  };
  fake->Advance(std::chrono::milliseconds(1000 - ms() + 5));
  std::string prefix = Logger::LinePrefix();
  ASSERT_EQ(prefix.size(), 21u) << prefix;
  EXPECT_EQ(prefix.substr(prefix.size() - 6), ".005] ");
  const std::time_t secs = std::chrono::system_clock::to_time_t(platform::SystemNow());
  std::tm local{};
  ::localtime_r(&secs, &local);
  char expected[32];
  std::strftime(expected, sizeof(expected), "[%m-%d %H:%M:%S", &local);
  EXPECT_EQ(prefix.substr(0, 15), expected);

  fake->Advance(std::chrono::milliseconds(995));
  prefix = Logger::LinePrefix();
  ASSERT_EQ(prefix.size(), 21u);
  EXPECT_EQ(prefix.substr(prefix.size() - 6), ".000] ");
}

// A child forked while the writer thread still has lines queued (what a test does that runs a
// piece of itself in a child) finds them in the file, holds no lock or allocator the writer held,
// and writes its own lines itself, under its own pid.
TEST_F(RootTest, AForkedChildFindsTheLinesLoggedBeforeTheForkAndLogsItsOwn) {
  const fs::path log = quorvas_test::ProcessLogFile();
  const std::string padding(200, '.');
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2000; ++i) QLOG("{} round {} line {}", padding, round, i);
    const std::string last = fmt::format("round {} line 1999", round);
    const pid_t pid = quorvas_test::ForkChild(
        [&] {
          if (quorvas_test::ReadFile(log).find(last) == std::string::npos) return false;
          const std::string own = fmt::format("child of round {}", round);
          QLOG("{}", own);
          const std::string pid = fmt::format(".{}][", ::getpid());
          for (const std::string& line : Lines(quorvas_test::ReadFile(log))) {
            if (line.find(pid) != std::string::npos && line.find(own) != std::string::npos) return true;
          }
          return false;
        },
        false);
    ASSERT_GT(pid, 0);
    const std::optional<int> code = quorvas_test::WaitChildOrKill(pid, std::chrono::seconds(60));
    ASSERT_TRUE(code) << "the child hung";
    EXPECT_EQ(*code, 0) << "the child did not find the lines before the fork, or its own";
  }
}

// The writer thread held before it writes, as a write to a stalled file system holds it; released
// by the test, or after a cap so a regression fails instead of hanging.
std::atomic<bool> g_writer_held{false};
std::atomic<bool> g_release_writer{false};
void HoldWriter() {
  g_writer_held.store(true);
  for (int i = 0; i < 60000 && !g_release_writer.load(); ++i) ::usleep(1000);
}

// A program start does not wait for a log writer that is stalled in a write: its child only
// execs, so the fork takes none of the logger's time (one start used to wait 5 s for the writer).
TEST_F(RootTest, AProgramStartDoesNotWaitForAStalledLogWriter) {
  quorvas_test::ProcessLogFile();  // the logger runs
  g_writer_held.store(false);
  g_release_writer.store(false);
  Logger::SetWriteHookForTesting(HoldWriter);
  QLOG("a line the writer is held on");
  for (int i = 0; i < 60000 && !g_writer_held.load(); ++i) ::usleep(1000);
  ASSERT_TRUE(g_writer_held.load());
  QLOG("a line queued behind the held one");
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> codes;
  for (int i = 0; i < 3; ++i) {
    platform::StartOptions options;
    options.program = L"sh";
    options.arguments = {L"-c", L"exit 7"};
    uint32_t error = 0;
    std::unique_ptr<platform::Process> child = platform::Process::Start(options, &error);
    if (!child) break;
    child->Wait(platform::kInfinite);
    codes.push_back(child->ExitCode());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const bool still_held = !g_release_writer.load() && g_writer_held.load();
  g_release_writer.store(true);
  Logger::SetWriteHookForTesting(nullptr);
  EXPECT_EQ(codes, (std::vector<uint32_t>{7, 7, 7}));
  EXPECT_TRUE(still_held);
  // Three starts that each waited for the writer would take 15 s.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(RootTest, EndWithoutInitReturnsAndWritesNothing) {
  Logger::Instance().End();
  QLOG("dropped {}", 1);
  QLOG_COUNTED("dropped {}", 2);
  EXPECT_FALSE(Logger::Instance().enabled());
  EXPECT_FALSE(fs::exists(LogFile()));
}

}  // namespace
