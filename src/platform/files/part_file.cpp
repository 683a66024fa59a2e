#include "platform/files/part_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/fd_io.h"
#include "platform/files/byte_lock.h"

namespace platform {
namespace {

// The lock every live part holds.
constexpr off_t kPartLockByte = 0;

// A new nameless file in `dir_fd`, locked; then linked under `name`. EEXIST when the name is taken.
// -1 with errno EOPNOTSUPP (or EISDIR, EINVAL) when the file system makes no nameless files.
int CreateLockedNameless(int dir_fd, const std::string& name, mode_t mode) {
  UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!fd.valid()) return -1;
  if (!LockByte(fd.get(), F_WRLCK, kPartLockByte)) return -1;
  const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return -1;
  return fd.release();
}

// A new file under `name`, then locked: for file systems without nameless files. A sweep that
// meets it in the moment between finds it either locked or not yet there most of the time; the
// nameless way above leaves no such moment.
int CreateThenLock(int dir_fd, const std::string& name, mode_t mode) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return -1;
  if (!LockByte(fd.get(), F_WRLCK, kPartLockByte)) {
    const int error = errno;
    ::unlinkat(dir_fd, name.c_str(), 0);
    errno = error;
    return -1;
  }
  return fd.release();
}

}  // namespace

SafeDirOptions OwnFolderOptions() {
  SafeDirOptions options;
  options.owner_only = true;
  options.own_group = true;
  options.follow_own_links = true;
  return options;
}

bool IsPartName(std::string_view name, std::string_view prefix) {
  if (prefix.empty() || name.size() != prefix.size() + kPartNameDigits || !name.starts_with(prefix)) return false;
  for (const char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool CreatePartFile(const std::filesystem::path& folder, std::string_view prefix, PartFile& part,
                    const PartFolder& how) {
  const mode_t mode = how.mode;
  SafePlace dir = OpenSafeDir(folder, how.walk);
  if (!dir.ok()) {
    if (how.cause) *how.cause = dir.cause;
    errno = dir.error != 0 ? dir.error : EACCES;
    return false;
  }
  std::random_device random;
  bool nameless = true;
  for (int i = 0; i < 8; ++i) {
    const std::string name = fmt::format("{}{:08x}{:04x}", prefix, random(), random() & 0xffff);
    static_assert(kPartNameDigits == 8 + 4, "the name's digits are those IsPartName takes");
    int fd = nameless ? CreateLockedNameless(dir.fd.get(), name, mode) : -1;
    if (nameless && fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
      nameless = false;
    }
    if (!nameless && fd < 0 && errno != EEXIST) fd = CreateThenLock(dir.fd.get(), name, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return false;
    part.fd = UniqueFd(fd);
    part.lock = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    part.path = folder / name;
    if (!part.lock.valid()) {
      const int error = errno;
      ::unlinkat(dir.fd.get(), name.c_str(), 0);
      part.fd.reset();
      errno = error;
      return false;
    }
    part.folder = std::move(dir.fd);
    return true;
  }
  errno = EEXIST;
  return false;
}

namespace {

struct LandingObserver {
  std::mutex mutex;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> observer;
};

LandingObserver& Landing() {
  static LandingObserver* landing = new LandingObserver();  // never destroyed: any thread may land
  return *landing;
}

}  // namespace

int LandPartFile(PartFile& part, const std::filesystem::path& target) {
  {
    LandingObserver& landing = Landing();
    std::lock_guard<std::mutex> lock(landing.mutex);
    if (landing.observer) landing.observer(part.path, target);
  }
  if (part.folder.valid() && target.parent_path() == part.path.parent_path()) {
    // In the folder the part was made in: a link on the way now changes nothing.
    const std::string from = part.path.filename().string();
    if (::renameat(part.folder.get(), from.c_str(), part.folder.get(), target.filename().c_str()) == 0) return 0;
    const int error = errno;
    ::unlinkat(part.folder.get(), from.c_str(), 0);
    return error;
  }
  if (::rename(part.path.c_str(), target.c_str()) == 0) return 0;
  const int error = errno;
  ::unlink(part.path.c_str());
  return error;
}

int WriteWholeThroughPart(const std::filesystem::path& target, std::string_view prefix, std::string_view bytes,
                          std::optional<mode_t> mode, const PartFolder& how) {
  const std::filesystem::path folder = target.parent_path();
  SweepStaleParts(folder, prefix, how.walk);
  PartFile part;
  errno = 0;  // a refusal that sets none is told as EIO, never as an older call's errno
  if (!CreatePartFile(folder, prefix, part, how)) return errno != 0 ? errno : EIO;
  int error = 0;
  if (const IoResult written = WriteAll(part.fd.get(), bytes.data(), bytes.size()); written.bytes < bytes.size()) {
    error = written.error != 0 ? written.error : ENOSPC;
  }
  if (mode && ::fchmod(part.fd.get(), *mode) != 0 && error == 0) error = errno;
  if (::close(part.fd.release()) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlinkat(part.folder.get(), part.path.filename().c_str(), 0);
    if (how.cause) *how.cause = folder.string() + ": the part cannot be written: " + std::strerror(error);
    return error;
  }
  error = LandPartFile(part, target);
  if (error != 0 && how.cause) *how.cause = target.string() + ": cannot be replaced: " + std::strerror(error);
  return error;
}

void SetBeforeLandingObserverForTesting(
    std::function<void(const std::filesystem::path& part, const std::filesystem::path& target)> observer) {
  LandingObserver& landing = Landing();
  std::lock_guard<std::mutex> lock(landing.mutex);
  landing.observer = std::move(observer);
}

size_t SweepStaleParts(const std::filesystem::path& folder, std::string_view prefix, const SafeDirOptions& walk) {
  SafePlace dir = OpenSafeDir(folder, walk);
  if (!dir.ok() || prefix.empty()) return 0;
  // The listing gets a descriptor of its own: closedir closes it.
  DIR* listing = ::fdopendir(::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing) return 0;
  std::vector<std::string> candidates;
  size_t seen = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (++seen > kSweepMaxEntries || candidates.size() >= kSweepMaxRemoved) break;
    const std::string_view name(entry->d_name);
    if (IsPartName(name, prefix)) candidates.emplace_back(name);
  }
  ::closedir(listing);
  size_t removed = 0;
  for (const std::string& name : candidates) {
    SafeFileOptions options;
    options.access = O_RDWR;  // a write lock needs a descriptor open for writing
    SafePlace file = OpenSafeFileAt(dir.fd.get(), name, folder, options);
    if (!file.ok()) continue;
    // Held: a live writer's.
    if (!LockByte(file.fd.get(), F_WRLCK, kPartLockByte)) continue;
    // Only the file locked here goes: the name must still be it.
    struct stat held {}, named {};
    if (::fstat(file.fd.get(), &held) != 0 ||
        ::fstatat(dir.fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      continue;
    }
    if (::unlinkat(dir.fd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace platform
