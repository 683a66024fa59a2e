// Whole-buffer reads and writes and the retry of interrupted calls: sources that deliver in
// pieces, limits on what is read, the cause of a failure kept in errno, and blocking calls
// interrupted by a signal whose handler does not restart them.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "platform/base/fd_io.h"

namespace {

using platform::IoResult;

// Both ends of a pipe, closed with the test.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

// Writes `text` in pieces of `piece` bytes, then closes the write end: a reader sees many short
// reads. It stops early (EPIPE, SIGPIPE blocked in its thread) when the reader has gone.
std::thread PieceWriter(Pipe& pipe, std::string text, size_t piece) {
  return std::thread([&pipe, text = std::move(text), piece] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (size_t at = 0; at < text.size(); at += piece) {
      const size_t n = std::min(piece, text.size() - at);
      if (::write(pipe.fd[1], text.data() + at, n) != static_cast<ssize_t>(n)) break;
    }
    pipe.CloseWrite();
  });
}

TEST(ReadAll, ReadsToEndOfFileWithinTheLimitAndRefusesALongerSource) {
  struct Case {
    const char* name;
    size_t size;
    size_t limit;
    size_t piece;
    int error;
    size_t kept;
  };
  constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
  const Case cases[] = {
      {"empty source", 0, 16, 1, 0, 0},
      {"exactly the limit", 16, 16, 3, 0, 16},
      {"one byte over the limit", 17, 16, 3, EFBIG, 16},
      {"far over the limit", 100000, 10, 4096, EFBIG, 10},
      {"zero limit, one byte", 1, 0, 1, EFBIG, 0},
      {"many pieces, no real limit", 200000, kNoLimit, 1000, 0, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    const std::string text = Pattern(c.size);
    std::thread writer = PieceWriter(pipe, text, c.piece);
    std::string out = "left over from before";
    const IoResult r = platform::ReadAll(pipe.fd[0], out, c.limit);
    pipe.CloseRead();  // a writer still at work past the limit stops with EPIPE
    writer.join();
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytes, c.kept);
    EXPECT_EQ(out, text.substr(0, c.kept));
  }
}

TEST(ReadExactly, FillsTheBufferFromPiecesAndStopsShortOnlyAtEndOfFile) {
  struct Case {
    const char* name;
    size_t available;
    size_t wanted;
    size_t piece;
  };
  const Case cases[] = {
      {"all there in one piece", 64, 64, 64},
      {"one byte at a time", 64, 64, 1},
      {"more there than wanted", 100, 64, 7},
      {"source ends early", 40, 64, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    const std::string text = Pattern(c.available);
    std::thread writer = PieceWriter(pipe, text, c.piece);
    std::string buffer(c.wanted, '\0');
    const IoResult r = platform::ReadExactly(pipe.fd[0], buffer.data(), buffer.size());
    pipe.CloseRead();
    writer.join();
    const size_t expected = std::min(c.available, c.wanted);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.bytes, expected);
    EXPECT_EQ(buffer.substr(0, r.bytes), text.substr(0, expected));
  }
}

TEST(ReadExactlyAt, ReadsFromTheOffsetAndLeavesThePositionAlone) {
  const int fd = ::memfd_create("fd_io_test", MFD_CLOEXEC);  // a file that lives in memory only
  ASSERT_GE(fd, 0);
  const std::string text = Pattern(1000);
  ASSERT_EQ(platform::WriteAllAt(fd, text.data(), text.size(), 0).bytes, text.size());
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  std::string part(100, '\0');
  IoResult r = platform::ReadExactlyAt(fd, part.data(), part.size(), 450);
  EXPECT_EQ(r.bytes, 100u);
  EXPECT_EQ(part, text.substr(450, 100));
  r = platform::ReadExactlyAt(fd, part.data(), part.size(), 950);
  EXPECT_EQ(r.bytes, 50u);  // end of file
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
}

TEST(FdIo, AFailingCallStopsAtOnceWithItsCauseInErrno) {
  Pipe pipe;
  char byte = 'x';
  std::string out;
  const auto check = [](const IoResult& r, int cause) {
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.error, cause);
    EXPECT_EQ(errno, cause);
  };
  errno = 0;
  check(platform::WriteAll(pipe.fd[0], &byte, 1), EBADF);  // the read end
  errno = 0;
  check(platform::ReadExactly(pipe.fd[1], &byte, 1), EBADF);  // the write end
  errno = 0;
  check(platform::ReadAll(-1, out, 10), EBADF);
  errno = 0;
  check(platform::WriteAllAt(pipe.fd[1], &byte, 1, 0), ESPIPE);
  errno = 0;
  EXPECT_EQ(platform::RetryOnEintr([] { return ::close(-1); }), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SendAll, SendsEverythingAndReportsAGonePeerAsEpipeWithoutASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string text = Pattern(1 << 20);  // more than the socket buffers hold
  std::string received;
  std::thread reader([&] {
    (void)platform::ReadAll(pair[1], received, text.size());
    ::close(pair[1]);  // the peer goes after the first message
  });
  IoResult r = platform::SendAll(pair[0], text.data(), text.size());
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.bytes, text.size());
  ASSERT_EQ(::shutdown(pair[0], SHUT_WR), 0);
  reader.join();
  EXPECT_TRUE(received == text);
  r = platform::SendAll(pair[0], text.data(), 10);  // SIGPIPE would end the test program here
  EXPECT_EQ(r.error, EPIPE);
  EXPECT_EQ(r.bytes, 0u);
  ::close(pair[0]);
}

// SIGUSR1 with a handler that does not restart calls: a blocking call it hits fails with EINTR
// (or returns what it moved so far).
class Interrupted : public testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer runs signal handlers only at its own points";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the thread sanitizer runs signal handlers only at its own points";
#endif
#endif
    handled_ = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { handled_.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
    installed_ = true;
  }
  void TearDown() override {
    if (installed_) ::sigaction(SIGUSR1, &previous_, nullptr);
  }

  // Signals `target` until `ready()` holds; false when the hang guard ran out.
  static bool SignalUntil(std::thread& target, const std::function<bool()>& ready) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
      const int before = handled_.load();
      if (::pthread_kill(target.native_handle(), SIGUSR1) != 0) return false;
      while (handled_.load() == before) {  // until the handler has run
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::yield();
      }
    }
    return true;
  }

  static inline std::atomic<int> handled_{0};
  struct sigaction previous_ {};
  bool installed_ = false;
};

TEST_F(Interrupted, ARetriedReadGoesOnAfterTheSignalAndGetsTheData) {
  Pipe pipe;
  std::atomic<int> calls{0};
  ssize_t got = 0;
  char byte = 0;
  std::thread reader([&] {
    got = platform::RetryOnEintr([&] {
      calls.fetch_add(1);
      return ::read(pipe.fd[0], &byte, 1);
    });
  });
  // A second call is the proof that the first one failed with EINTR and was repeated.
  const bool retried = SignalUntil(reader, [&] { return calls.load() >= 2; });
  ASSERT_EQ(::write(pipe.fd[1], "z", 1), 1);
  reader.join();
  EXPECT_TRUE(retried);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'z');
}

TEST_F(Interrupted, ReadAllAndWriteAllDeliverEveryByteInOrderThroughSignals) {
  const std::string text = Pattern(1 << 20);  // far more than a pipe holds
  Pipe pipe;
  const int capacity = ::fcntl(pipe.fd[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  IoResult written;
  std::thread writer([&] {
    written = platform::WriteAll(pipe.fd[1], text.data(), text.size());
    pipe.CloseWrite();
  });
  // A full pipe: the writer is blocked in write (or on its way back into it). Each signal cuts
  // that write short or makes it fail with EINTR.
  const auto pipe_full = [&] {
    int queued = 0;
    return ::ioctl(pipe.fd[0], FIONREAD, &queued) == 0 && queued >= capacity;
  };
  int signals = 0;
  const bool full = SignalUntil(writer, [&] { return pipe_full() && ++signals > 5; });
  EXPECT_TRUE(full);
  std::string out;
  const IoResult read = platform::ReadAll(pipe.fd[0], out, text.size());
  writer.join();
  EXPECT_EQ(written.error, 0);
  EXPECT_EQ(written.bytes, text.size());
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(read.bytes, text.size());
  EXPECT_TRUE(out == text) << "the bytes arrived out of order or changed";
}

TEST_F(Interrupted, ReadAllWaitsThroughSignalsForALateWriter) {
  Pipe pipe;
  std::string out;
  IoResult read;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    read = platform::ReadAll(pipe.fd[0], out, 100);
    done = true;
  });
  int signals = 0;
  EXPECT_TRUE(SignalUntil(reader, [&] { return ++signals > 5; }));
  EXPECT_FALSE(done.load()) << "an interrupted read was taken for the end of the data";
  ASSERT_EQ(::write(pipe.fd[1], "late", 4), 4);
  pipe.CloseWrite();
  reader.join();
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(out, "late");
}

}  // namespace

// Which failures on a non-blocking descriptor are made again once it is ready.
TEST(NonBlocking, RetryWhenReady) {
  const struct {
    int error;
    bool retried;
  } cases[] = {{EINTR, true}, {EAGAIN, true}, {EWOULDBLOCK, true}, {ECONNRESET, false}, {EPIPE, false}, {0, false}};
  for (const auto& c : cases) EXPECT_EQ(platform::RetryWhenReady(c.error), c.retried) << c.error;
}

// The steps of a non-blocking socket loop: nothing yet, bytes, the peer's end, a failure; and a
// poll a signal cuts short is a wait with nothing ready, never a failure.
TEST(SocketSteps, EachStepSaysWhatHappened) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  char buffer[8];
  platform::StepResult r = platform::RecvStep(pair[1], buffer, sizeof(buffer));
  EXPECT_EQ(r.status, platform::StepStatus::kWouldBlock);
  r = platform::SendStep(pair[0], "abc", 3);
  EXPECT_EQ(r.status, platform::StepStatus::kMoved);
  EXPECT_EQ(r.bytes, 3u);
  pollfd p{pair[1], POLLIN, 0};
  EXPECT_EQ(platform::PollStep(&p, 1, 5000), 1);
  r = platform::RecvStep(pair[1], buffer, sizeof(buffer));
  EXPECT_EQ(r.status, platform::StepStatus::kMoved);
  EXPECT_EQ(std::string(buffer, r.bytes), "abc");
  ASSERT_EQ(::shutdown(pair[0], SHUT_WR), 0);
  r = platform::RecvStep(pair[1], buffer, sizeof(buffer));
  EXPECT_EQ(r.status, platform::StepStatus::kEnd);
  ::close(pair[1]);
  r = platform::SendStep(pair[0], "x", 1);  // SIGPIPE would end the test program here
  EXPECT_EQ(r.status, platform::StepStatus::kFailed);
  EXPECT_EQ(r.error, EPIPE);
  ::close(pair[0]);
}

TEST_F(Interrupted, APollCutShortBySignalsIsAWaitWithNothingReady) {
  Pipe pipe;
  std::atomic<int> result{-2};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    pollfd p{pipe.fd[0], POLLIN, 0};
    result = platform::PollStep(&p, 1, 60000);
    // Stays to take the signals still on their way.
    while (!done.load()) std::this_thread::yield();
  });
  const bool ended = SignalUntil(waiter, [&] { return result.load() != -2; });
  if (!ended) {
    // The guard ran out: the waiter is woken so the test can end.
    EXPECT_EQ(::write(pipe.fd[1], "z", 1), 1);
  }
  done = true;
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(result.load(), 0);
}
