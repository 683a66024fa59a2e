#include "platform/ipc/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/files/byte_lock.h"
#include "platform/base/fd_io.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/process/logon.h"
#include "platform/files/safe_path.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"

// Layout of one user's part of a mutex, <root>/ipc/<scope>.u<uid>/<name>.mutex/: the handle
// files "0" ... "63" and "guard". A handle file holds two text lines, its holder's pid and its
// join stamp; byte 0 carries the exclusive presence lock, byte 1 the owner's, byte 2 the joining
// lock, held from before the file is in its slot until its stamp is written. Slots are filled from
// "0" up and files are only ever replaced by a rename, never removed, so a look for handles stops
// at the first missing slot. Which locks count, and why nothing another user does can change
// that, the header says.
//
// Join stamps order the creators that race: a stamp is read from the machine's monotonic clock
// after the file is in its slot, so a creator that did not see another one in its look has the
// earlier stamp, and one that saw the other compares the same two stamps the other compares. The
// machine's clock, not the process's: a process in a time namespace reads CLOCK_MONOTONIC moved by
// its namespace's offset, so its stamp is taken back by that offset (/proc/self/timens_offsets),
// and every process of the machine, in whatever namespace, writes stamps of the one clock. The
// stamp line keeps its form (nanoseconds, decimal); a handle written by a process in the
// machine's own namespace reads the same as before.

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr off_t kPresenceByte = 0;
constexpr off_t kOwnerByte = 1;
constexpr off_t kJoiningByte = 2;
constexpr size_t kMaxNameBytes = 200;
constexpr int kSlots = 64;
constexpr char kGuardName[] = "guard";
// Where a join makes its fresh file before renaming it over a slot; joins of one user take the
// guard first, so one name serves them all.
constexpr char kFreshName[] = ".new";
constexpr size_t kMaxNotes = 4096;

bool ValidBaseName(std::string_view base) {
  if (base.empty() || base.size() > kMaxNameBytes) return false;
  if (base == "." || base.find("..") != std::string_view::npos) return false;
  if (base.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return IsValidUtf8(base);
}

// The scope and the name without its prefix; false for a bad name, with ERROR_INVALID_NAME.
bool Split(std::string_view name, bool* global, std::string* base, uint32_t* error) {
  static constexpr std::string_view kGlobal = "Global\\";
  static constexpr std::string_view kLocal = "Local\\";
  *global = false;
  std::string_view rest = name;
  if (name.substr(0, kGlobal.size()) == kGlobal) {
    *global = true;
    rest = name.substr(kGlobal.size());
  } else if (name.substr(0, kLocal.size()) == kLocal) {
    rest = name.substr(kLocal.size());
  }
  if (!ValidBaseName(rest)) {
    if (error) *error = kErrorInvalidName;
    return false;
  }
  *base = std::string(rest);
  return true;
}

std::string FolderName(const std::string& base) { return base + ".mutex"; }
std::string SlotName(int slot) { return std::to_string(slot); }

const char* ByteName(off_t byte) { return byte == kPresenceByte ? "presence byte" : "owner byte"; }

void (*g_join_hook)() = nullptr;
void (*g_in_slot_hook)() = nullptr;

constexpr int64_t kNsPerSecond = 1000000000;
// Larger offsets than the kernel takes (it keeps every clock of a namespace below 2^62 ns).
constexpr int64_t kMaxOffsetSeconds = int64_t{1} << 33;

// Where the time namespace of this process sets its monotonic clock from the machine's, in
// nanoseconds: the "monotonic" line of /proc/self/timens_offsets ("monotonic <s> <ns>"). 0 on a
// kernel without time namespaces (no /proc/self/ns/time). False with `*cause` when it cannot be
// told: /proc is missing, the line is not whole, or the process made a new time namespace for its
// children and did not enter it (the file then speaks of that one, not of the process's own).
bool MonotonicOffsetNs(int64_t* out, std::string* cause) {
  *out = 0;
  struct stat own {};
  struct stat children {};
  if (::stat("/proc/self/ns/time", &own) != 0) {
    const int err = errno;
    struct stat ns {};
    if (err == ENOENT && ::stat("/proc/self/ns", &ns) == 0) return true;  // no time namespaces
    *cause = fmt::format("/proc/self/ns/time: {}", std::generic_category().message(err));
    return false;
  }
  if (::stat("/proc/self/ns/time_for_children", &children) != 0 || children.st_ino != own.st_ino ||
      children.st_dev != own.st_dev) {
    *cause = "/proc/self/ns/time_for_children: not the time namespace this process runs in";
    return false;
  }
  const int raw = ::open("/proc/self/timens_offsets", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) {
    *cause = fmt::format("/proc/self/timens_offsets: {}", std::generic_category().message(errno));
    return false;
  }
  const UniqueFd fd(raw);
  char text[256] = {};
  const IoResult got = ReadExactly(fd.get(), text, sizeof(text) - 1);
  const std::string_view all(text, got.bytes);
  static constexpr std::string_view kLabel = "monotonic";
  size_t at = 0;
  while (at < all.size() && all.substr(at, kLabel.size()) != kLabel) {
    const size_t end = all.find('\n', at);
    at = end == std::string_view::npos ? all.size() : end + 1;
  }
  // "<label> <seconds> <nanoseconds>\n", spaces before each number; seconds may be negative.
  size_t i = at + kLabel.size();
  const auto number = [&](int64_t limit, bool may_be_negative, int64_t* value) {
    while (i < all.size() && all[i] == ' ') ++i;
    bool negative = false;
    if (may_be_negative && i < all.size() && all[i] == '-') {
      negative = true;
      ++i;
    }
    int digits = 0;
    int64_t v = 0;
    for (; i < all.size() && all[i] >= '0' && all[i] <= '9'; ++i, ++digits) {
      v = v * 10 + (all[i] - '0');
      if (v > limit) return false;
    }
    *value = negative ? -v : v;
    return digits > 0;
  };
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  if (got.error != 0 || at >= all.size() || !number(kMaxOffsetSeconds, true, &seconds) ||
      !number(kNsPerSecond - 1, false, &nanoseconds) || i >= all.size() || all[i] != '\n') {
    *cause = got.error != 0
                 ? fmt::format("/proc/self/timens_offsets: {}", std::generic_category().message(got.error))
                 : std::string("/proc/self/timens_offsets: no whole \"monotonic\" line");
    return false;
  }
  *out = seconds * kNsPerSecond + nanoseconds;
  return true;
}

// Nanoseconds of the machine's monotonic clock (the one order every process of the machine
// shares, whatever its time namespace): this process's CLOCK_MONOTONIC less `offset_ns`, its
// namespace's offset. Never 0 (0 means "no stamp" to Join).
uint64_t JoinStamp(int64_t offset_ns) {
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t local = static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
  return static_cast<uint64_t>(std::max<int64_t>(1, local - offset_ns));
}

// Where a creator stands among the creators that race it: the earlier stamp first, then the lower
// uid, then the lower pid (two handles of one user never race: the guard orders them).
struct Rank {
  uint64_t stamp = 0;
  uid_t uid = 0;
  long pid = 0;
  bool operator<(const Rank& other) const {
    if (stamp != other.stamp) return stamp < other.stamp;
    if (uid != other.uid) return uid < other.uid;
    return pid < other.pid;
  }
};

void SetFailure(NamedMutexFailure* failure, std::string cause) {
  if (failure) failure->cause = std::move(cause);
}

// Adds one note for the caller's log: bounded, each text once.
void AddNote(NamedMutexFailure* failure, const std::string& note) {
  if (!failure || note.empty()) return;
  if (failure->notes.size() > kMaxNotes) return;
  if (failure->notes.find(note) != std::string::npos) return;
  if (!failure->notes.empty()) failure->notes += "; ";
  failure->notes += note;
}

// The mutex folder of `uid` in its scope folder `scope`: a real folder that `uid` owns and nobody
// else may write. With `create` (the caller's own folder only) it is made, mode 0755.
SafePlace OpenMutexFolder(const IpcScopePlace& scope, const std::string& base, uid_t uid, bool create) {
  SafeDirOptions options;
  options.create = create;
  options.mode = 0755;
  options.owner = IsTrustedPeerUid;
  SafePlace folder = OpenSafeDirAt(scope.fd.get(), FolderName(base), scope.path, options);
  struct stat st {};
  if (folder.ok() && (::fstat(folder.fd.get(), &st) != 0 || st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    folder.fd.reset();
    folder.error = EACCES;
    folder.cause = fmt::format("{}: not a folder of uid {} that only it may write", (scope.path / FolderName(base)).string(), uid);
  }
  return folder;
}

// Opens slot `slot` of a mutex folder for reading: -1 with errno set when it cannot be.
int OpenSlot(int folder_fd, int slot) {
  return ::openat(folder_fd, SlotName(slot).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// Whether `byte` of the handle file `fd` is held: only an exclusive lock counts, and only a
// process that could open the file for writing can take one.
bool Held(int fd, off_t byte) { return ConflictingLock(fd, byte) == F_WRLCK; }

// What a handle's holder wrote in its file: its pid and its join stamp, each a line of digits;
// `has_pid` and `has_stamp` say whether the line was there whole.
struct HandleText {
  long pid = 0;
  uint64_t stamp = 0;
  bool has_pid = false;
  bool has_stamp = false;
};

HandleText ReadHandle(int fd) {
  HandleText out;
  char text[48] = {};
  const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
  ssize_t i = 0;
  int digits = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9' && digits < 10; ++i, ++digits) out.pid = out.pid * 10 + (text[i] - '0');
  out.has_pid = digits > 0;
  if (!out.has_pid || i >= n || text[i] != '\n') return out;
  digits = 0;
  for (++i; i < n && text[i] >= '0' && text[i] <= '9' && digits < 19; ++i, ++digits) {
    out.stamp = out.stamp * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  out.has_stamp = digits > 0 && i < n && text[i] == '\n';
  return out;
}

std::string PidText(const HandleText& text) {
  return text.has_pid ? fmt::format("pid {}", text.pid) : std::string("a process that wrote no pid");
}

// Whether a failed open of a place (`error`, as SafePlace and openat give it) still lets the look
// for handles go on: the place is missing, or is not one of a trusted user's (passed over with a
// note). Anything else (no descriptors left) leaves the answer unknown.
bool PassOver(int error) { return error == ENOENT || error == EACCES || error == ELOOP || error == ENOTDIR; }

// Whether the handle `fd` of `uid` joined before a creator of rank `mine`, with `*text` what its
// holder wrote. A handle still joining (byte 2 held: in its slot, its stamp not yet written) is
// waited for while its holder lives, since until its stamp is written nobody can tell which of the
// two came first; the lock goes with the holder's last descriptor, so a killed joiner ends the
// wait. The text is read only once byte 2 is seen free: the stamp is written before the byte is
// let go, so a text read earlier could lack a stamp that stands there now. A handle that wrote no
// stamp, or whose byte cannot be waited for, counts as the earlier one.
bool JoinedBefore(int fd, uid_t uid, const Rank& mine, HandleText* text) {
  if (!LockByte(fd, F_RDLCK, kJoiningByte, /*wait=*/true)) {
    *text = ReadHandle(fd);
    return true;
  }
  *text = ReadHandle(fd);
  LockByte(fd, F_UNLCK, kJoiningByte);
  if (!text->has_stamp) return true;
  return Rank{text->stamp, uid, text->pid} < mine;
}

// Looks through the handles of every trusted user for one other than the caller's own file
// (`dev`, `ino`) that holds `byte`: 1 at the first, with a note naming it; 0 when there is none;
// -1 with `*err` set when the look could not be made. With `mine` (a creator's look), a handle
// counts only when it joined before the creator: a creator that joined later gives way.
int OthersHold(bool global, const std::string& base, off_t byte, dev_t dev, ino_t ino, NamedMutexFailure* failure,
               int* err, const Rank* mine = nullptr) {
  for (uid_t uid : IpcTrustedUids()) {
    const IpcScopePlace scope = OpenIpcUserScope(global, uid);
    if (!scope.fd.valid()) {
      if (!PassOver(scope.error)) return *err = scope.error, -1;
      if (scope.error != ENOENT) AddNote(failure, scope.note);
      continue;
    }
    const SafePlace folder = OpenMutexFolder(scope, base, uid, false);
    if (!folder.ok()) {
      if (!PassOver(folder.error)) return *err = folder.error, -1;
      if (folder.error != ENOENT) AddNote(failure, folder.cause);
      continue;
    }
    for (int slot = 0; slot < kSlots; ++slot) {
      const int raw = OpenSlot(folder.fd.get(), slot);
      if (raw < 0) {
        if (errno == ENOENT) break;
        if (!PassOver(errno)) return *err = errno, -1;
        continue;
      }
      const UniqueFd fd(raw);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) continue;
      if (st.st_dev == dev && st.st_ino == ino) continue;
      if (!Held(fd.get(), byte)) continue;
      const fs::path where = scope.path / FolderName(base) / SlotName(slot);
      HandleText text;
      if (!mine) {
        text = ReadHandle(fd.get());
      } else if (!JoinedBefore(fd.get(), uid, *mine, &text)) {
        continue;
      }
      AddNote(failure, fmt::format("{}: {} held by {} (uid {})", where.string(), ByteName(byte), PidText(text), uid));
      return 1;
    }
  }
  return 0;
}

// A handle file this process holds.
struct Joined {
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t stamp = 0;
};

// Fails a join at `where` with the errno `err`.
bool JoinFailed(NamedMutexFailure* failure, uint32_t* error, const fs::path& where, int err) {
  *error = Win32FromErrno(err);
  SetFailure(failure, fmt::format("{}: {}", where.string(), std::generic_category().message(err)));
  return false;
}

// Takes a handle in this user's own folder of the mutex: under the guard (kept in `*guard` for the
// caller to release), a fresh private file is locked (bytes 0 and 2, and byte 1 with `owner`),
// gets this process's pid, is opened to readers and is renamed over the first slot no live handle
// holds; then it gets its join stamp (`keep_stamp` when not 0: a handle that moves to a fresh file
// keeps the place it had) and byte 2 is let go.
bool Join(bool global, const std::string& base, bool owner, uint64_t keep_stamp, Joined* out, UniqueFd* guard,
          uint32_t* error, NamedMutexFailure* failure) {
  const IpcScopePlace scope = OpenIpcScope(global, true, true);
  if (!scope.fd.valid()) {
    *error = kErrorPathNotFound;
    SetFailure(failure, scope.note.empty() ? IpcScopeDir(global).string() + ": cannot be made" : scope.note);
    return false;
  }
  AddNote(failure, scope.note);  // what was moved aside to make it
  const SafePlace folder = OpenMutexFolder(scope, base, ::geteuid(), true);
  if (!folder.ok()) {
    *error = kErrorPathNotFound;
    SetFailure(failure, folder.cause);
    return false;
  }
  const fs::path folder_path = scope.path / FolderName(base);
  // Read before the join begins: it stays the same for the life of the process.
  int64_t offset_ns = 0;
  std::string offset_cause;
  if (keep_stamp == 0 && !MonotonicOffsetNs(&offset_ns, &offset_cause)) {
    *error = Win32FromErrno(ENOTSUP);
    SetFailure(failure, offset_cause + " (the order of the handles needs the machine's monotonic clock)");
    return false;
  }
  SafeFileOptions guard_options;
  guard_options.create = true;
  guard_options.mode = 0600;
  SafePlace guard_file = OpenSafeFileAt(folder.fd.get(), kGuardName, folder_path, guard_options);
  if (!guard_file.ok()) {
    *error = Win32FromErrno(guard_file.error);
    SetFailure(failure, guard_file.cause);
    return false;
  }
  if (!LockByteWithin(guard_file.fd.get(), F_WRLCK, 0, std::chrono::milliseconds(NamedMutex::kLockWaitMs))) {
    const int err = errno;
    if (err != ETIMEDOUT) return JoinFailed(failure, error, folder_path / kGuardName, err);
    *error = kErrorTimeout;
    SetFailure(failure, fmt::format("{}: another process of this user held it longer than {} ms",
                                    (folder_path / kGuardName).string(), NamedMutex::kLockWaitMs));
    return false;
  }
  int slot = 0;
  for (; slot < kSlots; ++slot) {
    const int raw = OpenSlot(folder.fd.get(), slot);
    if (raw < 0) {
      if (PassOver(errno)) break;  // missing, or not a file this folder should hold: replaced
      return JoinFailed(failure, error, folder_path / SlotName(slot), errno);
    }
    const UniqueFd fd(raw);
    if (!Held(fd.get(), kPresenceByte)) break;
  }
  if (slot == kSlots) {
    *error = Win32FromErrno(EMFILE);
    SetFailure(failure, fmt::format("{}: all {} handles of this user are held", folder_path.string(), kSlots));
    return false;
  }
  ::unlinkat(folder.fd.get(), kFreshName, 0);  // what a killed join left behind
  const int raw = ::openat(folder.fd.get(), kFreshName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return JoinFailed(failure, error, folder_path / kFreshName, errno);
  UniqueFd fd(raw);
  const std::string pid = fmt::format("{}\n", ::getpid());
  struct stat st {};
  if (!LockByte(fd.get(), F_WRLCK, kPresenceByte) || !LockByte(fd.get(), F_WRLCK, kJoiningByte) ||
      (owner && !LockByte(fd.get(), F_WRLCK, kOwnerByte)) ||
      WriteAll(fd.get(), pid.data(), pid.size()).bytes != pid.size() || ::fchmod(fd.get(), 0644) != 0 ||
      ::fstat(fd.get(), &st) != 0 ||
      ::renameat(folder.fd.get(), kFreshName, folder.fd.get(), SlotName(slot).c_str()) != 0) {
    const int err = errno;
    ::unlinkat(folder.fd.get(), kFreshName, 0);
    return JoinFailed(failure, error, folder_path / SlotName(slot), err);
  }
  if (g_in_slot_hook) g_in_slot_hook();
  // In its slot: only now is the stamp read, so every look that missed this file began before it.
  const uint64_t stamp = keep_stamp != 0 ? keep_stamp : JoinStamp(offset_ns);
  const std::string stamp_line = fmt::format("{}\n", stamp);
  if (::pwrite(fd.get(), stamp_line.data(), stamp_line.size(), static_cast<off_t>(pid.size())) !=
          static_cast<ssize_t>(stamp_line.size()) ||
      !LockByte(fd.get(), F_UNLCK, kJoiningByte)) {
    return JoinFailed(failure, error, folder_path / SlotName(slot), errno == 0 ? EIO : errno);
  }
  out->fd = std::move(fd);
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->stamp = stamp;
  *guard = std::move(guard_file.fd);
  return true;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Create(std::string_view name, bool initially_owned,
                                               bool* already_existed, uint32_t* error,
                                               NamedMutexFailure* failure) {
  uint32_t dummy_error = 0;
  bool dummy_existed = false;
  if (!error) error = &dummy_error;
  if (!already_existed) already_existed = &dummy_existed;
  *already_existed = false;
  bool global = false;
  std::string base;
  if (!Split(name, &global, &base, error)) return nullptr;
  Joined joined;
  UniqueFd guard;
  // The owner byte is taken with the file and let go below when another handle was there first.
  if (!Join(global, base, initially_owned, 0, &joined, &guard, error, failure)) return nullptr;
  if (g_join_hook) g_join_hook();
  int err = 0;
  const Rank mine{joined.stamp, ::geteuid(), static_cast<long>(::getpid())};
  const int others = OthersHold(global, base, kPresenceByte, joined.dev, joined.ino, failure, &err, &mine);
  guard.reset();
  if (others < 0) {
    // Without an answer there is no mutex to hand out: "made" could be a second installer.
    *error = Win32FromErrno(err);
    SetFailure(failure, fmt::format("{}: other handles could not be looked for: {}",
                                    NamedMutexFolder(name, ::geteuid()).string(), std::generic_category().message(err)));
    return nullptr;
  }
  *already_existed = others > 0;
  std::unique_ptr<NamedMutex> mutex(
      new NamedMutex(global, std::move(base), joined.fd.release(), joined.dev, joined.ino, joined.stamp));
  if (initially_owned) {
    if (*already_existed) {
      LockByte(mutex->fd_, F_UNLCK, kOwnerByte);
    } else {
      mutex->owned_ = true;
    }
  }
  *error = *already_existed ? kErrorAlreadyExists : 0;
  return mutex;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name, uint32_t* error,
                                             NamedMutexFailure* failure) {
  uint32_t dummy_error = 0;
  if (!error) error = &dummy_error;
  bool global = false;
  std::string base;
  if (!Split(name, &global, &base, error)) return nullptr;
  int err = 0;
  const int others = OthersHold(global, base, kPresenceByte, 0, 0, failure, &err);
  if (others <= 0) {
    *error = others == 0 ? kErrorFileNotFound : Win32FromErrno(err);
    if (others < 0) {
      SetFailure(failure, fmt::format("{}: handles could not be looked for: {}", NamedMutexFolder(name, ::geteuid()).string(),
                                      std::generic_category().message(err)));
    }
    return nullptr;
  }
  Joined joined;
  UniqueFd guard;
  if (!Join(global, base, false, 0, &joined, &guard, error, failure)) return nullptr;
  std::unique_ptr<NamedMutex> mutex(
      new NamedMutex(global, std::move(base), joined.fd.release(), joined.dev, joined.ino, joined.stamp));
  *error = 0;
  return mutex;
}

bool NamedMutex::Exists(std::string_view name, NamedMutexFailure* failure) {
  bool global = false;
  std::string base;
  if (!Split(name, &global, &base, nullptr)) return false;
  int err = 0;
  return OthersHold(global, base, kPresenceByte, 0, 0, failure, &err) > 0;
}

NamedMutex::~NamedMutex() {
  // Closing the descriptor drops presence and ownership together; the file stays for the next.
  if (fd_ >= 0) ::close(fd_);
}

bool NamedMutex::TryLock() {
  if (owned_) return true;
  if (fd_ < 0) return false;
  if (!LockByte(fd_, F_WRLCK, kOwnerByte)) {
    // Nobody else can write-lock this file: what stops us is a reader's shared lock on a byte we
    // did not hold. Move to a fresh file that holds both bytes from the start.
    if (ConflictingLock(fd_, kOwnerByte) != F_RDLCK) return false;
    Joined joined;
    UniqueFd guard;
    uint32_t error = 0;
    if (!Join(global_, base_, true, stamp_, &joined, &guard, &error, nullptr)) return false;
    ::close(fd_);
    fd_ = joined.fd.release();
    dev_ = joined.dev;
    ino_ = joined.ino;
  }
  int err = 0;
  if (OthersHold(global_, base_, kOwnerByte, dev_, ino_, nullptr, &err) != 0) {
    LockByte(fd_, F_UNLCK, kOwnerByte);
    return false;
  }
  owned_ = true;
  return true;
}

void NamedMutex::Unlock() {
  if (!owned_) return;
  LockByte(fd_, F_UNLCK, kOwnerByte);
  owned_ = false;
}

void SetNamedMutexJoinHookForTest(void (*hook)()) { g_join_hook = hook; }
void SetNamedMutexInSlotHookForTest(void (*hook)()) { g_in_slot_hook = hook; }

std::filesystem::path NamedMutexFolder(std::string_view name, uid_t uid) {
  bool global = false;
  std::string base;
  if (!Split(name, &global, &base, nullptr)) return {};
  return IpcScopeDir(global).parent_path() / fmt::format("{}.u{}", IpcScopeDir(global).filename().string(), uid) /
         FolderName(base);
}

}  // namespace platform
