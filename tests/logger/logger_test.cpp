// The installer's file logger, run as a real process (quorvas-logdemo) against a fresh platform
// root, and its time text in-process with the fake clock.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/logger.h"
#include "platform/clock.h"
#include "platform/root.h"
#include "platform/special_folders.h"
#include "support/files.h"
#include "support/test_root.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using quorvas_test::RootTest;

const std::string kRule(65, '=');

struct RunResult {
  int exit_code = -1;
  std::string out;
};

// Runs quorvas-logdemo with `args` (the platform root comes from QUORVAS_ROOT) and collects its
// standard output.
RunResult RunDemo(std::vector<std::string> args) {
  const std::string program = (quorvas_test::BinDir() / "quorvas-logdemo").string();
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  RunResult result;
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fds[0], buf, sizeof(buf))) > 0) result.out.append(buf, static_cast<size_t>(got));
  ::close(fds[0]);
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
  const fs::path folder = ProductTempFolder();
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

TEST_F(RootTest, EndWithoutInitReturnsAndWritesNothing) {
  Logger::Instance().End();
  QLOG("dropped {}", 1);
  Logger::Instance().Enqueue("dropped too");
  EXPECT_FALSE(Logger::Instance().enabled());
  EXPECT_FALSE(fs::exists(LogFile()));
}

}  // namespace
