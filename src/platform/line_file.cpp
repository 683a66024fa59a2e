#include "platform/line_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd_io.h"

namespace platform {

int LineFile::Open(const std::filesystem::path& path, std::ios::openmode mode) {
  Close();
  append_ = (mode & std::ios::app) != 0;
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_CREAT | ((mode & std::ios::in) ? O_RDWR : O_WRONLY) |
                    (append_ ? O_APPEND : O_TRUNC);
  const int fd = RetryOnEintr([&] { return ::open(path.c_str(), flags, 0644); });
  if (fd < 0) return errno;
  fd_ = fd;
  torn_ = false;
  return 0;
}

void LineFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int LineFile::Append(std::string_view line) {
  if (fd_ < 0) return EBADF;
  std::string text;
  text.reserve(line.size() + 2);
  if (torn_) text += '\n';
  text += line;
  text += '\n';
  // Where the line starts: the end of the file when appending, else this descriptor's position.
  off_t start = -1;
  if (append_) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) start = st.st_size;
  } else {
    start = ::lseek(fd_, 0, SEEK_CUR);
  }
  const IoResult wrote = WriteAll(fd_, text.data(), text.size());
  if (wrote.bytes == text.size()) {
    torn_ = false;
    return 0;
  }
  const int error = wrote.error != 0 ? wrote.error : ENOSPC;
  if (wrote.bytes == 0) return error;
  // Part of the line is in the file: cut it off while the file still ends with it.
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
