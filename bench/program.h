// What every benchmark program does besides its timing: "--help" (or "-h") prints the program's
// usage and runs nothing, and the folders a run works in are removed when the program is stopped
// (SIGINT, SIGTERM, SIGHUP) before it removes them itself. Called from the benchmark's main thread;
// the removal runs on a watcher thread of its own, since a signal handler may do no more than
// hand the signal on. Programs it starts keep their default handling (exec resets a handler).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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

inline std::mutex& StopMutex() {
  static std::mutex mutex;
  return mutex;
}
inline std::vector<std::filesystem::path>& StopFolders() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}
inline int& StopPipeWrite() {
  static int fd = -1;
  return fd;
}

inline void OnStopSignal(int signal_number) {
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = ::write(StopPipeWrite(), &byte, 1);
  errno = saved;
}

}  // namespace detail

// Removes `folder` (and all below it) when the program is stopped by SIGINT, SIGTERM or SIGHUP;
// the program then ends by that signal. The first call installs the handlers.
inline void RemoveOnStop(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(detail::StopMutex());
  detail::StopFolders().push_back(folder);
  if (detail::StopPipeWrite() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  detail::StopPipeWrite() = fds[1];
  std::thread([read_fd = fds[0]] {
    unsigned char byte = 0;
    while (::read(read_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> held(detail::StopMutex());
      for (const auto& f : detail::StopFolders()) {
        std::error_code ec;
        std::filesystem::remove_all(f, ec);
      }
      std::fprintf(stderr, "stopped by signal %d: the work folders are removed\n", byte);
    }
    ::signal(byte, SIG_DFL);
    ::raise(byte);
    ::_exit(128 + byte);
  }).detach();
  struct sigaction action {};
  action.sa_handler = &detail::OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
}

}  // namespace bench
