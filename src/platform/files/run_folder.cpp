#include "platform/files/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/files/byte_lock.h"
#include "platform/files/safe_path.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr char kPrefix[] = "run-";
constexpr char kLockSuffix[] = ".lock";
constexpr size_t kRandomDigits = 16;  // the hex digits of a run's random part
constexpr size_t kMaxEntries = 4096;
// A run's folder holds a few files of its own; more is not ours to walk.
constexpr size_t kMaxFolderEntries = 256;

struct OwnFolder {
  std::mutex mutex;
  fs::path parent;
  std::string name;
  UniqueFd lock;  // held while the process lives
};

OwnFolder& Own() {
  static OwnFolder* own = new OwnFolder();  // never destroyed: the lock lives to the process's end
  return *own;
}

SafePlace OpenParent(const fs::path& parent, bool create) {
  SafeDirOptions options;
  options.create = create;
  options.mode = 0700;
  options.parent_mode = 0700;
  return OpenSafeDir(parent, options);
}

// The names in the folder `dir_fd`, at most `limit`; false when it cannot be listed or holds more.
bool ListNames(int dir_fd, size_t limit, std::vector<std::string>* names) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool whole = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names->size() >= limit) {
      whole = false;
      break;
    }
    names->push_back(name);
  }
  ::closedir(dir);
  return whole;
}

// Removes the folder `name` in `dir_fd` with the plain files in it (one level: a run's folder
// holds nothing else). False when something stays.
bool RemoveFlatFolder(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  UniqueFd folder(fd);
  std::vector<std::string> names;
  if (!ListNames(folder.get(), kMaxFolderEntries, &names)) return false;
  for (const std::string& entry : names) {
    if (::unlinkat(folder.get(), entry.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Removes the entry `name` whatever it is (a loose entry an older run left); links are removed,
// never followed.
void RemoveLoose(const fs::path& parent, const std::string& name) {
  std::error_code ec;
  fs::remove_all(parent / name, ec);  // errors ignored
}

std::function<void()>& LockSeam() {
  static std::function<void()>* seam = new std::function<void()>();
  return *seam;
}

// A new file (0600) in `dir_fd`, write-locked (platform/files/byte_lock.h) before it gets the name
// `name`: made unnamed (O_TMPFILE) and linked in once locked. On a file system that makes no
// unnamed file it is made at its name, locked, and taken only when the name still stands for it
// with its one link (a sweep that found it unlocked has removed it then). False with `*cause`
// when the lock is refused, the name is taken or was lost.
bool MakeLockedFile(int dir_fd, const std::string& name, UniqueFd* out, std::string* cause) {
  int raw = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const bool unnamed = raw >= 0;
  if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *cause = fmt::format("cannot be made: {}", std::strerror(errno));
    return false;
  }
  if (!unnamed) raw = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) {
    *cause = errno == EEXIST ? std::string("already there") : fmt::format("cannot be made: {}", std::strerror(errno));
    return false;
  }
  UniqueFd file(raw);
  if (LockSeam()) LockSeam()();
  if (!LockByte(file.get(), F_WRLCK, 0)) {
    *cause = fmt::format("cannot be locked: {}", std::strerror(errno));
    if (!unnamed) (void)::unlinkat(dir_fd, name.c_str(), 0);
    return false;
  }
  if (unnamed) {
    // The descriptor's own entry names the unnamed file; linking it never replaces a name.
    const std::string self = fmt::format("/proc/self/fd/{}", file.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      *cause = errno == EEXIST ? std::string("already there") : fmt::format("cannot be named: {}", std::strerror(errno));
      return false;
    }
  } else {
    struct stat held {};
    struct stat named {};
    if (::fstat(file.get(), &held) != 0 || ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev || held.st_nlink != 1) {
      *cause = "removed by another run before it was locked";
      return false;
    }
  }
  *out = std::move(file);
  return true;
}

// Whether `name` has the exact shape OwnRunFolder gives a run's folder, "run-<pid>-<16 hex
// digits>" (a pid of 1 to 10 decimal digits, the digits in lower case), with ".lock" after it
// when `lock`. Any other name, also one that starts with "run-", is no run's.
bool IsRunName(std::string_view name, bool lock) {
  if (lock) {
    if (!name.ends_with(kLockSuffix)) return false;
    name.remove_suffix(sizeof(kLockSuffix) - 1);
  }
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(sizeof(kPrefix) - 1);
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return false;
  const std::string_view pid = name.substr(0, dash);
  const std::string_view random = name.substr(dash + 1);
  if (pid.front() == '0' || random.size() != kRandomDigits) return false;
  for (const char c : pid) {
    if (c < '0' || c > '9') return false;
  }
  for (const char c : random) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool OwnRunFolder(const fs::path& parent, fs::path* folder, std::string* cause) {
  OwnFolder& own = Own();
  std::lock_guard<std::mutex> lock(own.mutex);
  if (own.lock.valid() && own.parent == parent) {
    *folder = parent / own.name;
    SafePlace place = OpenParent(*folder, false);
    if (place.ok()) return true;
    *cause = place.cause;
    return false;
  }
  SafePlace dir = OpenParent(parent, true);
  if (!dir.ok()) {
    *cause = dir.cause;
    return false;
  }
  uint64_t random = 0;
  if (::getrandom(&random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
    *cause = fmt::format("{}: no random name: {}", parent.string(), std::strerror(errno));
    return false;
  }
  const std::string name = fmt::format("{}{}-{:016x}", kPrefix, ::getpid(), random);
  static_assert(kRandomDigits == 16, "the name's digits are those IsRunName takes");
  // The lock file is made without a name, locked, and only then linked in: a sweep never sees it
  // unlocked, so it never takes a live run's lock file (and later its folder) for an ended run's.
  const std::string lock_name = name + kLockSuffix;
  UniqueFd lock_file;
  if (!MakeLockedFile(dir.fd.get(), lock_name, &lock_file, cause)) {
    *cause = fmt::format("{}: {}", (parent / lock_name).string(), *cause);
    return false;
  }
  SafeDirOptions folder_options;
  folder_options.create = true;
  folder_options.mode = 0700;
  SafePlace made = OpenSafeDirAt(dir.fd.get(), name, parent, folder_options);
  if (!made.ok() || !made.created) {
    *cause = made.ok() ? (parent / name).string() + ": already there" : made.cause;
    (void)::unlinkat(dir.fd.get(), lock_name.c_str(), 0);
    return false;
  }
  own.parent = parent;
  own.name = name;
  own.lock = std::move(lock_file);
  *folder = parent / name;
  return true;
}

void SetRunFolderLockSeamForTesting(std::function<void()> seam) { LockSeam() = std::move(seam); }

SweepResult SweepRunFolders(const fs::path& parent) {
  SweepResult result;
  SafePlace dir = OpenParent(parent, false);
  if (!dir.ok()) return result;
  std::string own_name;
  {
    OwnFolder& own = Own();
    std::lock_guard<std::mutex> lock(own.mutex);
    if (own.lock.valid() && own.parent == parent) own_name = own.name;
  }
  std::vector<std::string> names;
  (void)ListNames(dir.fd.get(), kMaxEntries, &names);
  std::vector<std::string> loose;
  for (const std::string& name : names) {
    const bool is_lock = IsRunName(name, true);
    if (!is_lock && !IsRunName(name, false)) {
      loose.push_back(name);
      continue;
    }
    const std::string run = is_lock ? name.substr(0, name.size() - (sizeof(kLockSuffix) - 1)) : name;
    if (run == own_name) continue;
    if (!is_lock) {
      // A folder whose lock file is gone belongs to no run: its run made the lock first.
      struct stat st {};
      if (::fstatat(dir.fd.get(), (run + kLockSuffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (RemoveFlatFolder(dir.fd.get(), run)) ++result.removed;
      continue;
    }
    const int fd = ::openat(dir.fd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    UniqueFd lock_file(fd);
    struct stat st {};
    if (::fstat(lock_file.get(), &st) != 0 || !UnsafeBecause(st, false).empty()) continue;
    if (!LockByte(lock_file.get(), F_WRLCK, 0)) {
      ++result.live;
      continue;
    }
    // Its run has ended: the folder goes first, then the lock file, while the lock is held.
    if (RemoveFlatFolder(dir.fd.get(), run)) {
      ++result.removed;
      (void)::unlinkat(dir.fd.get(), name.c_str(), 0);
    }
  }
  if (result.live == 0 && !loose.empty()) {
    for (const std::string& name : loose) RemoveLoose(parent, name);
    result.loose_removed = true;
  }
  return result;
}

void RemoveOwnRunFolder() {
  OwnFolder& own = Own();
  std::lock_guard<std::mutex> lock(own.mutex);
  if (!own.lock.valid()) return;
  SafePlace dir = OpenParent(own.parent, false);
  if (dir.ok() && RemoveFlatFolder(dir.fd.get(), own.name)) {
    (void)::unlinkat(dir.fd.get(), (own.name + kLockSuffix).c_str(), 0);
  }
  own.lock.reset();
  own.name.clear();
  own.parent.clear();
}

}  // namespace platform
