// Processes of the emulated machine. A program is named by a Windows path text (mapped with
// HostPath) or by a bare name (looked up beside our own executable, then in $PATH). A child gets
// its arguments split from a Windows command line with the rules of CommandLineToArgvW, so it
// sees what it would see on Windows; it runs in its own session with only fds 0, 1 and 2.
// Waiting uses a pidfd where the kernel gives one; without it (an older kernel, a sandbox that
// refuses it, no descriptor left) every wait still works: a child is looked at with waitpid and
// a process we did not start by its /proc entry, in short real-time steps. A child nobody waits
// for any more is reaped in the background, so no zombies are left behind. The exit codes of
// children need SIGCHLD at its default disposition (DefaultChildSignal): where it is ignored the
// kernel reaps them itself and their codes are lost (kExitCodeLost, never 0). Lookup by image
// name compares the file name of /proc/<pid>/exe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr uint32_t kStillActive = 259;        // STILL_ACTIVE
constexpr uint32_t kInfinite = 0xFFFFFFFFu;  // INFINITE
// The exit code of a child that was reaped by someone else (SIGCHLD ignored): its real code is
// lost, and a lost code never reads as success.
constexpr uint32_t kExitCodeLost = 0xFFFFFFFFu;

// CommandLineToArgvW: the first element is the program name (up to the next blank, or inside
// double quotes without escapes); the rest follow the backslash/quote rules. An empty or blank
// text gives an empty list.
std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line);
// The argument part alone (every element with the backslash/quote rules), as a program receives
// the "parameters" text of ShellExecute after its own quoted name.
std::vector<std::wstring> SplitArguments(std::wstring_view arguments);
// The inverse of SplitCommandLine: the command line Windows would give a program started with
// `argv` (GetCommandLine). An element is quoted when it is empty or holds a blank, tab, line break
// or double quote; inside quotes, backslashes before a quote or the closing quote are doubled.
std::wstring JoinCommandLine(const std::vector<std::wstring>& argv);

// The host file that starting `program` would run, or an empty path with `*error` set
// (2 when it is missing or not an executable regular file).
std::filesystem::path ResolveProgram(std::wstring_view program, uint32_t* error);

struct StartOptions {
  std::wstring program;                 // Windows path text or bare program name
  std::vector<std::wstring> arguments;  // argv[1..]; argv[0] is the host path of the program
  std::wstring directory;               // Windows path text; empty keeps ours
  bool restricted = false;              // drop to the unprivileged user when we are root
  int output_fd = -1;                   // when >= 0: the child's stdout and stderr (stdin /dev/null)
  int error_fd = -1;                    // when >= 0 with output_fd: the child's stderr instead
  // With output_fd < 0: stdin, stdout and stderr are /dev/null instead of ours (a child whose
  // output has nowhere else to go never writes to the caller's terminal or pipe).
  bool null_output = false;
  // When >= 3: handed to the child under the same number (every other descriptor above 2 is
  // closed), e.g. a lock that is to live as long as the child does.
  int inherit_fd = -1;
};

class Process {
 public:
  // CreateProcess. nullptr with `*error` a Win32 code (2 for a missing or non-executable
  // program, the mapped errno of a failed exec, chdir or user switch otherwise).
  static std::unique_ptr<Process> Start(const StartOptions& options, uint32_t* error);
  // OpenProcess on a process we did not start (no exit code: 0 once it has ended).
  static std::unique_ptr<Process> Open(uint32_t pid);

  ~Process();  // CloseHandle: a child still running is reaped later in the background
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  uint32_t id() const { return pid_; }
  // WaitForSingleObject: true when the process has ended within `timeout_ms` (kInfinite: no
  // limit). Finite waits follow the injectable clock.
  bool Wait(uint32_t timeout_ms);
  // GetExitCodeProcess: kStillActive while running; a death by signal n gives 128 + n;
  // kExitCodeLost for a child reaped elsewhere.
  uint32_t ExitCode();
  // TerminateProcess (SIGKILL). Without a pidfd only a child of ours can be ended (its pid is
  // ours until we reap it); another process's pid may belong to a new process by then.
  bool Terminate();
  // Asks the process to end (SIGTERM), as a stop of its user would; the same rules as Terminate.
  bool AskToEnd();

 private:
  Process() = default;
  bool Reap(bool block);
  // Whether the process has ended, waiting at most `ms` of real time for it (-1: no limit); a
  // child that has ended is reaped.
  bool EndedWithin(int ms);
  // Without a pidfd: whether a process we did not start is gone (its /proc entry missing, a
  // zombie, or another process under its pid).
  bool OpenedProcessGone() const;

  uint32_t pid_ = 0;
  int pidfd_ = -1;
  bool child_ = false;
  bool ended_ = false;
  uint64_t start_ticks_ = 0;  // an opened process's start time (/proc/<pid>/stat), without a pidfd
  uint32_t exit_code_ = kStillActive;
};

// Makes every pidfd_open fail (ENOSYS, as on an older kernel) while `refuse` is set, so a test
// shows the waits without a process descriptor.
void RefusePidfdForTesting(bool refuse);

// True on the thread that is forking inside Process::Start, whose child only sets itself up and
// execs (or ends): it runs none of this program's code, so fork handlers (pthread_atfork) may skip
// what a child that goes on without exec would need, and must not wait for anything on its
// behalf. Any thread.
bool ForkingToExec();

// Gives SIGCHLD its default disposition (no handler, no SA_NOCLDWAIT), so that the exit codes of
// the children are kept for their waits: a program started by a launcher that ignores SIGCHLD
// would otherwise have the kernel reap every child itself. Called once at boot, before any child
// is started.
void DefaultChildSignal();

// GetCurrentProcessId: this process's id, kept after the first call (a forked child gets its own
// again), so hot paths ask for it without a system call.
uint32_t CurrentProcessId();

// The file name of /proc/<pid>/exe ("(deleted)" suffix dropped), empty
// when it cannot be read.
std::wstring ProcessImageName(uint32_t pid);
// Ids, ascending, of the processes whose image file name equals `image_name` ignoring case.
std::vector<uint32_t> FindProcessIds(std::wstring_view image_name);

// GetSystemTimes (100-ns units, kernel time including idle) and GetProcessTimes.
bool GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user);
bool GetProcessTimes(uint32_t pid, uint64_t* kernel, uint64_t* user);

// Makes a write past the process's file-size limit fail with EFBIG (an ordinary, checked write
// error) instead of ending the process with SIGXFSZ. Called once at boot; children get the
// default disposition back when they start.
void IgnoreFileSizeSignal();

// Host path of the running executable (/proc/self/exe).
std::filesystem::path ExecutablePath();

}  // namespace platform
