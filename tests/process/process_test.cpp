/*
 * Tests the Windows-style command-line splitting and joining and the process layer's start, wait,
 * terminate and lookup calls, along with the util helpers built on them. They run fake programs
 * installed by FakePrograms and read back the JSON record each run writes (name, argv, pid, cwd,
 * uid). Paths are turned into Windows form with FakePrograms::Win before being handed to the
 * helpers, and results are compared as Windows-style codes such as kStillActive. Some tests change
 * state shared by the whole process: PATH, the SIGCHLD disposition and the pidfd refusal switch
 * are put back before the test ends, and the fake clock lives only in its scope. The parameterized
 * suite runs the same wait checks with process descriptors given and refused.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/process_util.h"
#include "common/util/string_util.h"
#include "platform/base/clock.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"
#include "process/fake_program.h"
#include "support/test_root.h"

namespace {
using proc_test::FakePrograms;
using nlohmann::json;
namespace fs = std::filesystem;

// One table row: a command line and the argument vector it must split to, or be joined from.
struct SplitCase {
  std::wstring text;
  std::vector<std::wstring> args;
};

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  const std::vector<SplitCase> cases = {
      {L"", {}},
      {L"  \t ", {}},
      {L"\"C:\\Program Files\\x.exe\" a b", {L"C:\\Program Files\\x.exe", L"a", L"b"}},
      // The program name takes no escapes: a backslash before its closing quote stays.
      {L"\"C:\\dir\\\" next", {L"C:\\dir\\", L"next"}},
      {L"prog a\\\\b", {L"prog", L"a\\\\b"}},          // backslashes without a quote are literal
      {L"prog a\\\"b", {L"prog", L"a\"b"}},            // odd count: an escaped quote
      {L"prog \"a\\\\\" b", {L"prog", L"a\\", L"b"}},  // even count: halved, the quote closes
      {L"prog \"\" x", {L"prog", L"", L"x"}},
      {L"prog \"a b\"c d", {L"prog", L"a bc", L"d"}},
      {L"prog \"a\"\"b\"", {L"prog", L"a\"b"}},        // "" inside quotes: a quote, quotes end
      {L"prog \"\"\"", {L"prog", L"\""}},
      {L"prog\ta\t\tb", {L"prog", L"a", L"b"}},
  };
  // SCOPED_TRACE prints the row's text in UTF-8, so a failing expectation names the row that broke
  // it.
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.text));
    EXPECT_EQ(platform::SplitCommandLine(c.text), c.args);
  }
  // The quoted "" survives as an empty argument, while the trailing blank adds nothing.
  EXPECT_EQ(platform::SplitArguments(L"--a \"1\" --b \"\" "),
            (std::vector<std::wstring>{L"--a", L"1", L"--b", L""}));
}

TEST(JoinCommandLine, QuotesWhereNeededAndSplitsBackToTheSameArguments) {
  const std::vector<SplitCase> cases = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"prog \"a b\" \"\"", {L"prog", L"a b", L""}},
      {L"prog \"--from-source={\\\"app_id\\\":\\\"x y\\\"}\"",
       {L"prog", L"--from-source={\"app_id\":\"x y\"}"}},
      {L"prog \"C:\\a b\\\\\"", {L"prog", L"C:\\a b\\"}},  // trailing backslash doubled
      {L"prog a\\b", {L"prog", L"a\\b"}},                   // no quote: left as it is
  };
  // Each row is checked both ways: joining must give exactly the text, and splitting that text
  // must give back the same vector, so the two stay inverse.
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.text));
    EXPECT_EQ(platform::JoinCommandLine(c.args), c.text);
    EXPECT_EQ(platform::SplitCommandLine(platform::JoinCommandLine(c.args)), c.args);
  }
}

// The kept id is this process's, and a forked child (which inherits the kept value) sees its own.
TEST(CurrentProcessId, IsOursAndAForkedChildsOwn) {
  ASSERT_EQ(platform::CurrentProcessId(), static_cast<uint32_t>(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports only through its exit status, since _exit skips the test framework's exit
  // work; 0 means CurrentProcessId matched the child's own getpid.
  if (child == 0) ::_exit(platform::CurrentProcessId() == static_cast<uint32_t>(::getpid()) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Forking must not change the parent's answer.
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<uint32_t>(::getpid()));
}

// gtest builds a new fixture per test, so each test gets its own FakePrograms and its own set of
// records.
class ProcessTest : public quorvas_test::RootTest {
 protected:
  FakePrograms fakes_;
};

TEST_F(ProcessTest, ShellExecuteReturnsTheChildsExitCode) {
  // Install returns the fake's host path; the JSON tells that fake which exit code to give.
  auto setup = fakes_.Install("Setup.exe", json{{"exit_code", 3}});
  // The argument string is split by the Windows rules, so the quoted 1 arrives unquoted and the
  // trailing space adds no argument.
  EXPECT_EQ(util::ShellExecuteAndWait(FakePrograms::Win(setup), L"--x \"1\" ", true, L"",
                                      util::SW_SHOWNORMAL, util::kInfinite),
            3u);
  // One record per run of a fake, so exactly one record means exactly one start.
  auto records = fakes_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "Setup.exe");
  EXPECT_EQ(records[0]["argv"], json({"--x", "1"}));
}

TEST_F(ProcessTest, ShellExecuteWithoutWaitReturnsZeroAtOnce) {
  // The fake sleeps 100 ms before giving 5, so a 0 shows the call did not wait for its code.
  auto setup = fakes_.Install("Setup.exe", json{{"exit_code", 5}, {"sleep_ms", 100}});
  EXPECT_EQ(util::ShellExecuteAndWait(FakePrograms::Win(setup), L"", false, L"",
                                      util::SW_SHOWNORMAL, util::kInfinite),
            0u);
  // WaitRecords(1) instead of Records, because the child may not have written its record yet when
  // the call returns.
  auto records = fakes_.WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // Nobody waited for this child, yet it must still leave the process table within 5 s.
  EXPECT_TRUE(proc_test::GoneWithin(records[0]["pid"].get<uint32_t>(), 5000));
}

TEST_F(ProcessTest, StillRunningAfterTheTimeOutGives259AndTheChildIsReapedLater) {
  auto slow = fakes_.Install("Slow.exe", json{{"sleep_ms", 400}, {"exit_code", 1}});
  // A 50 ms limit against a 400 ms child gives kStillActive instead of an exit code.
  EXPECT_EQ(util::ShellExecuteAndWait(FakePrograms::Win(slow), L"", true, L"", util::SW_HIDE, 50),
            platform::kStillActive);
  auto records = fakes_.WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  const uint32_t pid = records[0]["pid"].get<uint32_t>();
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));  // it was not ended
  // Gone from the process table once it ends: reaped, no zombie left.
  EXPECT_TRUE(proc_test::GoneWithin(pid, 10000));
}

TEST_F(ProcessTest, ShellExecuteExWaitsFiveSecondsOnTheClock) {
  auto slow = fakes_.Install("Slow.exe", json{{"sleep_ms", 3000}});
  // The helper's fixed wait goes through the fake clock, whose slept total is checked; the 3 s
  // child outlasts it, so the result is kStillActive.
  platform::ScopedFakeClock clock;
  EXPECT_EQ(util::ShellExecuteAndWaitEx(FakePrograms::Win(slow), L"", L""), platform::kStillActive);
  EXPECT_GE(clock->TotalSlept(), std::chrono::milliseconds(4900));
  EXPECT_LE(clock->TotalSlept(), std::chrono::milliseconds(5000));
  auto records = fakes_.WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // The child is still running, so it is killed here rather than left to outlive the test.
  proc_test::Kill(records[0]["pid"].get<uint32_t>());
}

TEST_F(ProcessTest, StartFailures) {
  // A text file, a missing file and a folder each stand for a path that cannot be started.
  auto text = fakes_.dir() / "readme.txt";
  std::ofstream(text) << "not a program";
  const std::wstring missing = FakePrograms::Win(fakes_.dir() / "Missing.exe");
  EXPECT_EQ(util::ShellExecuteAndWait(missing, L"", true, L"", util::SW_SHOWNORMAL, 1000), 2u);
  EXPECT_EQ(util::ShellExecuteAndWait(FakePrograms::Win(text), L"", true, L"", 1, 1000), 2u);
  EXPECT_EQ(util::ShellExecuteAndWait(FakePrograms::Win(fakes_.dir()), L"", true, L"", 1, 1000), 2u);
  // A Windows path outside the root and a bare name that is not found give the same code, even
  // without waiting.
  EXPECT_EQ(util::ShellExecuteAndWait(L"C:\\nowhere\\Setup.exe", L"", false, L"", 1, 0), 2u);
  EXPECT_EQ(util::ShellExecuteAndWait(L"no-such-program-here", L"", false, L"", 1, 0), 2u);
  auto setup = fakes_.Install("Setup.exe");
  // A missing working folder gives 267, a different code from a missing program.
  EXPECT_EQ(util::ShellExecuteAndWait(FakePrograms::Win(setup), L"", true, L"C:\\no\\dir", 1, 1000),
            267u);
  // No record at all: none of these failed starts ran the fake, not even the one with a good
  // program and a bad folder.
  EXPECT_TRUE(fakes_.Records().empty());
}

TEST_F(ProcessTest, WorkingFolderAndFullSession) {
  auto setup = fakes_.Install("Setup.exe");
  // C:\work maps under Root()/drives/C, so the folder is created there before the call.
  auto work = platform::Root() / "drives" / "C" / "work";
  fs::create_directories(work);
  EXPECT_EQ(util::ShellExecuteAndWait(FakePrograms::Win(setup), L"", true, L"C:\\work", 1,
                                      util::kInfinite),
            0u);
  auto records = fakes_.Records();
  ASSERT_EQ(records.size(), 1u);
  // The recorded cwd must equal the canonical host path of C:\work.
  EXPECT_EQ(fs::path(records[0]["cwd"].get<std::string>()), fs::canonical(work));
}

TEST_F(ProcessTest, ChildGetsOnlyStandardDescriptorsAndItsOwnSession) {
  // A descriptor opened without close-on-exec here must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  // 3 or above, so it is not one of the standard descriptors.
  ASSERT_GE(leaked, 3);
  int pipefd[2];
  // Both pipe ends are close-on-exec, so the write end can reach the child only as output_fd.
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  platform::StartOptions options;
  options.program = L"sh";
  // The shell lists its open descriptors, then prints field 6 of its own stat line, which is the
  // session id.
  options.arguments = {L"-c", L"ls /proc/self/fd; echo SID $(cut -d' ' -f6 /proc/$$/stat)"};
  options.output_fd = pipefd[1];
  uint32_t error = 0;
  auto child = platform::Process::Start(options, &error);
  ::close(pipefd[1]);
  ::close(leaked);
  // Our copy of the write end was closed above, so the read loop ends at end-of-file once the
  // child side closes its copy.
  ASSERT_TRUE(child) << error;
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buffer, sizeof(buffer))) > 0) out.append(buffer, n);
  ::close(pipefd[0]);
  ASSERT_TRUE(child->Wait(platform::kInfinite));
  EXPECT_EQ(child->ExitCode(), 0u);
  std::istringstream lines(out);
  std::vector<std::string> fds;
  std::string line;
  // Only short all-digit lines from the ls listing are counted; the loop stops at the first other
  // line, such as the SID line.
  while (std::getline(lines, line) && !line.empty() && std::isdigit(line[0]) && line.size() < 4) {
    fds.push_back(line);
  }
  // 0, 1, 2 and the descriptor ls itself opens to read the folder.
  EXPECT_LE(fds.size(), 4u) << out;
  // The session id equals the child's pid, so the child leads a session of its own.
  EXPECT_NE(out.find("SID " + std::to_string(child->id()) + "\n"), std::string::npos) << out;
}

TEST_F(ProcessTest, BuildCommandLineArrivesAsTheSpecifiedArguments) {
  auto setup = fakes_.Install("Setup.exe");
  // std::map iterates in key order, and the expected argv below is built in that same order.
  const std::map<std::string, std::string> args = {
      {"from", "13"},
      {"launch-proc-name", "QuorvasStore.exe"},
      {"empty", ""},
      {"quote", "say \"hi\" now"},
      {"ends-with-quote", "x\""},
      {"trailing-backslash", "dir\\"},
      {"blank", "a b  c"},
      {"unicode", "栈果仓"},
  };
  // One "--key value" pair per entry, including the empty, quoted, backslash-ended and non-ASCII
  // values.
  const std::wstring line = util::BuildCommandLine(args);
  EXPECT_EQ(util::ShellExecuteAndWait(FakePrograms::Win(setup), line, true, L"", 1, util::kInfinite),
            0u);
  // Expected argv: each key with "--" in front, followed by its value unchanged.
  json expected = json::array();
  for (const auto& [k, v] : args) {
    expected.push_back("--" + k);
    expected.push_back(v);
  }
  auto records = fakes_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["argv"], expected);
}

TEST_F(ProcessTest, DoubledBackslashesReachTheChildAsOnWindows) {
  // The quoting doubles every backslash, and Windows keeps backslashes that precede no quote,
  // so the product's programs see C:\\a b for the value C:\a b.
  auto setup = fakes_.Install("Setup.exe");
  // The expected line shows the keys sorted (dir before path), each value quoted, every backslash
  // doubled, and a trailing space.
  const std::wstring line = util::BuildCommandLineW({{L"path", L"C:\\a b"}, {L"dir", L"C:\\x\\"}});
  EXPECT_EQ(line, L"--dir \"C:\\\\x\\\\\" --path \"C:\\\\a b\" ");
  util::ShellExecuteAndWait(FakePrograms::Win(setup), line, true, L"", 1, util::kInfinite);
  auto records = fakes_.Records();
  ASSERT_EQ(records.size(), 1u);
  // Split by the Windows rules, the doubled backslashes before no quote stay doubled, while the
  // pair before the closing quote halves to one.
  EXPECT_EQ(records[0]["argv"], json({"--dir", "C:\\\\x\\", "--path", "C:\\\\a b"}));
}

TEST_F(ProcessTest, SignalDeathGivesANonZeroCode) {
  auto slow = fakes_.Install("Slow.exe", json{{"sleep_ms", 5000}});
  platform::StartOptions options;
  options.program = FakePrograms::Win(slow);
  uint32_t error = 0;
  auto child = platform::Process::Start(options, &error);
  ASSERT_TRUE(child);
  // A 10 ms wait times out on the 5 s child, so Wait is false and the code still reads
  // kStillActive.
  EXPECT_FALSE(child->Wait(10));
  EXPECT_EQ(child->ExitCode(), platform::kStillActive);
  ASSERT_TRUE(child->Terminate());
  ASSERT_TRUE(child->Wait(platform::kInfinite));
  // A child ended by Terminate reports 137, not 0, so a killed run never looks successful.
  EXPECT_EQ(child->ExitCode(), 137u);
}

TEST_F(ProcessTest, FindsALongImageNameIgnoringCase) {
  // The 20 s sleep keeps the fake alive through every lookup below.
  auto store = fakes_.Install("QuorvasStore.exe", json{{"sleep_ms", 20000}});
  EXPECT_EQ(util::ShellExecuteAndWait(FakePrograms::Win(store), L"", false, L"", 1, 0), 0u);
  auto records = fakes_.WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  const uint32_t pid = records[0]["pid"].get<uint32_t>();
  // Other test programs may run their own QuorvasStore.exe at the same time: look for ours.
  const uint32_t first = util::IsProcessRunning(L"quorvasstore.EXE");
  EXPECT_NE(first, 0u);
  // Other matches may exist, so only a bound is checked: the returned id must be no greater than
  // ours.
  EXPECT_LE(first, pid);
  EXPECT_EQ(util::IsProcessRunning(L"QuorvasStore.ex"), 0u);  // what /proc/<pid>/comm holds
  // An empty name matches nothing in either lookup.
  EXPECT_EQ(util::IsProcessRunning(L""), 0u);
  EXPECT_TRUE(util::FindProcess(L"").empty());
  // FindProcess returns a handle per match; ours is picked out by its id.
  auto handles = util::FindProcess(L"QUORVASSTORE.exe");
  auto mine = std::find_if(handles.begin(), handles.end(),
                           [&](const util::ProcessHandle& h) { return h->id() == pid; });
  ASSERT_NE(mine, handles.end());
  EXPECT_EQ((*mine)->ExitCode(), platform::kStillActive);
  ASSERT_TRUE((*mine)->Terminate());
  EXPECT_TRUE((*mine)->Wait(10000));
  EXPECT_TRUE(proc_test::GoneWithin(pid, 10000));
  // Once the child is gone, FindProcessIds must no longer list its pid.
  const auto ids = platform::FindProcessIds(L"QuorvasStore.exe");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), pid), 0);
}

TEST_F(ProcessTest, RunRestrictedStartsDeElevatedAndReports259After5Seconds) {
  // The check expects the child to run under a uid other than root's, so the test needs an
  // effective uid of 0.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto tool = fakes_.Install("Assistant.exe", json{{"sleep_ms", 2000}});
  platform::ScopedFakeClock clock;
  uint32_t code = 0;
  // The return is 0 for a successful start, and the child's code comes back through code; with the
  // fake clock the wait ends while the 2 s child still runs.
  EXPECT_EQ(util::RunRestricted(FakePrograms::Win(tool), L"--mode \"a b\"", &code), 0u);
  EXPECT_EQ(code, platform::kStillActive);
  EXPECT_EQ(clock->TotalSlept(), std::chrono::milliseconds(5000));
  auto records = fakes_.WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["uid"], 65534);
  EXPECT_EQ(records[0]["argv"], json({"--mode", "a b"}));
  proc_test::Kill(records[0]["pid"].get<uint32_t>());
}

TEST_F(ProcessTest, RunRestrictedExitCodeAndMissingProgram) {
  auto tool = fakes_.Install("Assistant.exe", json{{"exit_code", 4}});
  uint32_t code = 0;
  EXPECT_EQ(util::RunRestricted(FakePrograms::Win(tool), L"", &code), 0u);
  EXPECT_EQ(code, 4u);
  // Preset to 77 to show that a failed start leaves code untouched.
  code = 77;
  EXPECT_EQ(util::RunRestricted(FakePrograms::Win(fakes_.dir() / "none.exe"), L"", &code), 2u);
  EXPECT_EQ(code, 77u);
  // Only the first, successful run wrote a record.
  EXPECT_EQ(fakes_.Records().size(), 1u);
}

TEST_F(ProcessTest, RegisterDllPassesThePathAsOneArgument) {
  // The fake is named regsvr32 and its folder goes first on PATH, so RegisterDll finds it by name.
  fakes_.Install("regsvr32", json{{"exit_code", 3}});
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (fakes_.dir().string() + ":" + old_path).c_str(), 1);
  const uint32_t code = util::RegisterDll(L"C:\\Program Files\\Halcyte\\my ext.dll");
  ::setenv("PATH", "/nonexistent", 1);
  const uint32_t missing = util::RegisterDll(L"C:\\x.dll");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(missing, 0xFFFFFFFFu);
  auto records = fakes_.Records();
  ASSERT_EQ(records.size(), 1u);
  // "/s" comes first, and the path arrives as one argument despite its spaces.
  EXPECT_EQ(records[0]["argv"], json({"/s", "C:\\Program Files\\Halcyte\\my ext.dll"}));
}

TEST_F(ProcessTest, WebAddressesGoToTheUrlOpenerAsOneArgument) {
  auto opener = fakes_.Install("opener");
  // The setting points web addresses at the fake opener.
  platform::SetSetting("/shell/url_opener", opener.string());
  // The & and $(x) would be special to a shell; the expected argv requires the address to reach
  // the opener as one unchanged argument.
  const std::wstring url = L"https://example.invalid/terms?a=1&b=$(x)";
  EXPECT_EQ(util::ShellExecuteAndWait(url, L"", true, L"", util::SW_SHOWNORMAL, util::kInfinite), 0u);
  auto records = fakes_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["argv"], json({platform::ToUtf8(url)}));
}

// Without a process descriptor (an older kernel, a sandbox that refuses pidfd_open, no descriptor
// left) every wait works as with one: a timed wait waits, a child nobody waits for is reaped, a
// child can be ended, and a captured run sleeps between its looks.
class WaitWithoutPidfdTest : public ProcessTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A true parameter makes the process layer refuse pidfd for this test; TearDown always turns
  // that off so later tests get descriptors again.
  void SetUp() override { platform::RefusePidfdForTesting(GetParam()); }
  void TearDown() override { platform::RefusePidfdForTesting(false); }
  // Starts a fake with default options; a failed start is reported with its error code and returns
  // null, so callers ASSERT on the result.
  std::unique_ptr<platform::Process> Start(const fs::path& program) {
    platform::StartOptions options;
    options.program = FakePrograms::Win(program);
    uint32_t error = 0;
    auto process = platform::Process::Start(options, &error);
    EXPECT_TRUE(process) << error;
    return process;
  }
};

TEST_P(WaitWithoutPidfdTest, EveryWaitWorks) {
  // A timed wait lasts until the child ends, with its code.
  auto soon = Start(fakes_.Install("Soon.exe", json{{"sleep_ms", 200}, {"exit_code", 3}}));
  ASSERT_TRUE(soon);
  // The 60 s limit is far above the 200 ms run, so the wait must end with the child and return
  // true.
  EXPECT_TRUE(soon->Wait(60000));
  EXPECT_EQ(soon->ExitCode(), 3u);
  // A wait without limit, and a wait that ends before the child.
  auto slow = Start(fakes_.Install("Slow.exe", json{{"sleep_ms", 60000}}));
  ASSERT_TRUE(slow);
  EXPECT_FALSE(slow->Wait(20));
  EXPECT_EQ(slow->ExitCode(), platform::kStillActive);
  ASSERT_TRUE(slow->Terminate());
  ASSERT_TRUE(slow->Wait(platform::kInfinite));
  EXPECT_EQ(slow->ExitCode(), 137u);
  // A program started without waiting is reaped once it ends: no zombie stays.
  auto left = Start(fakes_.Install("Left.exe", json{{"sleep_ms", 100}}));
  ASSERT_TRUE(left);
  const uint32_t pid = left->id();
  // The handle is dropped without any wait; the child must still be reaped when it ends.
  left.reset();
  EXPECT_TRUE(proc_test::GoneWithin(pid, 10000));
  // An opened process (not our child) is seen ending too.
  auto other = Start(fakes_.Install("Other.exe", json{{"sleep_ms", 60000}}));
  ASSERT_TRUE(other);
  auto opened = platform::Process::Open(other->id());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->Wait(20));
  ASSERT_TRUE(other->Terminate());
  EXPECT_TRUE(opened->Wait(60000));
  // A captured run of half a second sleeps between its looks instead of spinning.
  rusage before {};
  ::getrusage(RUSAGE_THREAD, &before);
  EXPECT_EQ(util::RunCommandCapture("sh -c \"sleep 0.5; echo done\""), "done\n");
  rusage after {};
  ::getrusage(RUSAGE_THREAD, &after);
  // Adds user and system time, in microseconds.
  const auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  // Under 200 ms of CPU for a 500 ms run: a loop polling without sleeping would use close to all
  // of it.
  EXPECT_LT(cpu_us(after) - cpu_us(before), 200000L);
}

// Every test of the suite runs twice, named Given and Refused after the parameter.
INSTANTIATE_TEST_SUITE_P(Descriptor, WaitWithoutPidfdTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Refused") : std::string("Given");
                         });

// A child reaped by the kernel (SIGCHLD ignored) has lost its exit code: it never reads as 0.
TEST_F(ProcessTest, AChildReapedElsewhereHasNoSuccessCode) {
  auto setup = fakes_.Install("Setup.exe", json{{"exit_code", 3}});
  // Ignoring SIGCHLD makes the kernel reap children itself, so their status can no longer be
  // collected.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGCHLD, &ignore, &old);
  const uint32_t code = util::ShellExecuteAndWait(FakePrograms::Win(setup), L"", true, L"", 1, util::kInfinite);
  // After DefaultChildSignal the second run is expected to keep its real code even though the
  // handler was ignored before.
  platform::DefaultChildSignal();
  const uint32_t kept = util::ShellExecuteAndWait(FakePrograms::Win(setup), L"", true, L"", 1, util::kInfinite);
  ::sigaction(SIGCHLD, &old, nullptr);
  // The first run must report kExitCodeLost, never 0.
  EXPECT_EQ(code, platform::kExitCodeLost);
  EXPECT_EQ(kept, 3u);
}

// A descriptor handed to the child reaches it under its own number; others do not.
TEST_F(ProcessTest, AnInheritedDescriptorReachesTheChild) {
  // Opened close-on-exec, so only inherit_fd can carry it into the child.
  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 3);
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  platform::StartOptions options;
  options.program = L"sh";
  // The shell tests for the same descriptor number in its own table and prints kept only if it is
  // there.
  options.arguments = {L"-c", L"test -e /proc/self/fd/" + std::to_wstring(kept) + L" && echo kept"};
  options.output_fd = pipefd[1];
  options.inherit_fd = kept;
  uint32_t error = 0;
  auto child = platform::Process::Start(options, &error);
  ::close(pipefd[1]);
  ::close(kept);
  ASSERT_TRUE(child) << error;
  std::string out;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(pipefd[0], buffer, sizeof(buffer))) > 0) out.append(buffer, n);
  ::close(pipefd[0]);
  ASSERT_TRUE(child->Wait(platform::kInfinite));
  // Exactly one "kept" line: the descriptor arrived under its own number.
  EXPECT_EQ(out, "kept\n");
}

TEST_F(ProcessTest, ModuleDirIsTheExecutablesFolder) {
  const std::wstring dir = util::GetModuleDir();
  ASSERT_FALSE(dir.empty());
  // The folder is given on the Z: drive, and HostPath must map it back to the executable's folder
  // on the host.
  EXPECT_EQ(dir.substr(0, 3), L"Z:\\");
  EXPECT_EQ(platform::HostPath(dir), platform::ExecutablePath().parent_path());
}

}  // namespace
