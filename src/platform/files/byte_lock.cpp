#include "platform/files/byte_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/clock.h"
#include "platform/base/fd_io.h"

namespace platform {

namespace {

struct flock ByteRange(short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;
}

}  // namespace

bool LockByte(int fd, short type, off_t byte, bool wait) {
  struct flock fl = ByteRange(type, byte);
  return RetryOnEintr([&] { return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); }) == 0;
}

namespace {

// Tries `take` until it succeeds, fails for another cause than `busy` (its errno kept), or `limit`
// has passed on the steady clock since the first try found the lock busy (ETIMEDOUT); the pauses
// between tries grow from 1 ms to 20 ms.
template <typename Take>
bool TakeWithin(Take take, std::chrono::milliseconds limit, bool (*busy)(int error)) {
  auto deadline = std::chrono::steady_clock::time_point::min();
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (take()) return true;
    if (!busy(errno)) return false;
    const auto now = SteadyNow();
    if (deadline == std::chrono::steady_clock::time_point::min()) {
      deadline = now + limit;
    } else if (now >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    GetClock().Sleep(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

bool LockByteWithin(int fd, short type, off_t byte, std::chrono::milliseconds limit) {
  return TakeWithin([&] { return LockByte(fd, type, byte); }, limit,
                    [](int error) { return error == EAGAIN || error == EACCES; });
}

bool LockWholeWithin(int fd, std::chrono::milliseconds limit) {
  return TakeWithin([&] { return RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0; }, limit,
                    [](int error) { return error == EWOULDBLOCK; });
}

bool OthersHoldByte(int fd, off_t byte) {
  struct flock fl = ByteRange(F_WRLCK, byte);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

short ConflictingLock(int fd, off_t byte) {
  struct flock fl = ByteRange(F_WRLCK, byte);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type;
}

}  // namespace platform
