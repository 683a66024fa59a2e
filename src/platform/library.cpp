/*
 * Loads a shared library only when the opened file and its folder pass an ownership and
 * write-permission check, then loads it through its open descriptor; every outcome is reported as
 * a number through SetError.
 */
#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

bool OwnedAndUnwritableByOthers(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void SetError(uint32_t* error, uint32_t value) {
  if (error) *error = value;
}

}  // namespace

void* LoadTrustedLibrary(const std::filesystem::path& host_path, uint32_t* error) {
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file or a path part that is not a folder gives 2; any other open failure, such as
    // a final link refused by O_NOFOLLOW, gives 5.
    SetError(error, errno == ENOENT || errno == ENOTDIR ? 2 : 5);
    return nullptr;
  }
  struct stat file {};
  struct stat folder {};
  // A bare name such as "lib.so" has no parent, so the current directory is the folder checked.
  const std::filesystem::path parent =
      host_path.has_parent_path() ? host_path.parent_path() : std::filesystem::path(".");
  const bool trusted = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) &&
                       OwnedAndUnwritableByOthers(file) && ::stat(parent.c_str(), &folder) == 0 &&
                       S_ISDIR(folder.st_mode) && OwnedAndUnwritableByOthers(folder);
  if (!trusted) {
    ::close(fd);
    SetError(error, 5);
    return nullptr;
  }
  // Loading through the descriptor's /proc name makes dlopen map the file that fstat checked, even
  // if the path is changed meanwhile.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  void* library = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!library) {
    SetError(error, 126);
    return nullptr;
  }
  SetError(error, 0);
  return library;
}

void* LibrarySymbol(void* library, const char* name) {
  return library ? ::dlsym(library, name) : nullptr;
}

}  // namespace platform
