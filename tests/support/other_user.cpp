#include "support/other_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvas_test {
namespace {

bool DropToNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

}  // namespace

pid_t ForkChild(const std::function<bool()>& body, bool as_nobody) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (as_nobody && !DropToNobody()) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  return pid;
}

bool AsNobody(const std::function<bool()>& body) {
  const pid_t pid = ForkChild(body, true);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quorvas_test

namespace quorvas_test {
namespace {

// Opens and locks whole every plain file under `folder` it can read: the descriptors stay open
// (and are inherited across an exec). Returns how many it locked.
int LockEverything(const std::filesystem::path& folder, off_t first, off_t length) {
  struct Dir {
    std::string path;
    int depth;
  };
  std::vector<Dir> stack{{folder.string(), 0}};
  int entries = 0;
  int locked = 0;
  while (!stack.empty() && entries < 4096) {
    const Dir dir = stack.back();
    stack.pop_back();
    const int dfd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) continue;
    DIR* listing = ::fdopendir(dfd);
    if (!listing) {
      ::close(dfd);
      continue;
    }
    while (struct dirent* e = ::readdir(listing)) {
      if (++entries > 4096) break;
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir.path + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (dir.depth < 4) stack.push_back({path, dir.depth + 1});
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = first;
      fl.l_len = length;
      if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
        ++locked;
      } else {
        ::close(fd);
      }
    }
    ::closedir(listing);
  }
  return locked;
}

// Reads the pseudo-terminal `master` until su asks for its password: at most 10 s and 4 KiB.
bool WaitForPrompt(int master) {
  std::string seen;
  while (seen.size() < 4096) {
    struct pollfd p {master, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof(buf));
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find("assword") != std::string::npos) return true;
  }
  return false;
}

// One hostile process (already nobody): opens its descriptors, locks, and reports the count on
// `report`; through su, a child of its own execs su on a pseudo-terminal with the locks.
void HostileProcess(const std::filesystem::path& folder, const HostileOptions& options, int report, int done) {
  for (int i = 0; i < options.descriptors; ++i) {
    if (::open("/dev/null", O_RDONLY) < 0) ::_exit(4);
  }
  int count = 0;
  pid_t su = -1;
  if (options.through_su) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(5);
    const std::string slave = ::ptsname(master);
    int counted[2];
    if (::pipe2(counted, O_CLOEXEC) != 0) ::_exit(5);
    su = ::fork();
    if (su == 0) {
      ::setsid();
      const int tty = ::open(slave.c_str(), O_RDWR);
      if (tty < 0) ::_exit(6);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      const int n = LockEverything(folder, options.first, options.length);
      if (::write(counted[1], &n, sizeof(n)) != sizeof(n)) ::_exit(6);
      // The alarm outlives the exec: su ends after 60 s whatever happens to the test.
      ::execl("/bin/su", "su", "root", "-c", "true", static_cast<char*>(nullptr));
      ::_exit(7);
    }
    ::close(counted[1]);
    if (su < 0 || ::read(counted[0], &count, sizeof(count)) != sizeof(count) || !WaitForPrompt(master)) count = 0;
    // The master stays open with this process, so su keeps waiting at its prompt.
  } else {
    count = LockEverything(folder, options.first, options.length);
  }
  if (::write(report, &count, sizeof(count)) != sizeof(count)) ::_exit(3);
  char c;
  [[maybe_unused]] ssize_t r = ::read(done, &c, 1);
  if (su > 0) ::kill(su, SIGKILL);
  ::_exit(0);
}

}  // namespace

Hostile::Hostile(const std::filesystem::path& folder, const HostileOptions& options) {
  int report[2], done[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  if (::pipe2(done, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    ::close(done[1]);
    ::alarm(60);
    ::setpgid(0, 0);
    struct rlimit files {};
    files.rlim_cur = files.rlim_max = static_cast<rlim_t>(options.descriptors) + 4096;
    if (options.descriptors > 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(2);
    if (!DropToNobody()) ::_exit(2);
    for (const std::string& f : options.plant_folders) ::mkdir((folder / f).c_str(), 0777);
    for (const std::string& f : options.plant_files) {
      const int fd = ::open((folder / f).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    for (int i = 1; i < options.processes; ++i) {
      if (::fork() == 0) HostileProcess(folder, options, report[1], done[0]);
    }
    HostileProcess(folder, options, report[1], done[0]);
  }
  ::close(report[1]);
  ::close(done[0]);
  done_ = done[1];
  ready_ = pid_ > 0;
  for (int i = 0; i < options.processes && ready_; ++i) {
    int n = 0;
    ready_ = ::read(report[0], &n, sizeof(n)) == sizeof(n) && n > 0;
    locked_ += n;
  }
  ::close(report[0]);
}

Hostile::~Hostile() {
  if (done_ >= 0) ::close(done_);  // every process of the group reads end-of-file and ends
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Its helpers are reaped by init; none outlives 60 s.
  }
}

}  // namespace quorvas_test
