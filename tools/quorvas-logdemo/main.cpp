// quorvas-logdemo: drives the installer's file logger the way the installer does, so that its
// output can be checked from outside. It logs a line before the logger starts, starts it with
// "quorvas_install" in append mode, logs from main, a helper, a lambda and worker threads, ends
// the logger and logs once more after that. Prints "done" when it has finished. Its options add
// lines of texts from outside (narrow and wide), a message whose format text ends with a newline,
// a file-size limit under which the log's writes fail part way, as on a full disk, and crash lines
// of the exception logger written while that limit holds.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/util/exception_logger.h"
#include "common/util/logger.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "tool_support/number_arg.h"
#include "platform/base/thread_start.h"

// Passed to posix_spawnp below, so the child sees this process's environment.
extern char** environ;

namespace {

// What --help says first.
constexpr char kPurpose[] =
    "Drives the installer's file logger as the installer does (from several threads, with texts\n"
    "from outside, on a full disk), so that tests can check the log it writes.\n\n";

// Printed after kPurpose for --help, and on its own after an option error (also passed to each
// NumberOrExit call).
constexpr char kUsage[] =
    "usage: quorvas-logdemo [--threads N] [--lines M] [--arg TEXT]... [--wide-arg TEXT]...\n"
    "                       [--newline-message] [--file-size-limit BYTES] [--fill N]\n"
    "                       [--crash-lines-at-limit N] [--end-first] [--child-fds]\n"
    "  --threads N   worker threads that log at the same time (0..256, default 0)\n"
    "  --lines M     lines per worker thread (0..1000000, default 100)\n"
    "  --arg TEXT    a text passed as the argument of one line \"argument: TEXT\"; may be given\n"
    "                again for more lines (default one line with \"{}\")\n"
    "  --wide-arg TEXT  the same as a wide text: \"wide argument: TEXT\"\n"
    "  --newline-message  log \"download 1 times, result 10\\n\" (a format text ending with a newline)\n"
    "  --file-size-limit BYTES  limit the files this process writes to BYTES (64..1048576), so\n"
    "                that a log write fails part way as on a full disk\n"
    "  --fill N      log N lines of 4000 characters \"fill I ###...\" (0..100000, default 0), then\n"
    "                the line \"after fill\"\n"
    "  --crash-lines-at-limit N  with --file-size-limit: install the exception logger, have it\n"
    "                write N crash lines (1..1000) right after the logger starts, then raise the limit\n"
    "                to the hard limit and log \"file size limit raised\"\n"
    "  --end-first   end the logger once before starting it\n"
    "  --child-fds   while the log is open, start \"ls -l /proc/self/fd\" and print its\n"
    "                output (the log must not be inherited)\n"
    "The platform root is $QUORVAS_ROOT; the log goes to the user's temporary folder\n"
    "under Halcyte\\Quorvas\\quorvas_install.log.\n";

// Logs from a function other than main, so the log shows a line made outside main's own body.
void LogFromHelper(int value) { QLOG("helper value {}", value); }

// Lists the descriptors open in the spawned child, because /proc/self resolves in the child. A
// descriptor of the log that was inherited across the spawn would show up here. With no file
// actions, the child writes to this process's stdout.
void ListChildFds() {
  char ls[] = "ls";
  char opt[] = "-l";
  char dir[] = "/proc/self/fd";
  char* argv[] = {ls, opt, dir, nullptr};
  pid_t pid = -1;
  // Flushed first so that the lines already buffered in std::cout come out before the child's
  // output.
  std::cout.flush();
  // posix_spawnp searches PATH for "ls". A nonzero return is an error number, and then no child
  // exists to wait for.
  if (::posix_spawnp(&pid, "ls", nullptr, nullptr, argv, environ) != 0) {
    std::cout << "spawn failed\n";
    return;
  }
  // The child's exit status is not examined; waiting only makes sure its listing is complete
  // before the demo goes on.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  int lines = 100;
  std::vector<std::string> narrow_args;
  std::vector<std::string> wide_args;
  bool newline_message = false;
  int64_t file_size_limit = 0;
  int fill = 0;
  bool end_first = false;
  bool child_fds = false;
  int crash_lines_at_limit = 0;
  // An option that takes a value matches only when another argument follows; otherwise it falls
  // through to "unknown or incomplete option" and exit code 2. For example, "--lines" as the last
  // argument ends the run there.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kPurpose << kUsage;
      return 0;
    } else if (a == "--threads" && i + 1 < argc) {
      threads = tool_args::NumberOrExit<int>("quorvas-logdemo", a, argv[++i], 0, 256, kUsage);
    } else if (a == "--lines" && i + 1 < argc) {
      lines = tool_args::NumberOrExit<int>("quorvas-logdemo", a, argv[++i], 0, 1000000, kUsage);
    } else if (a == "--arg" && i + 1 < argc) {
      narrow_args.push_back(argv[++i]);
    } else if (a == "--wide-arg" && i + 1 < argc) {
      wide_args.push_back(argv[++i]);
    } else if (a == "--newline-message") {
      newline_message = true;
    } else if (a == "--file-size-limit" && i + 1 < argc) {
      file_size_limit = tool_args::NumberOrExit<int64_t>("quorvas-logdemo", a, argv[++i], 64, 1048576, kUsage);
    } else if (a == "--fill" && i + 1 < argc) {
      fill = tool_args::NumberOrExit<int>("quorvas-logdemo", a, argv[++i], 0, 100000, kUsage);
    } else if (a == "--crash-lines-at-limit" && i + 1 < argc) {
      crash_lines_at_limit = tool_args::NumberOrExit<int>("quorvas-logdemo", a, argv[++i], 1, 1000, kUsage);
    } else if (a == "--end-first") {
      end_first = true;
    } else if (a == "--child-fds") {
      child_fds = true;
    } else {
      std::cerr << "quorvas-logdemo: unknown or incomplete option: " << a << "\n" << kUsage;
      return 2;
    }
  }

  // Checked after the loop, so the default line "argument: {}" appears only when neither --arg nor
  // --wide-arg was given.
  if (narrow_args.empty() && wide_args.empty()) narrow_args.push_back("{}");
  // Checked after parsing, so the order of the two options on the command line does not matter.
  if (crash_lines_at_limit > 0 && file_size_limit == 0) {
    std::cerr << "quorvas-logdemo: --crash-lines-at-limit needs --file-size-limit\n" << kUsage;
    return 2;
  }
  // Declared outside the if so that the crash-line block can later raise rlim_cur to rlim_max. It
  // is only filled when file_size_limit > 0, which that block requires.
  struct rlimit limit {};
  if (file_size_limit > 0) {
    // As the installer does: a write past the limit fails with EFBIG instead of ending the process.
    platform::IgnoreFileSizeSignal();
    // The hard limit stays, so that the limit can be raised again (space coming back).
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) {
      std::cerr << "quorvas-logdemo: getrlimit failed\n";
      return 1;
    }
    // Only the soft limit is lowered; rlim_max keeps the value getrlimit returned.
    limit.rlim_cur = static_cast<rlim_t>(file_size_limit);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      std::cerr << "quorvas-logdemo: setrlimit failed\n";
      return 1;
    }
  }

  // Logged before Init, to show what the logger does with a line that arrives before it starts.
  QLOG("before init {}", 1);
  if (end_first) Logger::Instance().End();
  Logger::Instance().Init("quorvas_install", std::ios::app);
  // Printed so that a test can find the log file it has to check.
  std::cout << "log: " << platform::HostPath(Logger::Instance().path()).string() << "\n";

  if (crash_lines_at_limit > 0) {
    if (!exception_logger::InstallExceptionHandler()) {
      std::cerr << "quorvas-logdemo: the exception logger did not start\n";
      return 1;
    }
    for (int i = 0; i < crash_lines_at_limit; ++i) {
      // Each call passes the address of the loop counter i, which is the same for every line. The
      // lines are written while the lowered limit still holds.
      exception_logger::WriteCrashLine(exception_logger::kCppException, reinterpret_cast<uintptr_t>(&i));
    }
    // Raising the soft limit to the hard one lets the log's writes succeed again.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      std::cerr << "quorvas-logdemo: raising the file size limit failed\n";
      return 1;
    }
    QLOG("file size limit raised");
  }

  QLOG("demo start, pid {}", static_cast<int64_t>(::getpid()));
  for (const std::string& arg : narrow_args) QLOG("argument: {}", arg);
  for (const std::string& arg : wide_args) QLOG("wide argument: {}", platform::FromUtf8(arg));
  if (newline_message) QLOG("download {} times, result {}\n", 1, 10);
  // Covers a bool, a negative int, the largest uint64_t, a wide text with non-ASCII characters and
  // a pointer value.
  QLOG("values {} {} {} {} {}", true, -5, static_cast<uint64_t>(18446744073709551615ull),
       std::wstring(L"安装"), static_cast<const void*>(reinterpret_cast<void*>(0xbeef)));
  LogFromHelper(7);
  const int from_lambda = 42;
  // The lambda is invoked at once, so this line comes from inside a lambda body.
  [&] { QLOG("lambda value {}", from_lambda); }();

  std::vector<std::thread> workers;
  // Shared by reference with every worker. It outlives them because all the workers are joined
  // below before main returns.
  const std::string padding(120, '#');
  for (int t = 0; t < threads; ++t) {
    std::thread worker;
    // If a start fails, the cause is printed and no more workers are started; the workers already
    // started are still joined.
    if (platform::ThreadStart started = platform::StartThread(
            "demo worker", worker, [t, lines, &padding] {
              for (int i = 0; i < lines; ++i) QLOG("worker {} line {} {}", t, i, padding);
            });
        !started) {
      std::cout << started.cause << "\n";
      break;
    }
    workers.push_back(std::move(worker));
  }
  // All the workers are joined before the fd listing, the fill and End, so every worker line is
  // logged while the logger is still running.
  for (auto& w : workers) w.join();

  if (child_fds) ListChildFds();
  if (fill > 0) {
    const std::string filler(2000, '#');
    // Each fill line carries two 2000-character fillers, giving the 4000 '#' characters named in
    // the usage text.
    for (int i = 0; i < fill; ++i) QLOG("fill {} {}{}", i, filler, filler);
    QLOG("after fill");
  }

  // End comes before the final QLOG, so "after end 2" tests logging once the logger has ended.
  Logger::Instance().End();
  QLOG("after end {}", 2);
  std::cout << "done" << std::endl;
  return 0;
}
