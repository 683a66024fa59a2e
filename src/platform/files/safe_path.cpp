#include "platform/files/safe_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace platform {
namespace fs = std::filesystem;

namespace {

// How often a create races with another process before the call gives up.
constexpr int kCreateAttempts = 4;

std::string Cause(const fs::path& path, std::string_view why) { return fmt::format("{}: {}", path.string(), why); }

std::string ErrnoText(int err) { return std::strerror(err); }

SafePlace Refused(const fs::path& path, std::string_view why, int error = EACCES) {
  SafePlace out;
  out.cause = Cause(path, why);
  out.error = error;
  return out;
}

SafePlace Failed(const fs::path& path, int error) { return Refused(path, ErrnoText(error), error); }

// The error a failed open of an element reports: ENOENT when missing; the errno itself when it
// says nothing of the place (no descriptors or memory left, an I/O error); EACCES otherwise.
int OpenError(int err) {
  switch (err) {
    case ENOENT: case EMFILE: case ENFILE: case ENOMEM: case EIO: case ENAMETOOLONG: return err;
    default: return EACCES;
  }
}

// Why opening `name` in `dir_fd` failed with `err`: a link is named as such.
std::string OpenFailure(int dir_fd, const std::string& name, int err) {
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR || err == ENXIO || err == EACCES || err == EPERM) &&
      ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return "a link";
    if (err == ENOTDIR) return "not a folder";
    if (err == ENXIO || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return "not a plain file";
  }
  return ErrnoText(err);
}

// One step of a walk: opens (or makes) the folder `name` in `dir_fd`.
SafePlace StepDir(int dir_fd, const std::string& name, const fs::path& shown, bool last, const SafeDirOptions& opt) {
  const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    bool made = false;
    int fd = ::openat(dir_fd, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && opt.create) {
      if (::mkdirat(dir_fd, name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;  // someone else made it: look at what it is
        return Failed(shown, errno);
      }
      made = true;
      fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int err = errno;
      return Refused(shown, OpenFailure(dir_fd, name, err), OpenError(err));
    }
    SafePlace out;
    out.fd.reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Failed(shown, errno);
    if (opt.tighten_own && !made && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      // A folder of ours an earlier run made under a looser umask, below a folder of ours alone:
      // no one else could reach it, so its write bits for others are dropped on its descriptor.
      if (!last) {
        const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readable < 0) return Failed(shown, errno);
        out.fd.reset(readable);
      }
      st.st_mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
      if (::fchmod(out.fd.get(), st.st_mode & 07777) != 0) return Failed(shown, errno);
    }
    if (std::string why = UnsafeBecause(st, true, made ? IsRootOrSelf : opt.owner, last && opt.owner_only);
        !why.empty()) {
      return Refused(shown, why);
    }
    if (made) {
      if (::fchmod(fd, last ? opt.mode : opt.parent_mode) != 0) return Failed(shown, errno);
      out.created = true;
    }
    return out;
  }
  return Refused(shown, "made and removed again while being opened");
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool IsRootOrSelf(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string UnsafeBecause(const struct stat& st, bool folder, OwnerCheck owner, bool owner_only) {
  if (S_ISLNK(st.st_mode)) return "a link";
  if (folder && !S_ISDIR(st.st_mode)) return "not a folder";
  if (!folder && !S_ISREG(st.st_mode)) return "not a plain file";
  if (!(owner ? owner : IsRootOrSelf)(st.st_uid)) return fmt::format("owned by uid {}", st.st_uid);
  if (folder && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "writable by others";
  }
  if (owner_only && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return folder && (st.st_mode & S_ISVTX) != 0 ? "writable by others (a shared sticky folder)" : "writable by others";
  }
  if (!folder && st.st_nlink != 1) return fmt::format("has {} names (a hard link)", st.st_nlink);
  return "";
}

SafePlace OpenSafeDirAt(int dir_fd, const fs::path& relative, const fs::path& shown, const SafeDirOptions& options) {
  std::vector<std::string> parts;
  for (const fs::path& element : relative.lexically_normal()) {
    const std::string part = element.string();
    if (part.empty() || part == ".") continue;
    if (part == ".." || part == "/") return Refused(shown / relative, "not a plain relative path");
    parts.push_back(part);
  }
  SafePlace at;
  fs::path where = shown;
  int current = dir_fd;
  if (parts.empty()) {
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Failed(shown, errno);
    at.fd.reset(fd);
    return at;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    where /= parts[i];
    SafePlace next = StepDir(current, parts[i], where, i + 1 == parts.size(), options);
    if (!next.ok()) return next;
    at = std::move(next);
    current = at.fd.get();
  }
  return at;
}

SafePlace OpenSafeDir(const fs::path& path, const SafeDirOptions& options) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return Refused(path, ec.message());
  absolute = absolute.lexically_normal();
  const int root_fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Failed("/", errno);
  UniqueFd root(root_fd);
  struct stat st {};
  if (::fstat(root_fd, &st) != 0) return Failed("/", errno);
  if (std::string why = UnsafeBecause(st, true, options.owner); !why.empty()) return Refused("/", why);
  return OpenSafeDirAt(root_fd, absolute.relative_path(), "/", options);
}

SafePlace OpenSafeFileAt(int dir_fd, std::string_view name, const fs::path& shown, const SafeFileOptions& options) {
  const std::string entry(name);
  const fs::path where = shown / entry;
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos) {
    return Refused(where, "not a plain file name");
  }
  const int flags = options.access | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    bool made = false;
    int fd = ::openat(dir_fd, entry.c_str(), flags);
    if (fd < 0 && errno == ENOENT && options.create) {
      fd = ::openat(dir_fd, entry.c_str(), flags | O_CREAT | O_EXCL, 0600);
      if (fd < 0 && errno == EEXIST) continue;  // made by someone else meanwhile: look at it
      made = fd >= 0;
    }
    if (fd < 0) {
      const int err = errno;
      return Refused(where, OpenFailure(dir_fd, entry, err), OpenError(err));
    }
    SafePlace out;
    out.fd.reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Failed(where, errno);
    if (std::string why = UnsafeBecause(st, false, made ? IsRootOrSelf : options.owner, options.owner_only);
        !why.empty()) {
      return Refused(where, why);
    }
    if (made) {
      if (::fchmod(fd, options.mode) != 0) return Failed(where, errno);
      out.created = true;
    }
    return out;
  }
  return Refused(where, "made and removed again while being opened");
}

int RemoveEntryAt(int dir_fd, std::string_view name) {
  const std::string entry(name);
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos) return EINVAL;
  // A name the file system cannot hold has nothing standing at it.
  if (::unlinkat(dir_fd, entry.c_str(), 0) == 0 || errno == ENOENT || errno == ENAMETOOLONG) return 0;
  const int err = errno;
  if (err == EISDIR || err == EPERM) {
    // Linux answers EISDIR (and some file systems EPERM) for a folder: an empty one goes.
    if (::unlinkat(dir_fd, entry.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  }
  return err;
}

// ---- Private files -----------------------------------------------------------------------------

namespace {

bool IsSelf(uid_t uid) { return uid == ::geteuid(); }

// Why the open file `st` is not the user's alone, or "".
std::string NotPrivateBecause(const struct stat& st) {
  if (std::string why = UnsafeBecause(st, false, IsSelf); !why.empty()) return why;
  if ((st.st_mode & 077) != 0) return fmt::format("mode {:04o} lets others open it", st.st_mode & 07777);
  return "";
}

}  // namespace

SafePlace OpenPrivateFileAt(int dir_fd, std::string_view name, const fs::path& shown, int access, mode_t mode,
                            std::string* replaced) {
  SafeFileOptions options;
  options.access = access;
  options.create = true;
  options.mode = mode & 0700;
  options.owner = IsSelf;
  const std::string entry(name);
  const fs::path where = shown / entry;
  std::string removed;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    SafePlace place = OpenSafeFileAt(dir_fd, name, shown, options);
    std::string why;
    if (place.ok()) {
      struct stat st {};
      if (::fstat(place.fd.get(), &st) != 0) return Failed(where, errno);
      why = NotPrivateBecause(st);
      if (why.empty()) {
        if (replaced) *replaced = removed;
        return place;
      }
    } else {
      struct stat st {};
      if (place.error != EACCES || ::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          S_ISDIR(st.st_mode)) {
        return place;
      }
      why = NotPrivateBecause(st);
    }
    // Someone else's, or open to others: it may be held by anyone, so it stands for nothing.
    place.fd.reset();
    if (::unlinkat(dir_fd, entry.c_str(), 0) != 0 && errno != ENOENT) {
      return Refused(where, fmt::format("{}, and it cannot be removed: {}", why, ErrnoText(errno)));
    }
    removed = why;
  }
  return Refused(where, "made and removed again while being opened");
}

}  // namespace platform
