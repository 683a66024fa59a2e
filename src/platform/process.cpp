/*
 * Starts, watches and looks up processes on Linux in the manner of the Windows process calls.
 * Command lines split and join by the backslash and quote rules. Start resolves the program,
 * checks the directory and the restricted user before fork, and the child reports a failed step
 * through a close-on-exec pipe whose silent close means exec succeeded. A Process holds a pidfd;
 * Reap, Wait and ExitCode turn wait statuses into exit codes. A child still running when its
 * Process is destroyed goes to the Reaper thread, which reaps only the pids handed to it.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/fd_io.h"
#include "platform/root.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/win32_error.h"

// Handed to execve, so a started program inherits this process's environment unchanged.
extern char** environ;

namespace platform {
namespace fs = std::filesystem;

namespace {

// Reported when the working directory is missing or not a directory, and when the child's chdir
// fails.
constexpr uint32_t kErrorDirectory = 267;  // ERROR_DIRECTORY

// The system call directly: the C library's <sys/pidfd.h> of this release lacks C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Only space and tab separate arguments; a newline or other whitespace stays inside an argument.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Appends the next argument of `text` starting at `i` with the backslash/quote rules; returns
// false when only blanks were left.
bool NextArgument(std::wstring_view text, size_t& i, std::wstring* out) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i >= text.size()) return false;
  // Cleared only once an argument is known to follow, so a false return leaves `out` as it was.
  out->clear();
  bool in_quotes = false;
  while (i < text.size()) {
    wchar_t c = text[i];
    if (!in_quotes && IsBlank(c)) break;
    // Backslashes are literal unless a quote follows. Before a quote each pair gives one
    // backslash, and an odd last one escapes the quote: three backslashes and a quote give one
    // backslash and a literal quote.
    if (c == L'\\') {
      size_t n = 0;
      while (i < text.size() && text[i] == L'\\') {
        ++n;
        ++i;
      }
      if (i < text.size() && text[i] == L'"') {
        out->append(n / 2, L'\\');
        if (n % 2 == 1) {
          out->push_back(L'"');
          ++i;
        }
        // An even count leaves the quote to the quote rule below.
      } else {
        out->append(n, L'\\');
      }
      continue;
    }
    if (c == L'"') {
      // Example: "a""b" yields a"b.
      if (in_quotes && i + 1 < text.size() && text[i + 1] == L'"') {
        // Two quotes inside a quoted part: one literal quote, and the quoted part ends.
        out->push_back(L'"');
        i += 2;
        in_quotes = false;
      } else {
        in_quotes = !in_quotes;
        ++i;
      }
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return true;
}

// stat follows symlinks, so a link to an executable regular file counts; access checks execute
// permission for the real user and group.
bool IsExecutableFile(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The second pass folds ASCII letters even where the locale's towlower leaves them unchanged.
std::wstring FoldCase(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  for (wchar_t& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

// Children we stopped waiting for: their pidfds are watched by one background thread that reaps
// each child when it ends. Never waitpid(-1): other children are not ours to reap.
class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread outlives static destruction
    return *reaper;
  }

  // Takes ownership of `pidfd`: Run closes it once the child is reaped. The eventfd and the
  // detached thread are made on the first call.
  void Adopt(pid_t pid, int pidfd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event_fd_ < 0) {
      event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (event_fd_ < 0) {
        // No background thread possible: reap what has already ended and keep the rest open.
        ::waitpid(pid, nullptr, WNOHANG);
        return;
      }
      std::thread([this] { Run(); }).detach();
    }
    children_.emplace_back(pid, pidfd);
    // Wakes Run's poll so it rebuilds its set with the new child.
    uint64_t one = 1;
    ssize_t ignored = ::write(event_fd_, &one, sizeof(one));
    (void)ignored;
  }

 private:
  // Each round copies the children under the lock and polls the eventfd and every pidfd with no
  // time-out; a readable pidfd means its child has ended.
  void Run() {
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<std::pair<pid_t, int>> watched;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fds.push_back({event_fd_, POLLIN, 0});
        watched = children_;
      }
      for (const auto& [pid, fd] : watched) fds.push_back({fd, POLLIN, 0});
      // A change to the children also writes to event_fd_, so an interrupted poll may go on
      // watching the same set.
      const int r = RetryOnEintr([&] { return ::poll(fds.data(), fds.size(), -1); });
      // A failing poll (for example too many descriptors) is retried after a pause rather than in
      // a busy loop.
      if (r < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (fds[0].revents & POLLIN) {
        // Reading resets the eventfd counter, so the next poll blocks again.
        uint64_t value = 0;
        ssize_t ignored = ::read(event_fd_, &value, sizeof(value));
        (void)ignored;
      }
      std::vector<std::pair<pid_t, int>> done;
      for (size_t k = 1; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        const auto& child = watched[k - 1];
        pid_t r2 = ::waitpid(child.first, nullptr, WNOHANG);
        // ECHILD means the child was already reaped elsewhere; either way it is dropped. A child
        // whose pidfd fired but that waitpid does not yet report stays watched.
        if (r2 == child.first || (r2 < 0 && errno == ECHILD)) done.push_back(child);
      }
      if (!done.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& child : done) {
          ::close(child.second);
          children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
        }
      }
    }
  }

  std::mutex mutex_;
  int event_fd_ = -1;
  std::vector<std::pair<pid_t, int>> children_;
};

// True for any poll event, not only POLLIN; on a pidfd that means the process has ended. -1 waits
// without limit, 0 only checks.
bool PollReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return RetryOnEintr([&] { return ::poll(&p, 1, timeout_ms); }) > 0;
}

// The record the child writes to the pipe; the parent treats only a read of exactly this size as a
// failure.
struct ChildFailure {
  int stage;  // 0 exec, 1 directory, 2 user switch
  int err;
};

[[noreturn]] void ChildFail(int fd, int stage) {
  // errno is taken before the write can change it; _exit skips atexit handlers and stdio flushing,
  // which a forked child must not run.
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(fd, &f, sizeof(f));
  (void)ignored;
  ::_exit(127);
}

void MarkHighFdsCloseOnExec(int max_fd) {
  // Every descriptor from 3 up becomes close-on-exec, so the program inherits only 0, 1 and 2.
  // When close_range fails, the loop marks each one below max_fd.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The user named by the "/process/restricted_user" setting, "nobody" when unset or empty. Fails
// when getpwnam_r errors (a 16 KiB buffer too small included) or the name is unknown; the gid is
// the user's primary group.
bool LookUpRestrictedUser(uid_t* uid, gid_t* gid) {
  std::string name = TextSetting("/process/restricted_user").value_or("");
  if (name.empty()) name = "nobody";
  std::vector<char> buffer(16384);
  passwd pw {};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  *uid = found->pw_uid;
  *gid = found->pw_gid;
  return true;
}

}  // namespace

std::wstring JoinCommandLine(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::wstring& arg = argv[i];
    if (i > 0) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') {
        line.append(backslashes * 2 + 1, L'\\');
      } else {
        line.append(backslashes, L'\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

// Every argument, the first included, follows the backslash and quote rules.
std::vector<std::wstring> SplitArguments(std::wstring_view arguments) {
  std::vector<std::wstring> out;
  size_t i = 0;
  std::wstring arg;
  while (NextArgument(arguments, i, &arg)) out.push_back(arg);
  return out;
}

std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line) {
  std::vector<std::wstring> out;
  size_t i = 0;
  while (i < command_line.size() && IsBlank(command_line[i])) ++i;
  if (i >= command_line.size()) return out;
  std::wstring program;
  // The program name has its own rule: a quoted name runs to the next quote with backslashes
  // literal, so "C:\a b\x.exe" -v gives C:\a b\x.exe and -v.
  if (command_line[i] == L'"') {
    ++i;
    while (i < command_line.size() && command_line[i] != L'"') program.push_back(command_line[i++]);
    if (i < command_line.size()) ++i;  // the closing quote
  } else {
    while (i < command_line.size() && !IsBlank(command_line[i])) program.push_back(command_line[i++]);
  }
  out.push_back(program);
  std::wstring arg;
  while (NextArgument(command_line, i, &arg)) out.push_back(arg);
  return out;
}

fs::path ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // The target of /proc/self/exe; an empty path when it cannot be read.
  return ec ? fs::path() : p;
}

fs::path ResolveProgram(std::wstring_view program, uint32_t* error) {
  uint32_t dummy = 0;
  if (!error) error = &dummy;
  *error = kErrorFileNotFound;
  if (program.empty()) return {};
  const bool bare = program.find_first_of(L"\\/:") == std::wstring_view::npos;
  // A name with a slash, backslash or colon is mapped by HostPath and taken as it is, with no
  // search.
  if (!bare) {
    fs::path host = HostPath(program);
    if (IsExecutableFile(host)) {
      *error = 0;
      return host;
    }
    return {};
  }
  // A bare name: beside our own executable first, then $PATH, with and without ".exe".
  std::string name = ToUtf8(program);
  std::vector<std::string> names{name};
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Example: setup.EXE tries setup.EXE, then setup; setup tries setup, then setup.exe; a.sh tries
  // only a.sh.
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) {
    names.push_back(name.substr(0, name.size() - 4));
  } else if (lower.find('.') == std::string::npos) {
    names.push_back(name + ".exe");
  }
  std::vector<fs::path> dirs;
  fs::path self = ExecutablePath();
  if (!self.empty()) dirs.push_back(self.parent_path());
  if (const char* path_env = std::getenv("PATH")) {
    std::stringstream ss(path_env);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      // Empty and relative PATH entries are skipped, so the current directory is never searched.
      if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
    }
  }
  for (const fs::path& dir : dirs) {
    for (const std::string& n : names) {
      fs::path candidate = dir / n;
      if (IsExecutableFile(candidate)) {
        *error = 0;
        return candidate;
      }
    }
  }
  return {};
}

std::unique_ptr<Process> Process::Start(const StartOptions& options, uint32_t* error) {
  uint32_t dummy = 0;
  if (!error) error = &dummy;
  fs::path host = ResolveProgram(options.program, error);
  if (host.empty()) return nullptr;

  // Everything that allocates happens before fork; argv points into `args`, and argv[0] is the
  // resolved host path.
  std::vector<std::string> args;
  args.push_back(host.string());
  for (const std::wstring& a : options.arguments) args.push_back(ToUtf8(a));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string directory;
  if (!options.directory.empty()) {
    directory = HostPath(options.directory).string();
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = kErrorDirectory;
      return nullptr;
    }
  }

  uid_t uid = 0;
  gid_t gid = 0;
  // Switching users needs root: without an effective uid of 0 the program runs as this process's
  // user even when restricted.
  const bool drop = options.restricted && ::geteuid() == 0;
  if (drop && !LookUpRestrictedUser(&uid, &gid)) {
    *error = kErrorAccessDenied;
    return nullptr;
  }

  int devnull = -1;
  // /dev/null becomes stdin only when output is redirected; otherwise the child keeps this
  // process's 0, 1 and 2.
  if (options.output_fd >= 0) {
    devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
      *error = LastWin32Error();
      return nullptr;
    }
  }
  int pipefd[2];
  // Close-on-exec on both ends: a successful execve closes the child's write end, so the parent's
  // read returns 0.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    *error = LastWin32Error();
    if (devnull >= 0) ::close(devnull);
    return nullptr;
  }
  // Bounds the fallback loop of MarkHighFdsCloseOnExec.
  int max_fd = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 65536));
  const char* path = args[0].c_str();
  const int output_fd = options.output_fd;

  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::close(pipefd[0]);
    // Signal dispositions go back to default and every signal is unblocked; setsid puts the child
    // in a session and process group of its own.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    if (output_fd >= 0) {
      // stdout and stderr both go to output_fd; a failed dup2 is reported as stage 0.
      if (::dup2(devnull, 0) < 0 || ::dup2(output_fd, 1) < 0 || ::dup2(output_fd, 2) < 0) {
        ChildFail(pipefd[1], 0);
      }
    }
    // Supplementary groups, then the group, then the user: once the uid is given up, changing the
    // group would fail.
    if (drop) {
      // Raw system calls: the child has one thread, and glibc's wrappers would try to signal
      // the parent's other threads.
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
          ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
          ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
        ChildFail(pipefd[1], 2);
      }
    }
    // chdir follows the user switch, so the directory must be reachable by the restricted user.
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ChildFail(pipefd[1], 1);
    MarkHighFdsCloseOnExec(max_fd);
    ::execve(path, argv.data(), environ);
    // Reached only when execve failed; its errno goes to the parent.
    ChildFail(pipefd[1], 0);
  }
  // Saved at once: the close calls below may change errno.
  const int fork_errno = errno;
  ::close(pipefd[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(pipefd[0]);
    *error = Win32FromErrno(fork_errno);
    return nullptr;
  }
  ChildFailure failure{};
  // Blocks until the child execs or exits.
  const ssize_t n = RetryOnEintr([&] { return ::read(pipefd[0], &failure, sizeof(failure)); });
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof(failure))) {
    ::waitpid(pid, nullptr, 0);
    if (failure.stage == 1) {
      *error = kErrorDirectory;
    } else if (failure.err == ENOENT || failure.err == ENOEXEC) {
      *error = kErrorFileNotFound;
    } else {
      *error = Win32FromErrno(failure.err);
    }
    return nullptr;
  }
  std::unique_ptr<Process> process(new Process());
  process->pid_ = static_cast<uint32_t>(pid);
  // Marks the process as ours to waitpid; Open leaves this false.
  process->child_ = true;
  process->pidfd_ = PidfdOpen(pid);  // the child is ours and unreaped: the pid is stable
  if (process->pidfd_ >= 0) ::fcntl(process->pidfd_, F_SETFD, FD_CLOEXEC);
  *error = 0;
  return process;
}

std::unique_ptr<Process> Process::Open(uint32_t pid) {
  // A process that is not our child: only its pidfd is held, and its exit code is never known.
  if (pid == 0) return nullptr;
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return nullptr;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  process->pidfd_ = fd;
  return process;
}

Process::~Process() {
  // A child still running is handed with its pidfd to the Reaper, which closes the pidfd after
  // reaping.
  if (child_ && !ended_ && !Reap(false) && pidfd_ >= 0) {
    Reaper::Instance().Adopt(static_cast<pid_t>(pid_), pidfd_);
    return;
  }
  // Reached for a running child without a pidfd: one more non-blocking try, and a child still
  // running is left unreaped.
  if (child_ && !ended_) ::waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG);
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Process::Reap(bool block) {
  if (ended_) return true;
  if (!child_) {
    // A non-child without a pidfd counts as ended at once; an ended non-child always reports 0.
    if (pidfd_ < 0 || PollReadable(pidfd_, block ? -1 : 0)) {
      ended_ = true;
      exit_code_ = 0;
    }
    return ended_;
  }
  int status = 0;
  const pid_t r =
      RetryOnEintr([&] { return ::waitpid(static_cast<pid_t>(pid_), &status, block ? 0 : WNOHANG); });
  // 0 comes only from WNOHANG: the child is still running.
  if (r == 0) return false;
  ended_ = true;
  if (r < 0) {
    exit_code_ = 0;  // reaped elsewhere (SIGCHLD ignored): the code is lost
  } else if (WIFEXITED(status)) {
    exit_code_ = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // Example: a child killed by SIGKILL (9) reports 137.
    exit_code_ = 128u + static_cast<uint32_t>(WTERMSIG(status));
  } else {
    exit_code_ = 1;
  }
  return true;
}

bool Process::Wait(uint32_t timeout_ms) {
  if (ended_) return true;
  // Without a pidfd only an infinite wait blocks; any finite time-out is a single non-blocking
  // check.
  if (pidfd_ < 0) return Reap(timeout_ms == kInfinite);
  if (timeout_ms == kInfinite) {
    PollReadable(pidfd_, -1);
    return Reap(true);
  }
  // SteadyNow may be a test clock, so the deadline is kept on it. Example, real clock and 250 ms:
  // a 1 ms poll, a poll of the rest, then false once the deadline has passed.
  const auto deadline = SteadyNow() + std::chrono::milliseconds(timeout_ms);
  bool first = true;
  bool fake_clock = false;
  for (;;) {
    const auto now = SteadyNow();
    if (PollReadable(pidfd_, 0)) return Reap(true);
    if (now >= deadline) return false;
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (!fake_clock) {
      // With the real clock one poll covers the whole wait; the first one is short to find out
      // whether a test clock stands still while real time passes.
      int slice = static_cast<int>(std::min<int64_t>(first ? 1 : remaining, INT_MAX));
      if (PollReadable(pidfd_, slice)) return Reap(true);
      // A clock that did not move across a real 1 ms poll is treated as a test clock: from then on
      // each round is a 5 ms poll and a SleepMs of at most 100 ms, checking the clock again each
      // round.
      if (first && SteadyNow() == now) fake_clock = true;
      first = false;
    } else {
      if (PollReadable(pidfd_, 5)) return Reap(true);
      SleepMs(static_cast<uint64_t>(std::min<int64_t>(remaining, 100)));
    }
  }
}

uint32_t Process::ExitCode() {
  if (ended_) return exit_code_;
  // With a pidfd the end is checked first, so the blocking Reap below returns at once.
  if (pidfd_ >= 0 && !PollReadable(pidfd_, 0)) return kStillActive;
  return Reap(pidfd_ >= 0) ? exit_code_ : kStillActive;
}

bool Process::Terminate() {
  if (ended_) return false;
  // Signalling through the pidfd cannot reach another process that reused the pid. ended_ changes
  // only in Reap, so a true result does not yet mean the process has ended.
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
  return false;
}

namespace {
// Cached getpid; the fork handler clears it in the child so the child reads its own pid again.
std::atomic<uint32_t> g_own_pid{0};
void ForgetOwnPid() { g_own_pid.store(0, std::memory_order_relaxed); }
}  // namespace

uint32_t CurrentProcessId() {
  uint32_t pid = g_own_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // The fork handler is registered once, on the first call.
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, ForgetOwnPid);
    return true;
  }();
  (void)registered;
  pid = static_cast<uint32_t>(::getpid());
  g_own_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

std::wstring ProcessImageName(uint32_t pid) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%u/exe", pid);
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(link, buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  std::string target(buffer, static_cast<size_t>(n));
  // The kernel appends this to the link of an executable that was removed; it is dropped so the
  // name still matches.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  size_t slash = target.rfind('/');
  // Empty when the link cannot be read, as for processes of other users without permission.
  return FromUtf8(slash == std::string::npos ? target : target.substr(slash + 1));
}

std::vector<uint32_t> FindProcessIds(std::wstring_view image_name) {
  std::vector<uint32_t> ids;
  if (image_name.empty()) return ids;
  const std::wstring wanted = FoldCase(image_name);
  DIR* dir = ::opendir("/proc");
  if (!dir) return ids;
  // Only all-digit /proc entries are processes; one whose image cannot be read is skipped. Names
  // compare case-insensitively, and the ids come back in ascending order.
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (!end || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    std::wstring name = ProcessImageName(static_cast<uint32_t>(pid));
    if (!name.empty() && FoldCase(name) == wanted) ids.push_back(static_cast<uint32_t>(pid));
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

namespace {
// Whole small file read through a close-on-exec descriptor; a failed read keeps what came before
// it. The limit is far above /proc/stat on the largest machines.
bool ReadSmallFile(const std::string& path, std::string* out) {
  constexpr size_t kMaxProcFile = 4u << 20;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  (void)ReadAll(fd, *out, kMaxProcFile);
  ::close(fd);
  // True only when something was read: an empty file counts as a failure.
  return !out->empty();
}

uint64_t TicksTo100ns(uint64_t ticks) {
  static const long hz = std::max<long>(1, ::sysconf(_SC_CLK_TCK));
  // Ticks to 100 ns units by integer division: with 100 ticks a second, one tick is 100000 units.
  return ticks * (10000000ull / static_cast<uint64_t>(hz));
}
}  // namespace

bool GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user) {
  std::string text;
  if (!ReadSmallFile("/proc/stat", &text)) return false;
  std::istringstream in(text);
  std::string label;
  // The first line of /proc/stat is the total over all CPUs; any of the eight fields it lacks
  // counts as 0.
  if (!(in >> label) || label != "cpu") return false;
  uint64_t v[8] = {};
  for (uint64_t& x : v) {
    if (!(in >> x)) x = 0;
  }
  // user nice system idle iowait irq softirq steal
  const uint64_t idle_ticks = v[3] + v[4];
  if (idle) *idle = TicksTo100ns(idle_ticks);
  // Kernel time includes idle time, the Windows convention.
  if (kernel) *kernel = TicksTo100ns(v[2] + v[5] + v[6] + idle_ticks);
  if (user) *user = TicksTo100ns(v[0] + v[1]);
  return true;
}

bool GetProcessTimes(uint32_t pid, uint64_t* kernel, uint64_t* user) {
  std::string line;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &line)) return false;
  // The name in parentheses may itself hold spaces and ')', so fields are read after the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  uint64_t utime = 0, stime = 0;
  for (int index = 3; index <= 15; ++index) {
    if (!(rest >> field)) return false;
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (kernel) *kernel = TicksTo100ns(stime);
  if (user) *user = TicksTo100ns(utime);
  return true;
}

// With SIGXFSZ ignored, a write past the file size limit fails with EFBIG instead of ending the
// process.
void IgnoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform
