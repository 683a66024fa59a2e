/*
 * Gives a lock on the first byte of a private file that a started program can inherit. Open makes
 * the folder through the safe walk and opens the user's own file at the name. Take waits for the
 * lock, and retakes it on the file now at the name when a finishing holder removed the old one.
 * SetHolder and Holder write and read one line, "<pid>\n" or "<pid> taker\n", at offset 0. Remove
 * unlinks the name only while it is still this file.
 */
#include "platform/files/inherited_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/files/byte_lock.h"
#include "platform/base/clock.h"
#include "platform/base/fd_io.h"

namespace platform {

namespace {

// How often a take finds its file removed by a finishing holder before it gives up.
constexpr int kRenamedTries = 8;

}  // namespace

std::unique_ptr<InheritedLock> InheritedLock::Open(const std::filesystem::path& folder, const std::string& name,
                                                   std::string* cause, std::string* replaced) {
  std::string dummy;
  // With no caller pointer, causes go to a local string, so the steps below never test for null.
  if (!cause) cause = &dummy;
  SafeDirOptions dir_options;
  dir_options.create = true;
  dir_options.mode = 0755;
  dir_options.parent_mode = 0755;
  SafePlace dir = OpenSafeDir(folder, dir_options);
  if (!dir.ok()) {
    *cause = dir.cause;
    return nullptr;
  }
  SafePlace file = OpenPrivateFileAt(dir.fd.get(), name, folder, O_RDWR, 0600, replaced);
  if (!file.ok()) {
    *cause = file.cause;
    return nullptr;
  }
  // Opened without waiting (no FIFO can stall it); the lock waits by polling anyway.
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  // A failed F_GETFL leaves the flags as they are.
  if (flags >= 0) (void)::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  cause->clear();
  return std::unique_ptr<InheritedLock>(new InheritedLock(std::move(dir.fd), std::move(file.fd), name, folder));
}

InheritedLock::~InheritedLock() = default;

bool InheritedLock::StillNamed() const {
  struct stat held {};
  struct stat named {};
  if (::fstat(file_.get(), &held) != 0) return false;
  // AT_SYMLINK_NOFOLLOW means a link placed at the name never matches the held file. A missing
  // name makes this return false, and Take then reopens.
  if (::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool InheritedLock::Take(std::chrono::milliseconds limit) {
  const auto deadline = SteadyNow() + limit;
  // Each pass waits once for the lock. A pass ends in a reopen only when the locked file has lost
  // its name, so after kRenamedTries such reopens the take gives up.
  for (int tries = 0; tries < kRenamedTries; ++tries) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyNow());
    // The time left is clamped so that it is never negative once the deadline has passed.
    if (!LockByteWithin(file_.get(), F_WRLCK, 0, std::max(left, std::chrono::milliseconds(0)))) return false;
    if (StillNamed()) return true;
    // The holder removed the file as it finished: the lock now lives in the file at the name.
    SafePlace file = OpenPrivateFileAt(folder_.get(), name_, shown_, O_RDWR, 0600);
    if (!file.ok()) {
      // Falls back to EACCES so that a false return always comes with a nonzero errno.
      errno = file.error != 0 ? file.error : EACCES;
      return false;
    }
    const int flags = ::fcntl(file.fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // The new file replaces file_, so the next pass waits for the lock on the file now at the
    // name.
    file_ = std::move(file.fd);
  }
  errno = EAGAIN;
  return false;
}

LockHolderInfo InheritedLock::Holder() const {
  char buffer[32];
  // pread reads at offset 0 without moving the file position that SetHolder's writes use.
  const ssize_t n = RetryOnEintr([&] { return ::pread(file_.get(), buffer, sizeof(buffer), 0); });
  LockHolderInfo info;
  if (n <= 0) return info;
  const std::string text(buffer, static_cast<size_t>(n));
  const size_t end = text.find('\n');
  // A line without its "\n" is treated as unreadable and gives kNone.
  if (end == std::string::npos) return info;
  const std::string line = text.substr(0, end);
  const size_t space = line.find(' ');
  const std::string digits = line.substr(0, space);
  const std::string kind = space == std::string::npos ? std::string() : line.substr(space + 1);
  // "1234 taker\n" gives kTaker 1234, "1234\n" gives kProgram 1234, and "1234 x\n" or "12a\n"
  // gives kNone. More than ten digits, zero, or a value above 32 bits is refused.
  if (digits.empty() || digits.size() > 10) return info;
  uint64_t pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return info;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  if (pid == 0 || pid > 0xFFFFFFFFull) return info;
  if (kind.empty()) {
    info.kind = LockHolder::kProgram;
  } else if (kind == "taker") {
    info.kind = LockHolder::kTaker;
  } else {
    return info;
  }
  info.pid = static_cast<uint32_t>(pid);
  return info;
}

int InheritedLock::SetHolder(uint32_t pid, LockHolder kind) {
  std::string text;
  // With kNone or pid 0 the text stays empty, so the file is only truncated and Holder reads kNone
  // afterwards.
  if (kind != LockHolder::kNone && pid != 0) {
    text = std::to_string(pid) + (kind == LockHolder::kTaker ? " taker\n" : "\n");
  }
  // Truncating first means a shorter pid leaves no digits from an older, longer one behind.
  if (::ftruncate(file_.get(), 0) != 0) return errno;
  if (text.empty()) return 0;
  const IoResult written = WriteAllAt(file_.get(), text.data(), text.size(), 0);
  if (written.error != 0) return written.error;
  return written.bytes == text.size() ? 0 : ENOSPC;
}

int InheritedLock::Remove() {
  // When another file now stands at the name, that file is left in place and 0 is returned.
  if (!StillNamed()) return 0;
  if (::unlinkat(folder_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace platform
