/*
 * Keeps a lock file open and locks its first byte through the byte-lock layer, beside a holder pid
 * stored in the file as decimal text ending in a newline. Open yields the only descriptor; Take,
 * HolderPid and SetHolderPid all work on it until the destructor closes it.
 */
#include "platform/inherited_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/byte_lock.h"
#include "platform/fd_io.h"

namespace platform {

std::unique_ptr<InheritedLock> InheritedLock::Open(const std::filesystem::path& path, int* error) {
  int dummy = 0;
  // A null `error` is pointed at a local, so later writes need no check.
  if (!error) error = &dummy;
  const int fd = RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644); });
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = EINVAL;
    ::close(fd);
    return nullptr;
  }
  *error = 0;
  return std::unique_ptr<InheritedLock>(new InheritedLock(fd));
}

InheritedLock::~InheritedLock() { ::close(fd_); }

bool InheritedLock::Take(std::chrono::milliseconds limit) { return LockByteWithin(fd_, F_WRLCK, 0, limit); }

uint32_t InheritedLock::HolderPid() const {
  char buffer[16];
  const ssize_t n = RetryOnEintr([&] { return ::pread(fd_, buffer, sizeof(buffer), 0); });
  if (n <= 0) return 0;
  uint64_t pid = 0;
  // Digits are read up to a newline or the end of the read: "4321\n" gives 4321; any other byte,
  // or a value above 32 bits, gives 0.
  for (ssize_t i = 0; i < n && buffer[i] != '\n'; ++i) {
    if (buffer[i] < '0' || buffer[i] > '9') return 0;
    pid = pid * 10 + static_cast<uint64_t>(buffer[i] - '0');
    if (pid > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(pid);
}

int InheritedLock::SetHolderPid(uint32_t pid) {
  const std::string text = std::to_string(pid) + "\n";
  // Truncating first keeps a shorter pid clean: "99\n" written over "12345\n" leaves no old digits
  // behind.
  if (::ftruncate(fd_, 0) != 0) return errno;
  const ssize_t n = RetryOnEintr([&] { return ::pwrite(fd_, text.data(), text.size(), 0); });
  if (n < 0) return errno;
  return n == static_cast<ssize_t>(text.size()) ? 0 : ENOSPC;
}

}  // namespace platform
