// The exception logger: one "Crash!!!" line per fault or uncaught exception, and the process ends
// exactly as it would have without it. Crashes run in child processes (death tests that start
// this program again); the child's log goes to a folder named by DIAG_LOG_ROOT.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/exception_logger.h"
#include "common/util/logger.h"
#include "diag_test_util.h"

namespace {
namespace fs = std::filesystem;

// Lines of the crash child's log holding "Crash!!!".
std::vector<std::string> CrashLines(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "quorvas_install.log") continue;
    std::istringstream in(diag_test::ReadFile(entry.path()));
    for (std::string line; std::getline(in, line);) {
      if (line.find("Crash!!!") != std::string::npos) lines.push_back(line);
    }
  }
  return lines;
}

class ExceptionLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Under AddressSanitizer the crash children leave fatal signals to the program's own handlers,
    // as a plain build does (the threadsafe style starts each child as a new process).
    ::setenv("ASAN_OPTIONS",
             "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0:"
             "allow_user_segv_handler=1:detect_leaks=0",
             1);
    // The crash child runs this fixture too: it keeps the folder its parent named.
    owner_ = std::getenv("DIAG_LOG_ROOT") == nullptr;
    if (owner_) ::setenv("DIAG_LOG_ROOT", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (owner_) ::unsetenv("DIAG_LOG_ROOT");
  }
  // The one crash line of the child, checked against the log's line form.
  std::string OneLine(uint32_t code) {
    const std::vector<std::string> lines = CrashLines(dir_.path());
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return "";
    const std::regex form(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\.\d+\]\[ExceptionHandler\]: )"
                          R"(Crash!!!, exception code: (\d+), exception address: 0x[0-9a-f]+)");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
    if (m.size() > 1) {
      EXPECT_EQ(m[1].str(), std::to_string(code));
    }
    return lines[0];
  }
  quorvas_test::TempDir dir_;
  bool owner_ = false;
};

// In the child: the log's Windows path maps into the child's log root, as it does in the installer.
void Install() {
  ::setenv("QUORVAS_ROOT", diag_test::LogRoot().c_str(), 1);
  if (!exception_logger::InstallExceptionHandler()) {
    ::_exit(99);
  }
}

[[noreturn]] void Throw() { throw std::runtime_error("boom"); }

// A real access violation: a store to the unmapped first page. Not through a null pointer, which the
// undefined-behaviour checker would stop before the fault reaches the handlers under test.
[[noreturn]] void Crash() {
  volatile std::uintptr_t unmapped = 64;  // read at run time: the compiler cannot see the address
  *reinterpret_cast<volatile int*>(unmapped) = 1;
  std::abort();
}

TEST_F(ExceptionLoggerTest, AccessViolationIsLoggedAndStillKills) {
  EXPECT_EXIT(
      {
        Install();
        Crash();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  OneLine(3221225477u);
}

// Recurses until the thread's stack is used up (the limit is read at run time, so the compiler
// cannot drop the recursion).
volatile int g_depth_limit = 1 << 30;
int Deep(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depth_limit) return frame[0];
  return Deep(depth + 1) + frame[0];
}

// A stack overflow leaves no stack for the handler on the thread that overflowed: each thread must
// have its own alternate stack, whether it started before the logger was installed or after.
TEST_F(ExceptionLoggerTest, StackOverflowOnAWorkerThreadIsLogged) {
  for (const bool started_before_install : {true, false}) {
    SCOPED_TRACE(started_before_install ? "thread started before the logger" : "thread started after the logger");
    EXPECT_EXIT(
        {
          std::atomic<bool> go{false};
          std::optional<std::thread> worker;
          if (started_before_install) {
            worker.emplace([&go] {
              while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              Deep(0);
            });
          }
          Install();
          if (!started_before_install) worker.emplace([] { Deep(0); });
          go = true;
          worker->join();
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    OneLine(3221225477u);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
  }
}

TEST_F(ExceptionLoggerTest, SentSignalStillKills) {
  EXPECT_EXIT(
      {
        Install();
        ::kill(::getpid(), SIGBUS);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGBUS), "");
  OneLine(exception_logger::kInPageError);
}

TEST_F(ExceptionLoggerTest, AbortIsLoggedAndStillAborts) {
  EXPECT_EXIT(
      {
        Install();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  OneLine(exception_logger::kFailFast);
}

TEST_F(ExceptionLoggerTest, EarlierHandlerStillDecides) {
  EXPECT_EXIT(
      {
        struct sigaction action {};
        action.sa_handler = [](int) { ::_exit(42); };
        ::sigaction(SIGSEGV, &action, nullptr);
        Install();
        Crash();
      },
      ::testing::ExitedWithCode(42), "");
  OneLine(3221225477u);
}

TEST_F(ExceptionLoggerTest, UncaughtExceptionIsLoggedBeforeTerminate) {
  EXPECT_EXIT(
      {
        Install();
        // Escaping a noexcept function ends in std::terminate (the test runner catches the rest).
        []() noexcept { Throw(); }();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::vector<std::string> lines = CrashLines(dir_.path());
  ASSERT_EQ(lines.size(), 2u);  // the exception, then the abort that ends the process
  EXPECT_NE(lines[0].find("exception code: 3765269347, "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("exception code: 3221226505, "), std::string::npos) << lines[1];
}

TEST_F(ExceptionLoggerTest, CaughtExceptionsGoOnUnchanged) {
  EXPECT_EXIT(
      {
        Install();
        int caught = 0;
        try {
          throw std::runtime_error("parse");
        } catch (const std::exception&) {
          ++caught;
        }
        Logger::Instance().End();
        std::exit(caught == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // An exception caught and handled is no crash: no line, and the run went on.
  EXPECT_EQ(CrashLines(dir_.path()), std::vector<std::string>{});
}

TEST(ExceptionLoggerFormatTest, CodesAndLineForm) {
  EXPECT_EQ(exception_logger::ExceptionCode(SIGSEGV, SEGV_MAPERR), 3221225477u);
  EXPECT_EQ(exception_logger::ExceptionCode(SIGFPE, FPE_INTDIV), 0xC0000094u);
  EXPECT_EQ(exception_logger::ExceptionCode(SIGILL, ILL_ILLOPC), 0xC000001Du);
  char buffer[256];
  const size_t n = exception_logger::FormatCrashLine(buffer, sizeof(buffer), 3221225477u, 0x7f00ab);
  const std::string line(buffer, n);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\.\d+\]\[ExceptionHandler\]: Crash!!!, )"
                       R"(exception code: 3221225477, exception address: 0x7f00ab\n)")))
      << line;
  EXPECT_EQ(exception_logger::FormatCrashLine(buffer, 10, 1, 1), 10u);  // cut, never overrun
}

}  // namespace
