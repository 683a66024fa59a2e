// What every benchmark program does besides its timing: "--help" (or "-h") prints the program's
// usage and runs nothing, and a program stopped (SIGINT, SIGTERM, SIGHUP) or killed by a signal
// while it works leaves none of its work folders behind.
//
// Removing a folder while the program's own threads (or the programs it started) still write into
// it cannot be made sure: a file made after the removal read its folder keeps the folder. So the
// program splits in two at its start (Supervise, called from main while it is one thread): the
// first process makes the work folder and only watches; the work runs in a forked child, in a
// process group of its own. A stop signal to the first process ends the child's whole group with
// SIGKILL, waits until every process of it is gone, and only then removes the folders; then the
// first process ends by the same signal. A child that ends by itself ends the first one with its
// exit code, its work folder removed. The work folder is also the run's platform root
// (QUORVAS_ROOT), so nothing a benchmark or a program it starts does lands in a user's own root.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// Prints `usage` and ends the program (exit 0) when an argument is "--help" or "-h".
inline void HelpOrGoOn(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      std::exit(0);
    }
  }
}

namespace detail {

// The pipe's write end on which the working child names the folders RemoveOnStop adds.
inline int& FolderPipeWrite() {
  static int fd = -1;
  return fd;
}

// Reads the folders the child named (NUL-ended paths) that are waiting in `fd`; false once no
// writer is left (the pipe's end is reached).
inline bool ReadFolders(int fd, std::string& pending, std::vector<std::filesystem::path>& folders) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;  // drained: the end is non-blocking
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end = pending.find('\0'); end != std::string::npos; end = pending.find('\0')) {
      folders.emplace_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
}

// Reaps every ended process that is ours to reap; true when `child` was among them.
inline bool Reap(pid_t child, int* child_status) {
  bool child_ended = false;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return child_ended;
    if (pid == child) {
      child_ended = true;
      *child_status = status;
    }
  }
}

// Ends the whole process group of `child` (it leads the group) and waits (at most 30 s) until none
// of it is left. This process is the subreaper of the group's orphans, so each of them is reaped here.
inline void EndGroup(pid_t child, bool child_ended) {
  ::kill(-child, SIGKILL);
  int status = 0;
  if (!child_ended) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int i = 0; i < 3000 && ::kill(-child, 0) == 0; ++i) {
    Reap(child, &status);
    const timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// The first process's part: watch the child until it ends or a stop signal comes, then remove the
// folders and end as the child did (or by the stop signal). Never returns.
[[noreturn]] inline void Watch(pid_t child, int signals, int folder_pipe, std::filesystem::path work) {
  std::vector<std::filesystem::path> folders;
  std::string pending;
  int stop = 0;
  int status = 0;
  bool child_ended = false;
  bool pipe_open = true;
  while (!child_ended && stop == 0) {
    // A pipe at its end is left out of the wait (it would be ready for ever).
    pollfd waiting[2] = {{signals, POLLIN, 0}, {pipe_open ? folder_pipe : -1, POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0 && errno != EINTR) {
      stop = SIGTERM;  // the watch cannot go on: the work ends with it
      break;
    }
    if (pipe_open) pipe_open = ReadFolders(folder_pipe, pending, folders);
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD && stop == 0) stop = static_cast<int>(info.ssi_signo);
    }
    child_ended = Reap(child, &status);
  }
  const bool stopped = stop != 0 || !WIFEXITED(status);
  if (stopped) EndGroup(child, child_ended);
  ReadFolders(folder_pipe, pending, folders);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (stopped) {
    for (const auto& f : folders) std::filesystem::remove_all(f, ec);
    if (stop == 0) stop = WIFSIGNALED(status) ? WTERMSIG(status) : SIGTERM;
    std::fprintf(stderr, "stopped by signal %d: the work folders are removed\n", stop);
    if (stop == SIGINT || stop == SIGTERM || stop == SIGHUP) {
      ::signal(stop, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, stop);
      ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(stop);
    }
    ::_exit(128 + stop);
  }
  ::_exit(WEXITSTATUS(status));
}

}  // namespace detail

// Makes the work folder (a fresh "quorvas-bench-XXXXXX" in $QUORVAS_BENCH_DIR, else $TMPDIR, else
// /tmp) and splits the program as the header says; returns the folder, in the working child, where
// QUORVAS_ROOT names it from then on. Call it once, from main, before any thread is started. Ends
// the program with 1 when it cannot.
inline std::filesystem::path Supervise() {
  const char* base = std::getenv("QUORVAS_BENCH_DIR");
  if (!base || !*base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  // The stop signals wait, blocked, for the watch from before the folder exists: one sent as soon
  // as the folder is seen is not lost. Their handling is the default while blocked (an ignored
  // signal would be dropped), and is given back to the child as it was.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stops, s);
  sigset_t old_mask;
  struct sigaction old_actions[3];
  const int stop_signals[3] = {SIGINT, SIGTERM, SIGHUP};
  ::sigprocmask(SIG_BLOCK, &stops, &old_mask);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int i = 0; i < 3; ++i) ::sigaction(stop_signals[i], &plain, &old_actions[i]);
  std::string folder = std::string(base) + "/quorvas-bench-XXXXXX";
  int folder_pipe[2];
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0 || ::pipe2(folder_pipe, O_CLOEXEC) != 0 || !::mkdtemp(folder.data())) {
    std::fprintf(stderr, "cannot make the work folder in %s: %s\n", base, std::strerror(errno));
    std::exit(1);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::fflush(nullptr);
  const pid_t watcher = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "cannot start the work: %s\n", std::strerror(errno));
    std::error_code ec;
    std::filesystem::remove(folder, ec);
    std::exit(1);
  }
  if (child > 0) {
    ::close(folder_pipe[1]);
    ::fcntl(folder_pipe[0], F_SETFL, O_NONBLOCK);
    // The child moves to its group itself; made here too, so the group exists before any stop.
    ::setpgid(child, child);
    detail::Watch(child, signals, folder_pipe[0], folder);
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != watcher) ::_exit(1);  // the watch ended before the line above
  ::close(signals);
  ::close(folder_pipe[0]);
  detail::FolderPipeWrite() = folder_pipe[1];
  ::setenv("QUORVAS_ROOT", folder.c_str(), 1);
  for (int i = 0; i < 3; ++i) ::sigaction(stop_signals[i], &old_actions[i], nullptr);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return folder;
}

// A folder outside the work folder that is removed too when the program is stopped; name it
// before it is made. Any thread of the working child may call it (after Supervise).
inline void RemoveOnStop(const std::filesystem::path& folder) {
  const std::string text = folder.string();
  if (detail::FolderPipeWrite() < 0 || text.empty() || text.size() >= PIPE_BUF) return;
  // One write of at most PIPE_BUF bytes arrives whole.
  [[maybe_unused]] const ssize_t n = ::write(detail::FolderPipeWrite(), text.c_str(), text.size() + 1);
}

}  // namespace bench
