/*
 * Starts child processes with chosen standard descriptors and a merged environment, and reaps them
 * within a time bound. WaitChild polls waitpid, and WaitChildOrKill adds a SIGKILL when the bound
 * runs out. RunOwnTest reruns this test binary with one gtest filter and collects its output in a
 * temporary file. LineChild connects a child's stdout and stderr to two pipes and reads them
 * through ReadLineFrom, keeping a separate carry-over buffer for each. It caches the exit status
 * once reaped, so Wait, Running, Signal and the destructor never act on a reaped pid.
 */
#include "support/line_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/files.h"
#include "support/line_reader.h"
#include "support/test_root.h"

extern char** environ;

namespace quorvas_test {

namespace {

// Signal deaths map as in shells: SIGKILL (9) becomes 137. A stopped or otherwise odd status
// becomes -1.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The name keeps its '=', so "PATH=x" yields "PATH=" and cannot match "PATHEXT=y".
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=') + 1); }

}  // namespace

pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args, int out_fd, int err_fd,
                 const std::vector<std::string>& extra_env, int in_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 actions run in the child only. They also clear O_CLOEXEC on the copies, so the child
  // keeps them across the exec.
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  // Every inherited variable whose name an extra entry also has is dropped here. The extra entries
  // are appended after the inherited ones.
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || NameOf(x) == NameOf(*e);
    if (!replaced) env_store.emplace_back(*e);
  }
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  // envp points into env_store, which must outlive the posix_spawn call.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, so only zero counts as started.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitCode(status);
    // waitpid fails when pid is no child of ours or was already reaped. That is reported as -1,
    // not as a timeout.
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> WaitChildOrKill(pid_t pid, std::chrono::milliseconds timeout) {
  const std::optional<int> code = WaitChild(pid, timeout);
  if (!code) {
    ::kill(pid, SIGKILL);
    // Reaping after the kill leaves no zombie. The result stays empty, marking the timeout.
    WaitChild(pid, std::chrono::seconds(10));
  }
  return code;
}

OwnTestRun RunOwnTest(const std::string& test, const std::vector<std::string>& extra_env) {
  OwnTestRun run;
  TempDir dir;
  const std::filesystem::path out = dir.path() / "child.out";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) {
    run.output = "cannot make " + out.string();
    return run;
  }
  // The child reruns this executable with one test selected, so it gets the same binary and build.
  const pid_t pid = SpawnChild("/proc/self/exe", {"--gtest_filter=" + test}, out_fd, out_fd, extra_env);
  ::close(out_fd);
  if (pid > 0) run.code = WaitChildOrKill(pid, std::chrono::seconds(60));
  run.output = pid > 0 ? ReadFile(out) : "cannot start the child";
  return run;
}

LineChild::LineChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env) {
  int out[2], err[2];
  // The pipes are close-on-exec, so the child sees them only as its fd 1 and 2 through dup2.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  pid_ = SpawnChild(program, args, out[1], err[1], extra_env);
  ::close(out[1]);
  ::close(err[1]);
  // The read ends are kept even when spawning failed. With the write ends closed, reads then see
  // end-of-file at once.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

LineChild::~LineChild() {
  // A child already reaped or never started is not signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool LineChild::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Lines before "ready" are dropped. Bytes read past it stay in err_buf_ for later calls.
    auto line = ReadLineFrom(err_fd_, err_buf_, left);
    if (!line) return false;
    if (*line == "ready") return true;
  }
}

std::optional<std::string> LineChild::ReadLine(std::chrono::milliseconds timeout) {
  return ReadLineFrom(out_fd_, out_buf_, timeout);
}

std::string LineChild::ReadRest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = ReadLineFrom(out_fd_, out_buf_, left);
    if (!line) break;
    text += *line + "\n";
  }
  // Whatever remains in the buffer is a partial line left at the timeout or at end-of-file.
  text += out_buf_;  // a last line without its line feed
  out_buf_.clear();
  return text;
}

void LineChild::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> LineChild::Wait(std::chrono::milliseconds timeout) {
  // The cached status is returned again, so the same pid is never waited for twice.
  if (status_) return status_;
  if (pid_ <= 0) return -1;
  status_ = WaitChild(pid_, timeout);
  return status_;
}

bool LineChild::Running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  // Reaping here records the status, so a later Wait returns it instead of failing.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = ExitCode(status);
    return false;
  }
  return true;
}

}  // namespace quorvas_test
