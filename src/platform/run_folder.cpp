#include "platform/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/byte_lock.h"
#include "platform/safe_path.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr char kPrefix[] = "run-";
constexpr char kLockSuffix[] = ".lock";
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

bool IsRunName(const std::string& name) { return name.rfind(kPrefix, 0) == 0 && name.size() > sizeof(kPrefix) - 1; }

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
  // The lock first, so that a sweep never sees the folder without its live lock.
  SafeFileOptions lock_options;
  lock_options.create = true;
  lock_options.mode = 0600;
  SafePlace lock_file = OpenSafeFileAt(dir.fd.get(), name + kLockSuffix, parent, lock_options);
  if (!lock_file.ok() || !lock_file.created) {
    *cause = lock_file.ok() ? (parent / (name + kLockSuffix)).string() + ": already there" : lock_file.cause;
    return false;
  }
  if (!LockByte(lock_file.fd.get(), F_WRLCK, 0)) {
    *cause = fmt::format("{}: cannot be locked: {}", (parent / (name + kLockSuffix)).string(), std::strerror(errno));
    (void)::unlinkat(dir.fd.get(), (name + kLockSuffix).c_str(), 0);
    return false;
  }
  SafeDirOptions folder_options;
  folder_options.create = true;
  folder_options.mode = 0700;
  SafePlace made = OpenSafeDirAt(dir.fd.get(), name, parent, folder_options);
  if (!made.ok() || !made.created) {
    *cause = made.ok() ? (parent / name).string() + ": already there" : made.cause;
    (void)::unlinkat(dir.fd.get(), (name + kLockSuffix).c_str(), 0);
    return false;
  }
  own.parent = parent;
  own.name = name;
  own.lock = std::move(lock_file.fd);
  *folder = parent / name;
  return true;
}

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
    if (!IsRunName(name)) {
      loose.push_back(name);
      continue;
    }
    const bool is_lock = name.ends_with(kLockSuffix);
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
