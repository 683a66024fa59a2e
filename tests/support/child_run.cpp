/*
 * Runs a test callback in a forked child after setting up the requested limits there, and passes
 * back the callback's text through a pipe. The child enters private namespaces only when a tmpfs,
 * bind mounts or its own network are wanted. It then brings up loopback, mounts the tmpfs, binds
 * files and sets the file-size limit, in that order, exiting with kSetupFailed at the first step
 * that fails. The parent reads the pipe until end of file or the two-minute cap, reaps the child,
 * and turns how it ended into the body's text, nullopt or a fixed failure text.
 */
#include "support/child_run.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace quorvas_test {

namespace {

// This exit code tells the parent that a limit could not be set up, and RunInChild turns it into
// nullopt rather than a failure. After setup, the child itself only exits with 0 or 1.
constexpr int kSetupFailed = 77;
// A child that has not ended by then is killed, so that a hang fails its test.
constexpr std::chrono::seconds kChildCap{120};

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// A private mount namespace (and network namespace); without root, inside a user namespace that
// maps us to root.
bool PrivateNamespaces(bool network) {
  const int flags = CLONE_NEWNS | (network ? CLONE_NEWNET : 0);
  if (::unshare(flags) != 0) {
    // The ids are read before the user namespace is made, because inside it they stay unmapped
    // until the maps below are written. Linux requires setgroups to be set to deny before an
    // unprivileged process may write gid_map. Each map makes the current user root inside the
    // namespace.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | flags) != 0) return false;
    WriteText("/proc/self/setgroups", "deny");
    if (!WriteText("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !WriteText("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
      return false;
    }
  }
  // Recursive private propagation keeps the tmpfs and bind mounts made later from reaching the
  // parent's mount namespace.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The loopback interface of a new network namespace is down: bring it up.
bool LoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first, so setting them only adds up and running and keeps every
  // other flag.
  bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  ::close(s);
  return up;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> RunInChild(const ChildLimits& limits, const std::function<std::string()>& body) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends from passing into any program the body may exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if ((limits.tmpfs_at || !limits.bind_files.empty() || limits.own_network) &&
        !PrivateNamespaces(limits.own_network)) {
      ::_exit(kSetupFailed);
    }
    if (limits.own_network && !LoopbackUp()) ::_exit(kSetupFailed);
    if (limits.tmpfs_at) {
      // Its top is the folder it covers as the run would make it (0755), not a shared sticky one.
      const std::string options = fmt::format("size={},mode=0755", limits.tmpfs_bytes);
      if (::mount("tmpfs", limits.tmpfs_at->c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        ::_exit(kSetupFailed);
      }
    }
    for (const auto& [source, target] : limits.bind_files) {
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(kSetupFailed);
    }
    if (limits.file_size) {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {*limits.file_size, *limits.file_size};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(kSetupFailed);
    }
    // The child leaves through _exit, so the destructors and atexit handlers it inherited from the
    // test program do not run a second time.
    const std::string text = body();
    ::_exit(WriteAll(fds[1], text) ? 0 : 1);
  }
  ::close(fds[1]);
  // The write end was closed above, so read returns 0 once the child exits. Each poll waits only
  // for what is left of the cap, and a child still silent at the deadline is killed.
  std::string text;
  char buffer[4096];
  bool hung = false;
  const auto deadline = std::chrono::steady_clock::now() + kChildCap;
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    // Once the deadline has passed, poll is skipped and the loop treats it as a timeout.
    const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      hung = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Waits for the child even after SIGKILL so that it is reaped, retrying only on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked before the exit status, because a killed child has no exit code.
  if (hung) return std::string("child hung");
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSetupFailed) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("child died");
  return text;
}

}  // namespace quorvas_test
