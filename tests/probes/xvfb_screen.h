// A private X server of a chosen screen size and dpi for one test: Xvfb picks a free display
// number and reports it through -displayfd; it does not reset when its last client leaves (each
// query opens and closes its own connection). While the server lives, DISPLAY names it in this
// process (children inherit it); the destructor ends the server, reaps it and puts DISPLAY back.
// Test thread only; one at a time per process (DISPLAY is process-wide).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace probe_test {

class XvfbScreen {
 public:
  XvfbScreen() = default;
  ~XvfbScreen() { Stop(); }
  XvfbScreen(const XvfbScreen&) = delete;
  XvfbScreen& operator=(const XvfbScreen&) = delete;

  static std::optional<std::string> Program() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return std::nullopt;
  }

  // Starts "Xvfb -screen 0 <geometry> -dpi <dpi>"; false when it does not come up within 30 s.
  bool Start(const std::string& geometry, int dpi) {
    const auto program = Program();
    if (!program) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // the copy is inherited
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {*program, "-displayfd", "3", "-screen", "0", geometry, "-dpi"};
    args.insert(args.end(), {std::to_string(dpi), "-nolisten", "tcp", "-noreset"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return false;
    }
    std::string number;
    pollfd waiting{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&waiting, 1, 30000) == 1) {
      char buffer[32];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (number.empty() || number.find('\n') == std::string::npos) return false;
    number.resize(number.find('\n'));
    if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    display_set_ = true;
    return true;
  }

 private:
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (!display_set_) return;
    if (old_display_) {
      ::setenv("DISPLAY", old_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    display_set_ = false;
  }

  pid_t pid_ = -1;
  std::optional<std::string> old_display_;
  bool display_set_ = false;
};

// DISPLAY removed for one test, put back at the end.
class NoDisplay {
 public:
  NoDisplay() {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    ::unsetenv("DISPLAY");
  }
  ~NoDisplay() {
    if (old_) ::setenv("DISPLAY", old_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace probe_test
