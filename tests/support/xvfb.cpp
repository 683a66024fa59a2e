#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/line_reader.h"

namespace quorvas_test {

namespace {

constexpr auto kStartBound = std::chrono::seconds(30);

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Starts `argv` with stdin from /dev/null, stdout and stderr into `log` (or inherited when empty),
// `keep_fd` (when >= 0) as fd 3, and death of this process ending it.
pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& log, int keep_fd,
            int stdout_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) ::dup2(null_fd, 0);
  if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
  if (!log.empty()) {
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log_fd >= 0) {
      if (stdout_fd < 0) ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
  }
  if (keep_fd >= 0) ::dup2(keep_fd, 3);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Ends `pid` with SIGTERM, then SIGKILL when it lingers, and reaps it.
void EndChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    ::poll(nullptr, 0, 20);
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until a window manager manages new windows: a probe window is mapped (again, now and
// then: a map request that reaches the window manager before its loop runs can be lost) until
// it becomes viewable through the window manager.
bool WaitForWindowManager(pid_t wm_pid, std::string* error) {
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) {
    *error = "cannot connect to the new X server";
    return false;
  }
  const Window root = DefaultRootWindow(display);
  const Window probe = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
  XSelectInput(display, probe, StructureNotifyMask);
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  auto managed = [&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool announced = false;
    if (XGetWindowProperty(display, root, check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success && data && count == 1 && format == 32) {
      announced = *reinterpret_cast<long*>(data) != 0;
    }
    if (data) XFree(data);
    if (!announced) return false;
    // Reparented under a frame and viewable: the window manager took the map request.
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, probe, &root_return, &parent, &children, &n)) return false;
    if (children) XFree(children);
    XWindowAttributes attributes{};
    return parent != root && XGetWindowAttributes(display, probe, &attributes) &&
           attributes.map_state == IsViewable;
  };
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(wm_pid, &status, WNOHANG) == wm_pid) {
      *error = "the window manager ended before it was ready";
      break;
    }
    XMapWindow(display, probe);
    XFlush(display);
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    ::poll(&p, 1, 200);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    ready = managed();
  }
  XDestroyWindow(display, probe);
  XCloseDisplay(display);
  if (!ready && error->empty()) *error = "the window manager did not manage a window in time";
  return ready;
}

}  // namespace

bool XvfbSession::Installed(bool window_manager) {
  return OnPath("Xvfb") && (!window_manager || OnPath("openbox"));
}

XvfbSession::~XvfbSession() { Stop(); }

bool XvfbSession::Start(bool window_manager) {
  if (xvfb_pid_ > 0) {
    error_ = "already started";
    return false;
  }
  char dir_template[] = "/tmp/quorvas-xvfb-XXXXXX";
  if (!::mkdtemp(dir_template)) {
    error_ = "cannot make a temporary folder";
    return false;
  }
  log_dir_ = dir_template;
  const std::optional<std::string> line = StartServer();
  if (!line) {
    Stop();
    return false;
  }
  display_ = ":" + *line;
  if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
  had_display_ = true;
  ::setenv("DISPLAY", display_.c_str(), 1);

  if (window_manager) {
    // Openbox keeps a log of its own in XDG_CACHE_HOME ($HOME/.cache when unset): this session's
    // folder, so that a test writes nothing into HOME.
    wm_pid_ = Spawn({"env", "XDG_CACHE_HOME=" + log_dir_.string(), "openbox", "--sm-disable"},
                    log_dir_ / "openbox.log", -1);
    std::string why;
    if (wm_pid_ <= 0 || !WaitForWindowManager(wm_pid_, &why)) {
      error_ = "openbox: " + why + ": " + ReadFile(log_dir_ / "openbox.log");
      Stop();
      return false;
    }
  }
  return true;
}

std::optional<std::string> XvfbSession::StartServer() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "cannot make a pipe";
    return std::nullopt;
  }
  // The abstract local socket stays on: binding it is what keeps two servers that pick their
  // display at the same moment from picking the same one. -noreset: a server whose last client
  // leaves resets and drops a connection made in that moment; the window kit's start reads the
  // screen on a connection of its own and opens the next one right after it closes.
  xvfb_pid_ = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                    log_dir_ / "xvfb.log", fds[1]);
  ::close(fds[1]);
  std::string buffer;
  const auto line = ReadLineFrom(fds[0], buffer, kStartBound);
  ::close(fds[0]);
  if (xvfb_pid_ <= 0 || !line || line->empty() || line->size() > 6 ||
      line->find_first_not_of("0123456789") != std::string::npos) {
    error_ = "Xvfb did not report its display: " + ReadFile(log_dir_ / "xvfb.log");
    EndChild(xvfb_pid_);
    xvfb_pid_ = -1;
    return std::nullopt;
  }
  return line;
}

void XvfbSession::Stop() {
  EndChild(wm_pid_);
  wm_pid_ = -1;
  EndChild(xvfb_pid_);
  xvfb_pid_ = -1;
  if (had_display_) {
    if (old_display_) {
      ::setenv("DISPLAY", old_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    had_display_ = false;
  }
  if (!log_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(log_dir_, ec);
    log_dir_.clear();
  }
}

ToolResult RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  ToolResult result;
  int fds[2];
  if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = Spawn(argv, {}, -1, fds[1]);
  ::close(fds[1]);
  if (pid <= 0) {
    ::close(fds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace quorvas_test
