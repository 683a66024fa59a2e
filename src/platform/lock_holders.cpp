#include "platform/lock_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/fd_io.h"
#include "platform/logon.h"
#include "platform/safe_path.h"

namespace platform {

namespace {

// Bounds of one scan: processes and descriptors looked at, bytes read from one /proc file, and
// descriptors found holding the byte that are kept for telling open file descriptions apart.
constexpr size_t kMaxProcesses = 16384;
constexpr size_t kMaxFdsPerProcess = 8192;
constexpr size_t kMaxInfoBytes = 64 * 1024;
constexpr size_t kMaxLocksBytes = 32 * 1024 * 1024;
constexpr size_t kMaxFound = 64;

struct FileKey {
  unsigned major = 0;
  unsigned minor = 0;
  uint64_t ino = 0;
};

template <typename T>
bool ParseNumber(std::string_view text, T* out, int base = 10) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Whether a lock line ("1: OFDLCK ADVISORY  READ -1 fe:00:123 0 0", the part after "lock:" in
// fdinfo) is a held POSIX or OFD lock of `key` covering `byte`; `*posix` tells which kind.
bool LockLineCovers(std::string_view line, const FileKey& key, uint64_t byte, bool* posix) {
  std::string_view tokens[8];
  size_t n = 0;
  size_t i = 0;
  while (n < 8) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    tokens[n++] = line.substr(i, j - i);
    i = j;
  }
  if (n < 8 || tokens[1] == "->") return false;  // a waiter, not a holder
  if (tokens[1] != "POSIX" && tokens[1] != "OFDLCK") return false;
  *posix = tokens[1] == "POSIX";
  const std::string_view place = tokens[5];
  const size_t c1 = place.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : place.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  FileKey seen;
  if (!ParseNumber(place.substr(0, c1), &seen.major, 16) ||
      !ParseNumber(place.substr(c1 + 1, c2 - c1 - 1), &seen.minor, 16) ||
      !ParseNumber(place.substr(c2 + 1), &seen.ino)) {
    return false;
  }
  if (seen.major != key.major || seen.minor != key.minor || seen.ino != key.ino) return false;
  uint64_t start = 0;
  uint64_t end = std::numeric_limits<uint64_t>::max();
  if (!ParseNumber(tokens[6], &start)) return false;
  if (tokens[7] != "EOF" && !ParseNumber(tokens[7], &end)) return false;
  return start <= byte && byte <= end;
}

// The lock lines of one fdinfo text that cover the byte: how many, and whether one is POSIX.
size_t CountInfoLocks(std::string_view info, const FileKey& key, uint64_t byte, bool* posix) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < info.size()) {
    size_t eol = info.find('\n', pos);
    if (eol == std::string_view::npos) eol = info.size();
    std::string_view line = info.substr(pos, eol - pos);
    pos = eol + 1;
    static constexpr std::string_view kLock = "lock:";
    if (line.substr(0, kLock.size()) != kLock) continue;
    bool line_posix = false;
    if (LockLineCovers(line.substr(kLock.size()), key, byte, &line_posix)) {
      ++count;
      *posix = *posix || line_posix;
    }
  }
  return count;
}

// The locks /proc/locks lists on the byte (every process, every pid namespace); nothing when
// the list cannot be read whole within the bound.
std::optional<size_t> CountSystemLocks(const FileKey& key, uint64_t byte) {
  UniqueFd fd(::open("/proc/locks", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  size_t count = 0;
  size_t total = 0;
  std::string pending;
  char chunk[16384];
  for (;;) {
    const ssize_t got = RetryOnEintr([&] { return ::read(fd.get(), chunk, sizeof(chunk)); });
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    total += static_cast<size_t>(got);
    if (total > kMaxLocksBytes) return std::nullopt;
    pending.append(chunk, static_cast<size_t>(got));
    size_t pos = 0;
    for (size_t eol; (eol = pending.find('\n', pos)) != std::string::npos; pos = eol + 1) {
      bool posix = false;
      if (LockLineCovers(std::string_view(pending).substr(pos, eol - pos), key, byte, &posix)) ++count;
    }
    pending.erase(0, pos);
    if (pending.size() > 4096) return std::nullopt;  // no lock line is that long
  }
  return count;
}

std::optional<std::string> ReadSmall(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  if (ReadAll(fd.get(), text, kMaxInfoBytes).error != 0) return std::nullopt;
  return text;
}

// The effective uid in a /proc/<pid>/status text.
std::optional<uid_t> EffectiveUid(std::string_view status) {
  const size_t at = status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + 5;
  for (int field = 0; field < 2; ++field) {
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
    size_t j = i;
    while (j < status.size() && status[j] >= '0' && status[j] <= '9') ++j;
    uid_t uid = 0;
    if (!ParseNumber(status.substr(i, j - i), &uid)) return std::nullopt;
    if (field == 1) return uid;
    i = j;
  }
  return std::nullopt;
}

struct Found {
  pid_t pid = 0;
  int fd = -1;
  uid_t uid = 0;
  bool posix = false;
};

// Whether two found descriptors stand for one lock: one process's POSIX lock shows on each of
// its descriptors of the file, an OFD lock on each descriptor of its open file description. When
// the kernel will not compare the two, they are taken as one (so fewer locks are accounted for).
bool SameLock(const Found& a, const Found& b) {
  if (a.posix || b.posix) return a.posix && b.posix && a.pid == b.pid;
  // kcmp: 0 the same, 1 to 3 different, -1 no answer.
  const long order = ::syscall(SYS_kcmp, a.pid, b.pid, KCMP_FILE, a.fd, b.fd);
  return order < 1 || order > 3;
}

struct Scan {
  FileKey key;
  uint64_t byte = 0;
  pid_t self = 0;
  int own_fd = -1;
  std::string own_link;
  bool stop_at_trusted = false;
  std::vector<Found> found;
  bool unreadable = false;  // a process or descriptor that could not be read, or a bound met
  bool trusted_found = false;
};

// Reads the descriptors of one process; with `filter` only those whose link text is ours.
void ScanProcess(Scan& scan, int proc_dir, pid_t pid, bool filter) {
  const std::string name = std::to_string(pid);
  UniqueFd dir(::openat(proc_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir.valid()) {
    if (errno != ENOENT && errno != ESRCH) scan.unreadable = true;
    return;
  }
  UniqueFd fds(::openat(dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  UniqueFd infos(::openat(dir.get(), "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fds.valid() || !infos.valid()) {
    if (errno != ENOENT && errno != ESRCH) scan.unreadable = true;
    return;
  }
  DIR* list = ::fdopendir(::dup(fds.get()));
  if (!list) {
    scan.unreadable = true;
    return;
  }
  std::optional<uid_t> uid;
  size_t seen = 0;
  char link[4096];
  while (dirent* e = ::readdir(list)) {
    int fd = -1;
    if (!ParseNumber(std::string_view(e->d_name), &fd) || fd < 0) continue;
    if (++seen > kMaxFdsPerProcess) {
      scan.unreadable = true;
      break;
    }
    if (pid == scan.self && fd == scan.own_fd) continue;
    if (filter) {
      const ssize_t n = ::readlinkat(fds.get(), e->d_name, link, sizeof(link));
      if (n <= 0 || static_cast<size_t>(n) >= sizeof(link) || std::string_view(link, static_cast<size_t>(n)) != scan.own_link) {
        continue;
      }
    }
    std::optional<std::string> info = ReadSmall(infos.get(), e->d_name);
    if (!info) {
      if (errno != ENOENT && errno != ESRCH) scan.unreadable = true;
      continue;
    }
    bool posix = false;
    if (CountInfoLocks(*info, scan.key, scan.byte, &posix) == 0) continue;
    if (!uid) {
      std::optional<std::string> status = ReadSmall(dir.get(), "status");
      if (status) uid = EffectiveUid(*status);
      if (!uid) {
        scan.unreadable = true;
        break;
      }
    }
    const Found holder{pid, fd, *uid, posix};
    const bool duplicate = std::any_of(scan.found.begin(), scan.found.end(),
                                       [&](const Found& f) { return f.pid == pid && f.fd == fd; });
    if (duplicate) continue;
    if (scan.found.size() >= kMaxFound) {
      scan.unreadable = true;
      break;
    }
    scan.found.push_back(holder);
    if (IsTrustedPeerUid(*uid)) {
      scan.trusted_found = true;
      if (scan.stop_at_trusted) break;
    }
  }
  ::closedir(list);
}

// One pass over the processes: this process first, then those whose /proc folder belongs to a
// trusted user, then the others.
void ScanAll(Scan& scan, bool filter) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  DIR* list = proc.valid() ? ::fdopendir(::dup(proc.get())) : nullptr;
  if (!list) {
    scan.unreadable = true;
    return;
  }
  std::vector<std::pair<int, pid_t>> order;  // (rank, pid)
  while (dirent* e = ::readdir(list)) {
    pid_t pid = 0;
    if (!ParseNumber(std::string_view(e->d_name), &pid) || pid <= 0) continue;
    if (order.size() >= kMaxProcesses) {
      scan.unreadable = true;
      break;
    }
    struct stat st {};
    int rank = 2;
    if (pid == scan.self) {
      rank = 0;
    } else if (::fstatat(proc.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IsTrustedPeerUid(st.st_uid)) {
      rank = 1;
    }
    order.emplace_back(rank, pid);
  }
  ::closedir(list);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rank, pid] : order) {
    ScanProcess(scan, proc.get(), pid, filter);
    if (scan.trusted_found && scan.stop_at_trusted) return;
  }
}

// The trusted holder found last for a byte of a file, tried first the next time: a peer that keeps
// its mutex is then found by reading one process, not every process, on every probe. Only a hint:
// whatever pid it names is read like any other, so a pid since reused finds nothing and the full
// scan follows.
class HolderHints {
 public:
  using Key = std::tuple<unsigned, unsigned, uint64_t, uint64_t>;  // device, inode, byte
  static constexpr size_t kMaxHints = 64;

  std::optional<pid_t> Get(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hints_.find(key);
    if (it == hints_.end()) return std::nullopt;
    return it->second;
  }
  void Set(const Key& key, pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hints_.size() >= kMaxHints && hints_.find(key) == hints_.end()) hints_.clear();
    hints_[key] = pid;
  }

 private:
  std::mutex mutex_;
  std::map<Key, pid_t> hints_;
};

HolderHints& Hints() {
  static HolderHints* hints = new HolderHints();  // never destroyed: probes may run during exit
  return *hints;
}

// Reads the one process of the hint (its descriptors of our file only).
void ScanHint(Scan& scan, pid_t pid) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!proc.valid()) return;
  Scan probe;
  probe.key = scan.key;
  probe.byte = scan.byte;
  probe.self = scan.self;
  probe.own_fd = scan.own_fd;
  probe.own_link = scan.own_link;
  probe.stop_at_trusted = true;
  ScanProcess(probe, proc.get(), pid, true);
  // Only a trusted find is taken: anything else is left to the full scan, which counts it.
  if (probe.trusted_found) {
    scan.found = std::move(probe.found);
    scan.trusted_found = true;
  }
}

bool StillHeld(int fd, off_t byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

}  // namespace

std::string ByteLockHolders::List(const std::vector<LockHolder>& holders) {
  std::string text;
  size_t shown = 0;
  for (const LockHolder& h : holders) {
    if (shown == 4) {
      text += ", and " + std::to_string(holders.size() - shown) + " more";
      break;
    }
    if (!text.empty()) text += ", ";
    text += "pid " + std::to_string(h.pid) + " (uid " + std::to_string(h.uid) + ")";
    ++shown;
  }
  return text;
}

ByteLockHolders FindByteLockHolders(int fd, off_t byte, bool stop_at_trusted) {
  ByteLockHolders result;
  struct stat st {};
  if (byte < 0 || ::fstat(fd, &st) != 0) return result;
  Scan scan;
  scan.key = FileKey{::major(st.st_dev), ::minor(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  scan.byte = static_cast<uint64_t>(byte);
  scan.self = ::getpid();
  scan.own_fd = fd;
  scan.stop_at_trusted = stop_at_trusted;
  char link[4096];
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(own.c_str(), link, sizeof(link));
  if (n > 0 && static_cast<size_t>(n) < sizeof(link)) scan.own_link.assign(link, static_cast<size_t>(n));

  // Locks of our own open file description on the byte are no other holder's.
  size_t own_locks = 0;
  UniqueFd self_infos(::open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (self_infos.valid()) {
    if (std::optional<std::string> info = ReadSmall(self_infos.get(), std::to_string(fd).c_str())) {
      bool posix = false;
      own_locks = CountInfoLocks(*info, scan.key, scan.byte, &posix);
    }
  }

  const std::optional<size_t> listed = CountSystemLocks(scan.key, scan.byte);
  const auto distinct = [&scan] {
    size_t count = 0;
    for (size_t i = 0; i < scan.found.size(); ++i) {
      bool repeat = false;
      for (size_t j = 0; j < i && !repeat; ++j) repeat = SameLock(scan.found[i], scan.found[j]);
      if (!repeat) ++count;
    }
    return count;
  };
  const auto accounted = [&] { return listed && *listed >= own_locks && distinct() >= *listed - own_locks; };

  const HolderHints::Key hint_key{scan.key.major, scan.key.minor, scan.key.ino, scan.byte};
  if (stop_at_trusted && !scan.own_link.empty()) {
    if (const std::optional<pid_t> hint = Hints().Get(hint_key)) ScanHint(scan, *hint);
  }
  if (!scan.trusted_found && !scan.own_link.empty()) ScanAll(scan, true);
  if (!(scan.trusted_found && stop_at_trusted) && !accounted() && !scan.unreadable) ScanAll(scan, false);
  for (const Found& f : scan.found) {
    if (IsTrustedPeerUid(f.uid)) {
      Hints().Set(hint_key, f.pid);
      break;
    }
  }

  for (const Found& f : scan.found) {
    const LockHolder holder{f.pid, f.uid};
    if (IsTrustedPeerUid(f.uid)) {
      const bool known = std::any_of(result.trusted.begin(), result.trusted.end(),
                                     [&](const LockHolder& h) { return h.pid == f.pid; });
      if (!known && result.trusted.size() < ByteLockHolders::kMaxHolders) result.trusted.push_back(holder);
    }
  }
  // The others, one per lock.
  for (size_t i = 0; i < scan.found.size(); ++i) {
    const Found& f = scan.found[i];
    if (IsTrustedPeerUid(f.uid)) continue;
    bool repeat = false;
    for (size_t j = 0; j < i && !repeat; ++j) repeat = SameLock(f, scan.found[j]);
    if (!repeat && result.untrusted.size() < ByteLockHolders::kMaxHolders) result.untrusted.push_back({f.pid, f.uid});
  }
  result.complete = accounted();
  // Nothing listed and nothing found: the lock seen before has gone, unless it is still there.
  if (scan.found.empty() && listed && *listed <= own_locks) result.complete = !StillHeld(fd, byte);
  return result;
}

}  // namespace platform
