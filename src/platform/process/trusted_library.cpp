#include "platform/process/trusted_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

bool TrustedOwnerAndMode(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder others may write to is still trusted when it is sticky (like /tmp): there only the
// owner of an entry may rename or remove it.
bool TrustedFolder(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

void* OpenTrustedLibrary(const fs::path& path, std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  std::error_code ec;
  // The name itself must be the file: a link would let whoever placed it choose what is loaded.
  if (fs::symlink_status(path, ec).type() == fs::file_type::symlink) {
    *why = fmt::format("{}: a link, not the library itself", path.string());
    return nullptr;
  }
  const fs::path real = fs::canonical(path, ec);
  if (ec) {
    *why = fmt::format("{}: {}", path.string(), ec.message());
    return nullptr;
  }
  // Every folder on the way, as named and as it really is: a folder another user may write to
  // lets them replace the file.
  for (const fs::path& start : {fs::absolute(path, ec).parent_path(), real.parent_path()}) {
    for (fs::path folder = start;; folder = folder.parent_path()) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0 || !TrustedFolder(st)) {
        *why = fmt::format("{}: folder {} is not trusted", path.string(), folder.string());
        return nullptr;
      }
      if (folder == folder.root_path() || folder.empty()) break;
    }
  }
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = fmt::format("{}: {}", path.string(), std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !TrustedOwnerAndMode(st)) {
    ::close(fd);
    *why = fmt::format("{}: not a regular file owned by root or us and writable by nobody else",
                       path.string());
    return nullptr;
  }
  // Loaded through the checked descriptor, not by name again.
  const std::string via_fd = fmt::format("/proc/self/fd/{}", fd);
  void* library = ::dlopen(via_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!library) {
    const char* error = ::dlerror();
    *why = fmt::format("{}: {}", path.string(), error ? error : "cannot load");
  }
  return library;
}

void* LoadTrustedLibrary(const fs::path& path, uint32_t* error) {
  std::error_code ec;
  const bool missing = fs::symlink_status(path, ec).type() == fs::file_type::not_found;
  std::string why;
  void* library = missing ? nullptr : OpenTrustedLibrary(path, &why);
  if (error) *error = library ? 0 : (missing ? 2 : 5);
  return library;
}

void* LibrarySymbol(void* library, const char* name) {
  return library ? ::dlsym(library, name) : nullptr;
}

}  // namespace platform
