#include "platform/process/process.h"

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
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/fd_io.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"

extern char** environ;

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kErrorDirectory = 267;  // ERROR_DIRECTORY

std::atomic<bool> g_refuse_pidfd{false};
thread_local bool t_forking_to_exec = false;

// The system call directly: the C library's <sys/pidfd.h> of this release lacks C linkage.
int PidfdOpen(pid_t pid) {
  if (g_refuse_pidfd.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// How often a wait without a pidfd looks again: soon at first, then every 10 ms.
constexpr int kFirstLookMs = 1;
constexpr int kMaxLookMs = 10;
// How often the background reaper looks at children it cannot watch through a pidfd.
constexpr int kReaperLookMs = 50;

// Real-time sleep of `ms` (the waits of a process are real, whatever clock a test installed).
void SleepRealMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Appends the next argument of `text` starting at `i` with the backslash/quote rules; returns
// false when only blanks were left.
bool NextArgument(std::wstring_view text, size_t& i, std::wstring* out) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i >= text.size()) return false;
  out->clear();
  bool in_quotes = false;
  while (i < text.size()) {
    wchar_t c = text[i];
    if (!in_quotes && IsBlank(c)) break;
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

bool IsExecutableFile(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::wstring FoldCase(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  for (wchar_t& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

// Children we stopped waiting for: one background thread reaps each child when it ends, watching
// its pidfd, or looking at it every kReaperLookMs when it has none. Never waitpid(-1): other
// children are not ours to reap.
class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread outlives static destruction
    return *reaper;
  }

  // Takes the child and its pidfd (-1: none; the descriptor is closed once the child is reaped).
  void Adopt(pid_t pid, int pidfd) {
    std::lock_guard<std::mutex> lock(mutex_);
    children_.emplace_back(pid, pidfd);
    if (event_fd_ < 0) event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // none: the thread looks
    if (!running_) {
      try {
        std::thread([this] { Run(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
        // No thread now: the child stays listed and the next adoption tries again.
        ::waitpid(pid, nullptr, WNOHANG);
      }
      return;
    }
    if (event_fd_ >= 0) {
      uint64_t one = 1;
      ssize_t ignored = ::write(event_fd_, &one, sizeof(one));
      (void)ignored;
    }
  }

 private:
  void Run() {
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<std::pair<pid_t, int>> watched;
      int event_fd = -1;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        event_fd = event_fd_;
        watched = children_;
      }
      bool look = event_fd < 0;
      fds.push_back({event_fd, POLLIN, 0});  // a negative descriptor is skipped by poll
      for (const auto& [pid, fd] : watched) {
        fds.push_back({fd, POLLIN, 0});
        look = look || fd < 0;
      }
      // A change to the children also writes to event_fd_, so an interrupted poll may go on
      // watching the same set.
      const int r = RetryOnEintr([&] { return ::poll(fds.data(), fds.size(), look ? kReaperLookMs : -1); });
      if (r < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t value = 0;
        ssize_t ignored = ::read(event_fd, &value, sizeof(value));
        (void)ignored;
      }
      std::vector<std::pair<pid_t, int>> done;
      for (size_t k = 1; k < fds.size(); ++k) {
        const auto& child = watched[k - 1];
        if (child.second >= 0 && fds[k].revents == 0) continue;
        pid_t r2 = ::waitpid(child.first, nullptr, WNOHANG);
        if (r2 == child.first || (r2 < 0 && errno == ECHILD)) done.push_back(child);
      }
      if (!done.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& child : done) {
          if (child.second >= 0) ::close(child.second);
          children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
        }
      }
    }
  }

  std::mutex mutex_;
  int event_fd_ = -1;
  bool running_ = false;
  std::vector<std::pair<pid_t, int>> children_;
};

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat), and
// whether it has ended without being reaped yet (a zombie); false when it cannot be read.
bool ReadStartTicks(uint32_t pid, uint64_t* ticks, bool* zombie) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%u/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof(buffer) - 1); });
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // The name (field 2) may hold blanks and parentheses: the fields go on after its last ')'.
  char* rest = std::strrchr(buffer, ')');
  if (!rest) return false;
  ++rest;
  int field = 2;
  char* save = nullptr;
  for (char* token = ::strtok_r(rest, " ", &save); token; token = ::strtok_r(nullptr, " ", &save)) {
    ++field;
    if (field == 3) *zombie = token[0] == 'Z' || token[0] == 'X';
    if (field == 22) {
      char* end = nullptr;
      *ticks = std::strtoull(token, &end, 10);
      return end && *end == '\0';
    }
  }
  return false;
}

bool PollReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return RetryOnEintr([&] { return ::poll(&p, 1, timeout_ms); }) > 0;
}

struct ChildFailure {
  int stage;  // 0 exec, 1 directory, 2 user switch
  int err;
};

[[noreturn]] void ChildFail(int fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(fd, &f, sizeof(f));
  (void)ignored;
  ::_exit(127);
}

void MarkHighFdsCloseOnExec(int max_fd) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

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
  return ec ? fs::path() : p;
}

fs::path ResolveProgram(std::wstring_view program, uint32_t* error) {
  uint32_t dummy = 0;
  if (!error) error = &dummy;
  *error = kErrorFileNotFound;
  if (program.empty()) return {};
  const bool bare = program.find_first_of(L"\\/:") == std::wstring_view::npos;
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
  const bool drop = options.restricted && ::geteuid() == 0;
  if (drop && !LookUpRestrictedUser(&uid, &gid)) {
    *error = kErrorAccessDenied;
    return nullptr;
  }

  int devnull = -1;
  if (options.output_fd >= 0 || options.null_output) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
      *error = LastWin32Error();
      return nullptr;
    }
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    *error = LastWin32Error();
    if (devnull >= 0) ::close(devnull);
    return nullptr;
  }
  int max_fd = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 65536));
  const char* path = args[0].c_str();
  const int output_fd = options.output_fd >= 0 ? options.output_fd : devnull;
  const int error_fd = options.output_fd >= 0 && options.error_fd >= 0 ? options.error_fd : output_fd;
  const int inherit_fd = options.inherit_fd;

  // The child only execs: the fork handlers need not prepare it for going on (ForkingToExec).
  t_forking_to_exec = true;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::close(pipefd[0]);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    if (output_fd >= 0) {
      if (::dup2(devnull, 0) < 0 || ::dup2(output_fd, 1) < 0 || ::dup2(error_fd, 2) < 0) {
        ChildFail(pipefd[1], 0);
      }
    }
    if (drop) {
      // Raw system calls: the child has one thread, and glibc's wrappers would try to signal
      // the parent's other threads.
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
          ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
          ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
        ChildFail(pipefd[1], 2);
      }
    }
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ChildFail(pipefd[1], 1);
    MarkHighFdsCloseOnExec(max_fd);
    if (inherit_fd > 2 && ::fcntl(inherit_fd, F_SETFD, 0) != 0) ChildFail(pipefd[1], 0);
    ::execve(path, argv.data(), environ);
    ChildFail(pipefd[1], 0);
  }
  const int fork_errno = errno;
  t_forking_to_exec = false;
  ::close(pipefd[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(pipefd[0]);
    *error = Win32FromErrno(fork_errno);
    return nullptr;
  }
  ChildFailure failure{};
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
  process->child_ = true;
  process->pidfd_ = PidfdOpen(pid);  // the child is ours and unreaped: the pid is stable
  if (process->pidfd_ >= 0) ::fcntl(process->pidfd_, F_SETFD, FD_CLOEXEC);
  *error = 0;
  return process;
}

std::unique_ptr<Process> Process::Open(uint32_t pid) {
  if (pid == 0) return nullptr;
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  uint64_t start_ticks = 0;
  if (fd < 0) {
    // No descriptor: the process is known by its pid and start time.
    bool zombie = false;
    if (errno == ESRCH || !ReadStartTicks(pid, &start_ticks, &zombie)) return nullptr;
  } else {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  process->pidfd_ = fd;
  process->start_ticks_ = start_ticks;
  return process;
}

Process::~Process() {
  if (child_ && !ended_ && !Reap(false)) {
    Reaper::Instance().Adopt(static_cast<pid_t>(pid_), pidfd_);  // it closes the pidfd
    return;
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Process::OpenedProcessGone() const {
  uint64_t ticks = 0;
  bool zombie = false;
  return !ReadStartTicks(pid_, &ticks, &zombie) || zombie || ticks != start_ticks_;
}

bool Process::Reap(bool block) {
  if (ended_) return true;
  if (!child_) {
    const bool gone = pidfd_ >= 0 ? PollReadable(pidfd_, block ? -1 : 0) : OpenedProcessGone();
    if (gone) {
      ended_ = true;
      exit_code_ = 0;
    }
    return ended_;
  }
  int status = 0;
  const pid_t r =
      RetryOnEintr([&] { return ::waitpid(static_cast<pid_t>(pid_), &status, block ? 0 : WNOHANG); });
  if (r == 0) return false;
  ended_ = true;
  if (r < 0) {
    exit_code_ = kExitCodeLost;  // reaped elsewhere (SIGCHLD ignored): the code is lost
  } else if (WIFEXITED(status)) {
    exit_code_ = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    exit_code_ = 128u + static_cast<uint32_t>(WTERMSIG(status));
  } else {
    exit_code_ = 1;
  }
  return true;
}

bool Process::EndedWithin(int ms) {
  if (ended_) return true;
  if (pidfd_ >= 0) return PollReadable(pidfd_, ms) && Reap(true);
  if (child_ && ms < 0) return Reap(true);
  // No descriptor to wait on: look again and again, soon at first.
  const auto start = std::chrono::steady_clock::now();
  int step = kFirstLookMs;
  for (;;) {
    if (Reap(false)) return true;
    int left = kMaxLookMs;
    if (ms >= 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (spent >= ms) return false;
      left = static_cast<int>(std::min<int64_t>(ms - spent, kMaxLookMs));
    }
    SleepRealMs(std::min(step, left));
    step = std::min(step * 2, kMaxLookMs);
  }
}

bool Process::Wait(uint32_t timeout_ms) {
  if (ended_) return true;
  if (timeout_ms == kInfinite) return EndedWithin(-1);
  const auto deadline = SteadyNow() + std::chrono::milliseconds(timeout_ms);
  bool first = true;
  bool fake_clock = false;
  for (;;) {
    const auto now = SteadyNow();
    if (EndedWithin(0)) return true;
    if (now >= deadline) return false;
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (!fake_clock) {
      // With the real clock one wait covers the whole time; the first one is short to find out
      // whether a test clock stands still while real time passes.
      int slice = static_cast<int>(std::min<int64_t>(first ? 1 : remaining, INT_MAX));
      if (EndedWithin(slice)) return true;
      if (first && SteadyNow() == now) fake_clock = true;
      first = false;
    } else {
      if (EndedWithin(5)) return true;
      SleepMs(static_cast<uint64_t>(std::min<int64_t>(remaining, 100)));
    }
  }
}

uint32_t Process::ExitCode() {
  if (ended_) return exit_code_;
  return EndedWithin(0) ? exit_code_ : kStillActive;
}

bool Process::Terminate() {
  if (ended_) return false;
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
  // A child of ours keeps its pid until we reap it; one reaped elsewhere is left alone.
  if (child_ && !Reap(false)) return ::kill(static_cast<pid_t>(pid_), SIGKILL) == 0;
  return false;
}

bool Process::AskToEnd() {
  if (ended_) return false;
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0) == 0;
  if (child_ && !Reap(false)) return ::kill(static_cast<pid_t>(pid_), SIGTERM) == 0;
  return false;
}

void RefusePidfdForTesting(bool refuse) { g_refuse_pidfd.store(refuse, std::memory_order_relaxed); }

bool ForkingToExec() { return t_forking_to_exec; }

void DefaultChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGCHLD, &action, nullptr);
}

namespace {
std::atomic<uint32_t> g_own_pid{0};
void ForgetOwnPid() { g_own_pid.store(0, std::memory_order_relaxed); }
}  // namespace

uint32_t CurrentProcessId() {
  uint32_t pid = g_own_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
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
  static constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  size_t slash = target.rfind('/');
  return FromUtf8(slash == std::string::npos ? target : target.substr(slash + 1));
}

std::vector<uint32_t> FindProcessIds(std::wstring_view image_name) {
  std::vector<uint32_t> ids;
  if (image_name.empty()) return ids;
  const std::wstring wanted = FoldCase(image_name);
  DIR* dir = ::opendir("/proc");
  if (!dir) return ids;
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
  return !out->empty();
}

uint64_t TicksTo100ns(uint64_t ticks) {
  static const long hz = std::max<long>(1, ::sysconf(_SC_CLK_TCK));
  return ticks * (10000000ull / static_cast<uint64_t>(hz));
}
}  // namespace

bool GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user) {
  std::string text;
  if (!ReadSmallFile("/proc/stat", &text)) return false;
  std::istringstream in(text);
  std::string label;
  if (!(in >> label) || label != "cpu") return false;
  uint64_t v[8] = {};
  for (uint64_t& x : v) {
    if (!(in >> x)) x = 0;
  }
  // user nice system idle iowait irq softirq steal
  const uint64_t idle_ticks = v[3] + v[4];
  if (idle) *idle = TicksTo100ns(idle_ticks);
  if (kernel) *kernel = TicksTo100ns(v[2] + v[5] + v[6] + idle_ticks);
  if (user) *user = TicksTo100ns(v[0] + v[1]);
  return true;
}

bool GetProcessTimes(uint32_t pid, uint64_t* kernel, uint64_t* user) {
  std::string line;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &line)) return false;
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

void IgnoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform
