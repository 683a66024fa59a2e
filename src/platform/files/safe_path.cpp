#include "platform/files/safe_path.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/files/root.h"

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
    if (std::string why =
            UnsafeBecause(st, true, made ? IsRootOrSelf : opt.owner, last && opt.owner_only, opt.own_group);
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

namespace {

// The most user and group entries one look at a group reads; a longer database counts as shared.
constexpr int kMaxAccountEntries = 1 << 16;

}  // namespace

bool IsOwnGroup(gid_t gid) {
  const uid_t self = ::geteuid();
  std::vector<char> buffer(1 << 16);
  std::string self_name;
  {
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(self, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) return false;
    self_name = found->pw_name;
  }
  {
    struct group gr {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    int members = 0;
    for (char** member = found->gr_mem; member && *member; ++member) {
      if (++members > kMaxAccountEntries || self_name != *member) return false;
    }
  }
  // Nobody else has it as their own group either. The listing is one per process at a time.
  static std::mutex* listing = new std::mutex();  // never destroyed: any thread may ask
  std::lock_guard<std::mutex> lock(*listing);
  ::setpwent();
  bool own = true;
  int seen = 0;
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwent_r(&pw, buffer.data(), buffer.size(), &found) != 0 || !found) break;
    if (++seen > kMaxAccountEntries || (found->pw_gid == gid && found->pw_uid != self)) {
      own = false;
      break;
    }
  }
  ::endpwent();
  return own;
}

std::string UnsafeBecause(const struct stat& st, bool folder, OwnerCheck owner, bool owner_only, bool own_group) {
  if (S_ISLNK(st.st_mode)) return "a link";
  if (folder && !S_ISDIR(st.st_mode)) return "not a folder";
  if (!folder && !S_ISREG(st.st_mode)) return "not a plain file";
  if (!(owner ? owner : IsRootOrSelf)(st.st_uid)) return fmt::format("owned by uid {}", st.st_uid);
  // The group's write bit counts only when someone else is in the group.
  mode_t others_write = S_IWGRP | S_IWOTH;
  if (own_group && (st.st_mode & S_IWGRP) != 0 && IsRootOrSelf(st.st_uid) && IsOwnGroup(st.st_gid)) {
    others_write = S_IWOTH;
  }
  if (folder && (st.st_mode & others_write) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return (st.st_mode & S_IWOTH) != 0 || !own_group ? std::string("writable by others")
                                                     : fmt::format("writable by group {}, which other users are in", st.st_gid);
  }
  if (owner_only && (st.st_mode & others_write) != 0) {
    if ((st.st_mode & S_IWOTH) == 0 && own_group) {
      return fmt::format("writable by group {}, which other users are in", st.st_gid);
    }
    return folder && (st.st_mode & S_ISVTX) != 0 ? "writable by others (a shared sticky folder)" : "writable by others";
  }
  if (!folder && st.st_nlink != 1) return fmt::format("has {} names (a hard link)", st.st_nlink);
  return "";
}

namespace {

// The most links one walk follows (the kernel's own bound), and the longest target it reads.
constexpr int kMaxLinksFollowed = 40;
constexpr size_t kMaxLinkTarget = 4096;

// One element still to walk; `links` when a link standing there may be followed. An element
// without a name marks the end of a followed link's target: from there on, causes name the path
// as the caller gave it (`resume`, the link's own path) again.
struct Pending {
  std::string name;
  bool links = false;
  fs::path resume;
};

// Whether only ends of link targets remain: the next element is the walk's last folder.
bool LastElement(const std::vector<Pending>& pending) {
  return std::all_of(pending.begin(), pending.end(), [](const Pending& p) { return p.name.empty(); });
}

// Whether the link `name` in `dir_fd` may be followed: one of root's or the effective user's (and
// of an owner the walk accepts) in a folder the walk accepted, so no one else could have made it.
// Its target, or "" with `why` set.
std::string TrustedLinkTarget(int dir_fd, const std::string& name, const SafeDirOptions& opt, std::string& why) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return "";
  if (!IsRootOrSelf(st.st_uid) || (opt.owner && !opt.owner(st.st_uid))) {
    why = fmt::format("a link of uid {}", st.st_uid);
    return "";
  }
  std::string target(kMaxLinkTarget + 1, '\0');
  const ssize_t got = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
  if (got <= 0 || static_cast<size_t>(got) > kMaxLinkTarget) {
    why = got < 0 ? fmt::format("a link that cannot be read: {}", ErrnoText(errno)) : "a link too long to follow";
    return "";
  }
  target.resize(static_cast<size_t>(got));
  return target;
}

// Splits a path text into its elements ("" and "." dropped).
void PushElements(std::string_view text, bool links, std::vector<Pending>& out) {
  std::vector<Pending> elements;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view element = text.substr(start, end - start);
    if (!element.empty() && element != ".") elements.push_back({std::string(element), links, {}});
    start = end + 1;
  }
  // `out` is a stack: its back is walked next.
  out.insert(out.end(), elements.rbegin(), elements.rend());
}

// The walk below the held folder `start` (`shown` its path): `pending` is a stack of elements.
// Links are followed where their element allows it; ".." only climbs back within what the walk
// itself went down (from "/", never above it), so a followed link's ".." is the folder's own parent.
SafePlace Walk(int start, bool from_slash, std::vector<Pending> pending, fs::path shown, const SafeDirOptions& opt) {
  std::vector<SafePlace> held;  // the folders walked down, the last one current
  std::vector<fs::path> names;  // their paths, for causes
  int links_followed = 0;
  const fs::path top = shown;
  while (!pending.empty()) {
    const Pending next = std::move(pending.back());
    pending.pop_back();
    if (next.name.empty()) {
      shown = next.resume;
      continue;
    }
    if (next.name == "..") {
      if (!held.empty()) {
        held.pop_back();
        shown = names.back();
        names.pop_back();
      } else if (!from_slash) {
        return Refused(shown / "..", "not a plain relative path");
      }
      continue;
    }
    const int current = held.empty() ? start : held.back().fd.get();
    const fs::path where = shown / next.name;
    const bool last = LastElement(pending);
    SafePlace step = StepDir(current, next.name, where, last, opt);
    if (!step.ok() && next.links && step.cause == Cause(where, "a link")) {
      std::string why;
      const std::string target = TrustedLinkTarget(current, next.name, opt, why);
      if (target.empty()) return Refused(where, why.empty() ? std::string("a link") : why);
      if (++links_followed > kMaxLinksFollowed) return Refused(where, "too many links on the way");
      if (target.front() == '/') {
        if (!from_slash) return Refused(where, "a link out of the walked folder");
        held.clear();
        names.clear();
        shown = "/";
      }
      pending.push_back({"", false, where});
      PushElements(target, true, pending);
      continue;
    }
    if (!step.ok()) return step;
    names.push_back(shown);
    shown = where;
    held.push_back(std::move(step));
  }
  if (held.empty()) {
    const int fd = ::openat(start, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Failed(top, errno);
    SafePlace at;
    at.fd.reset(fd);
    return at;
  }
  SafePlace last = std::move(held.back());
  const int flags = ::fcntl(last.fd.get(), F_GETFL);
  if (flags >= 0 && (flags & O_PATH) != 0) {
    // Reached by a ".." last: it was opened as a way through, and checked as one.
    const int fd = ::openat(last.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Failed(shown, errno);
    last.fd.reset(fd);
    struct stat st {};
    if (::fstat(last.fd.get(), &st) != 0) return Failed(shown, errno);
    if (std::string why = UnsafeBecause(st, true, opt.owner, opt.owner_only, opt.own_group); !why.empty()) {
      return Refused(shown, why);
    }
  }
  return last;
}

}  // namespace

SafePlace OpenSafeDirAt(int dir_fd, const fs::path& relative, const fs::path& shown, const SafeDirOptions& options) {
  std::vector<Pending> pending;
  for (const fs::path& element : relative.lexically_normal()) {
    const std::string part = element.string();
    if (part.empty() || part == ".") continue;
    if (part == ".." || part == "/") return Refused(shown / relative, "not a plain relative path");
    pending.push_back({part, options.follow_own_links, {}});
  }
  std::reverse(pending.begin(), pending.end());
  return Walk(dir_fd, false, std::move(pending), shown, options);
}

SafePlace OpenSafeDir(const fs::path& path, const SafeDirOptions& options) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return Refused(path, ec.message());
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  const int root_fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Failed("/", errno);
  UniqueFd root(root_fd);
  struct stat st {};
  if (::fstat(root_fd, &st) != 0) return Failed("/", errno);
  if (std::string why = UnsafeBecause(st, true, options.owner); !why.empty()) return Refused("/", why);
  // The platform root's own path may go through links that root or the user made (home folders
  // kept elsewhere): there, and only there unless the caller asks for it, such a link is followed.
  size_t link_elements = 0;
  const fs::path platform_root = RootPath().lexically_normal();
  if (!platform_root.empty()) {
    const auto [root_end, path_end] =
        std::mismatch(platform_root.begin(), platform_root.end(), absolute.begin(), absolute.end());
    if (root_end == platform_root.end()) {
      link_elements = static_cast<size_t>(std::distance(platform_root.begin(), platform_root.end()));
    }
  }
  std::vector<Pending> pending;
  size_t index = 0;
  for (const fs::path& element : absolute) {
    ++index;  // "/" is the first element, as it is of the root's path
    const std::string part = element.string();
    if (part.empty() || part == "." || part == "/") continue;
    pending.push_back({part, options.follow_own_links || index <= link_elements, {}});
  }
  std::reverse(pending.begin(), pending.end());
  return Walk(root_fd, true, std::move(pending), "/", options);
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
