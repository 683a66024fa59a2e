// The one home for the read/write/retry idioms on raw descriptors: a call repeated while a signal
// interrupts it (EINTR), a buffer written whole, a file read to its end under a limit, a buffer
// filled whole. Callers are every unit that talks to a descriptor itself (files, pipes, sockets,
// memfds); any thread, no state kept. Nothing here opens, closes or owns a descriptor (see
// UniqueFd in safe_path.h for that).
// Guarantees:
// - an interrupted call is repeated with the same arguments; any other failure stops at once;
// - after a failure, errno is what the failing call left (IoResult::error holds the same value),
//   so the caller keeps its own mapping of causes;
// - ReadAll never holds more than `limit` bytes: a source longer than that is a failure (EFBIG),
//   so input from outside cannot grow memory without bound.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

// Calls `call()` again while it returns a negative value with errno == EINTR; returns the last
// result. For the calls that report failure as -1 and errno (read, poll, waitpid, fcntl, ...).
template <class Call>
auto RetryOnEintr(Call&& call) -> decltype(call()) {
  static_assert(std::is_signed_v<decltype(call())>, "a call that returns -1 on failure");
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// What a whole-buffer transfer did.
struct IoResult {
  size_t bytes = 0;  // bytes moved before it stopped
  int error = 0;     // errno of the call that failed; 0 when none failed
};

// Writes all `size` bytes. Complete when bytes == size. Short with error == 0: a write took
// nothing (a full device; each caller names that its own way).
IoResult WriteAll(int fd, const void* data, size_t size);
// The same with pwrite from `offset` (the descriptor's position is left as it was).
IoResult WriteAllAt(int fd, const void* data, size_t size, off_t offset);

// WriteAll for a descriptor that may never take the bytes (a caller's pipe that is full and never
// read): each piece (at most PIPE_BUF bytes, which a pipe with room takes whole) is written only
// once poll() says the descriptor has room, and a wait for room that lasts `timeout_ms` ends the
// call with ETIMEDOUT and the bytes written so far. A regular file or a terminal waits no more
// than WriteAll. The descriptor's flags are left as they are (it may be shared with other
// processes).
IoResult WriteAllWithin(int fd, const void* data, size_t size, int timeout_ms);

// WriteAll for a connected socket: send with MSG_NOSIGNAL, so a peer that has gone is EPIPE,
// never SIGPIPE.
IoResult SendAll(int socket, const void* data, size_t size);

// Reads `size` bytes into `buffer`, stopping early only at end of file (error == 0) or on a
// failure. Complete when bytes == size.
IoResult ReadExactly(int fd, void* buffer, size_t size);
// The same with pread from `offset`.
IoResult ReadExactlyAt(int fd, void* buffer, size_t size, off_t offset);

// ---- Non-blocking sockets -------------------------------------------------------------------------
// The steps of a loop that waits on its own clock: each step either moved bytes, found nothing to
// do yet (the caller waits in PollStep and tries again), saw the peer's end, or failed.

// One poll() wait: > 0 when a descriptor is ready, 0 when the wait ended with none ready (its time
// passed, or a signal came: the caller looks at its own clock and waits again), -1 on a failure
// (errno set).
int PollStep(pollfd* fds, nfds_t count, int timeout_ms);

enum class StepStatus {
  kMoved,       // `bytes` (> 0) moved
  kWouldBlock,  // nothing can move now (EAGAIN / EWOULDBLOCK): wait for readiness
  kEnd,         // the peer closed its side (receive only)
  kFailed,      // `error` holds the errno
};
struct StepResult {
  StepStatus status = StepStatus::kFailed;
  size_t bytes = 0;
  int error = 0;
};
// One send with MSG_NOSIGNAL on a non-blocking socket (repeated while interrupted).
StepResult SendStep(int socket, const void* data, size_t size);
// One recv on a non-blocking socket (repeated while interrupted).
StepResult RecvStep(int socket, void* buffer, size_t size);

// Reads from the descriptor's position to end of file into `out` (replaced). Succeeds (error == 0)
// at end of file; a source of more than `limit` bytes fails with EFBIG and `out` keeps the first
// `limit` bytes; a failing read leaves in `out` what came before it.
IoResult ReadAll(int fd, std::string& out, size_t limit);

// ---- Non-blocking descriptors (sockets) ----
// True when a failed call on a non-blocking descriptor is to be made again once it is ready: a
// signal interrupted it (EINTR) or it would have blocked (EAGAIN, EWOULDBLOCK).
bool RetryWhenReady(int error);

}  // namespace platform
