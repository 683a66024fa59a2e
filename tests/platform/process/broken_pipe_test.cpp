// A write to a peer that has gone: with the process's answer set, the write fails with EPIPE and
// the process goes on; without it (the control case) the kernel ends the process by SIGPIPE.
// The writer is a forked child doing a plain write(), as OpenSSL's socket writes do.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process/broken_pipe.h"

namespace {

struct Case {
  const char* name;
  bool ignore;
  bool survives;
};

TEST(BrokenPipe, AWriteToAPeerThatHasGoneFailsInsteadOfEndingTheProcess) {
  const Case cases[] = {
      {"answer set", true, true},
      {"default action", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The test program's main has set the answer already: start from the default.
      ::signal(SIGPIPE, SIG_DFL);
      if (c.ignore) platform::IgnoreBrokenPipeSignal();
      int ends[2];
      if (::pipe(ends) != 0) ::_exit(3);
      ::close(ends[0]);
      const ssize_t written = ::write(ends[1], "x", 1);
      ::_exit(written == -1 && errno == EPIPE ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.survives) {
      ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    }
  }
}

}  // namespace
