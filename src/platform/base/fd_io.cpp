/*
 * Wraps POSIX read, write, send, recv and poll in two kinds of call. Whole-buffer calls loop until
 * every byte moves, an error occurs or a zero-byte transfer ends early, and report the bytes moved
 * together with the saved errno. Step calls make one non-blocking transfer and sort its outcome
 * into moved, end, would-block or error.
 */
#include "platform/base/fd_io.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// One transfer loop for the four whole-buffer calls: `step(done)` moves the next piece.
template <class Step>
IoResult Whole(size_t size, Step step) {
  IoResult result;
  // The loop ends when every byte has moved, on an error (errno is kept), or on a zero return.
  // Reading 100 bytes from a 60-byte file gives bytes 60 and error 0, so the caller compares bytes
  // with size.
  while (result.bytes < size) {
    const ssize_t n = RetryOnEintr([&] { return step(result.bytes); });
    if (n < 0) {
      result.error = errno;
      break;
    }
    if (n == 0) break;
    result.bytes += static_cast<size_t>(n);
  }
  return result;
}

}  // namespace

IoResult WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  return Whole(size, [&](size_t done) { return ::write(fd, p + done, size - done); });
}

// Each piece gets its own wait of up to timeout_ms, so the whole write can take longer than
// timeout_ms; a wait that finds no room sets ETIMEDOUT in both the result and errno.
IoResult WriteAllWithin(int fd, const void* data, size_t size, int timeout_ms) {
  IoResult result;
  const char* bytes = static_cast<const char*>(data);
  while (result.bytes < size) {
    pollfd ready{fd, POLLOUT, 0};
    const int found = RetryOnEintr([&] { return ::poll(&ready, 1, timeout_ms); });
    if (found < 0) {
      result.error = errno;
      return result;
    }
    if (found == 0) {
      result.error = ETIMEDOUT;
      errno = ETIMEDOUT;
      return result;
    }
    // POSIX makes a pipe write of at most PIPE_BUF bytes atomic.
    const size_t piece = std::min<size_t>(size - result.bytes, PIPE_BUF);
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, bytes + result.bytes, piece); });
    if (n < 0) {
      result.error = errno;
      return result;
    }
    if (n == 0) return result;
    result.bytes += static_cast<size_t>(n);
  }
  return result;
}

IoResult WriteAllAt(int fd, const void* data, size_t size, off_t offset) {
  const char* p = static_cast<const char*>(data);
  return Whole(size, [&](size_t done) {
    // The offset moves on by `done`, so a partial write resumes at the right place and the
    // descriptor's file position is left alone.
    return ::pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
  });
}

IoResult SendAll(int socket, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
  return Whole(size, [&](size_t done) { return ::send(socket, p + done, size - done, MSG_NOSIGNAL); });
}

IoResult ReadExactly(int fd, void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  return Whole(size, [&](size_t done) { return ::read(fd, p + done, size - done); });
}

IoResult ReadExactlyAt(int fd, void* buffer, size_t size, off_t offset) {
  char* p = static_cast<char*>(buffer);
  return Whole(size, [&](size_t done) {
    return ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
  });
}

int PollStep(pollfd* fds, nfds_t count, int timeout_ms) {
  const int n = ::poll(fds, count, timeout_ms);
  // An interrupted poll reports 0 ready descriptors, the same as a time-out, so the caller's loop
  // simply goes round again.
  if (n < 0 && errno == EINTR) return 0;
  return n;
}

namespace {

// Maps one transfer's return value: positive to kMoved with its count, zero to kEnd, EAGAIN or
// EWOULDBLOCK to kWouldBlock, and anything else to the error field.
StepResult Step(ssize_t n) {
  StepResult result;
  if (n > 0) {
    result.status = StepStatus::kMoved;
    result.bytes = static_cast<size_t>(n);
  } else if (n == 0) {
    result.status = StepStatus::kEnd;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    result.status = StepStatus::kWouldBlock;
  } else {
    result.error = errno;
  }
  return result;
}

}  // namespace

StepResult SendStep(int socket, const void* data, size_t size) {
  const ssize_t n = RetryOnEintr([&] { return ::send(socket, data, size, MSG_NOSIGNAL); });
  // A send that took nothing of a non-empty buffer cannot be the peer's end: wait and try again.
  if (n == 0 && size > 0) return {StepStatus::kWouldBlock, 0, 0};
  return Step(n);
}

StepResult RecvStep(int socket, void* buffer, size_t size) {
  return Step(RetryOnEintr([&] { return ::recv(socket, buffer, size, 0); }));
}

IoResult ReadAll(int fd, std::string& out, size_t limit) {
  out.clear();
  IoResult result;
  char buffer[8192];
  for (;;) {
    // One byte past the limit tells a source of exactly `limit` bytes from a longer one.
    const size_t room = limit - out.size();
    // With limit 10000 and 8192 bytes already held, room is 1808 and want is 1809. A source with
    // more data grows `out` to 10001, which is cut back to 10000 with EFBIG. A limit of 0 still
    // reads one byte.
    const size_t want = room < sizeof(buffer) ? room + 1 : sizeof(buffer);
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, want); });
    if (n < 0) {
      result.error = errno;
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) {
      out.resize(limit);
      result.error = errno = EFBIG;
      break;
    }
  }
  // Bytes counts what `out` keeps, also after an error.
  result.bytes = out.size();
  return result;
}

bool RetryWhenReady(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace platform
