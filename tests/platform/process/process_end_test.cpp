/*
 * Checks that a process ended through EndWithoutLibraryTeardown and then std::exit keeps its exit
 * status and still runs its atexit handlers, even while a detached thread is looping inside
 * OpenSSL. Each round forks a child that starts that thread, waits until it has loaded the CA file
 * twice, and exits with 7. The parent reads the marker byte the exit handler writes down a pipe,
 * then checks the child's wait status. Twenty rounds give the race between exit and the thread
 * more chances to show.
 */
#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process_end.h"

namespace {

constexpr char kSystemCaFile[] = "/etc/ssl/certs/ca-certificates.crt";

// The atexit handler is a lambda with no captures, so it can reach the pipe only through this
// global.
int g_marker_fd = -1;
std::atomic<int> g_loads{0};

// The child's end: what its main would do after the work, while a detached thread is still inside
// OpenSSL reading a CA file, as a late backend request's handshake does.
[[noreturn]] void ChildBody(int marker_fd, int status) {
  g_marker_fd = marker_fd;
  platform::EndWithoutLibraryTeardown();
  // Registered after: like the report queue's drain, it still runs.
  std::atexit([] { (void)!::write(g_marker_fd, "d", 1); });
  std::thread([] {
    for (;;) {
      X509_STORE* store = X509_STORE_new();
      if (store) {
        (void)X509_STORE_load_file(store, kSystemCaFile);
        X509_STORE_free(store);
      }
      g_loads.fetch_add(1);
    }
  }).detach();
  while (g_loads.load() < 2) std::this_thread::yield();
  std::exit(status);
}

struct ChildEnd {
  bool exited = false;
  int status = -1;
  int signal = 0;
  std::string marker;
};

ChildEnd RunChild(int status) {
  int fds[2];
  // If the pipe fails, a default ChildEnd comes back with exited false, so the test's assertion
  // fails.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ChildBody(fds[1], status);
  }
  ::close(fds[1]);
  ChildEnd end;
  char buffer[16];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) end.marker.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int wstatus = 0;
  // A failed fork or waitpid keeps exited false and returns whatever marker was read.
  if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid) return end;
  end.exited = WIFEXITED(wstatus);
  end.status = end.exited ? WEXITSTATUS(wstatus) : -1;
  end.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return end;
}

TEST(ProcessEndTest, ExitWhileADetachedThreadIsInsideOpenSslEndsWithTheExitStatus) {
  if (!std::filesystem::exists(kSystemCaFile)) GTEST_SKIP() << "no system CA file";
  for (int round = 0; round < 20; ++round) {
    const ChildEnd end = RunChild(7);
    ASSERT_TRUE(end.exited) << "round " << round << ": killed by signal " << end.signal;
    EXPECT_EQ(end.status, 7);
    EXPECT_EQ(end.marker, "d") << "an exit handler registered later did not run";
  }
}

}  // namespace
