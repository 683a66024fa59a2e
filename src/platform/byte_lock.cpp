/*
 * Locks single bytes of a file with open-file-description locks, and asks whether another
 * description holds a conflicting lock on a byte.
 */
#include "platform/byte_lock.h"

#include <cerrno>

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
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool OthersHoldByte(int fd, off_t byte) {
  struct flock fl = ByteRange(F_WRLCK, byte);
  // A failed query is reported as held, so the caller treats the byte as taken.
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

}  // namespace platform
