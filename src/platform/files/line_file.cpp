#include "platform/files/line_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/fd_io.h"

namespace platform {

// Holds the file for the calling thread while it lives. Async-signal-safe: a compare-and-swap on
// the holder's thread id, and a yield while another thread writes its line (a few system calls
// that never wait for this thread). A thread that holds the file already is not made to wait for
// itself: held() is false then.
class LineFile::Hold {
 public:
  explicit Hold(std::atomic<pid_t>& holder) noexcept : holder_(holder) {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    for (;;) {
      pid_t expected = 0;
      if (holder_.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
        held_ = true;
        return;
      }
      if (expected == self) return;
      ::sched_yield();
    }
  }
  ~Hold() {
    if (held_) holder_.store(0, std::memory_order_release);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<pid_t>& holder_;
  bool held_ = false;
};

int LineFile::Open(const std::filesystem::path& path, std::ios::openmode mode) {
  const bool append = (mode & std::ios::app) != 0;
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_CREAT | ((mode & std::ios::in) ? O_RDWR : O_WRONLY) |
                    (append ? O_APPEND : O_TRUNC);
  const int fd = RetryOnEintr([&] { return ::open(path.c_str(), flags, 0644); });
  if (fd < 0) {
    const int error = errno;
    Close();
    return error;
  }
  Hold hold(holder_);
  if (!hold.held()) {
    ::close(fd);
    return EDEADLK;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  append_ = append;
  torn_ = false;
  return 0;
}

void LineFile::Close() {
  Hold hold(holder_);
  if (!hold.held()) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int LineFile::Append(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  Hold hold(holder_);
  if (!hold.held()) return EDEADLK;
  return WriteWhole(text.data(), text.size());
}

int LineFile::AppendNow(const char* text, size_t size) noexcept {
  if (size == 0 || text[size - 1] != '\n') return EINVAL;
  Hold hold(holder_);
  if (!hold.held()) return EDEADLK;
  return WriteWhole(text, size);
}

int LineFile::WriteWhole(const char* text, size_t size) noexcept {
  if (fd_ < 0) return EBADF;
  if (torn_) {
    // The file ends inside a line that could not be taken back: end that line first, so that
    // this one starts on a line of its own.
    const int error = WriteOrTakeBack("\n", 1);
    if (error != 0) return error;
    torn_ = false;
  }
  return WriteOrTakeBack(text, size);
}

int LineFile::WriteOrTakeBack(const char* text, size_t size) noexcept {
  // Where the text starts: the end of the file when appending, else this descriptor's position.
  off_t start = -1;
  if (append_) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) start = st.st_size;
  } else {
    start = ::lseek(fd_, 0, SEEK_CUR);
  }
  const IoResult wrote = WriteAll(fd_, text, size);
  if (wrote.bytes == size) return 0;
  const int error = wrote.error != 0 ? wrote.error : ENOSPC;
  if (wrote.bytes == 0) return error;
  // Part of the text is in the file: cut it off while the file still ends with it.
  struct stat after {};
  const off_t end = start >= 0 ? start + static_cast<off_t>(wrote.bytes) : -1;
  if (end >= 0 && ::fstat(fd_, &after) == 0 && after.st_size == end && ::ftruncate(fd_, start) == 0) {
    if (!append_) ::lseek(fd_, start, SEEK_SET);
  } else {
    torn_ = true;
  }
  return error;
}

}  // namespace platform
