#include "platform/named_mutex.h"

#include "platform/ipc_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/byte_lock.h"
#include "platform/clock.h"
#include "platform/lock_holders.h"
#include "platform/logon.h"
#include "platform/root.h"
#include "platform/safe_path.h"
#include "platform/text.h"
#include "platform/win32_error.h"

// Layout of a mutex file: every open handle holds a shared open-file-description lock on byte 0
// (presence); the owner holds an exclusive lock on byte 1; byte 2 is a short exclusive guard that
// makes "join, then test for other handles" one step between processes. Locks belong to the open
// file description, so they vanish with the last descriptor, also when the holder is killed. Which
// locks count, and what happens when another user holds a byte, the header says.

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr off_t kPresenceByte = 0;
constexpr off_t kOwnerByte = 1;
constexpr off_t kGuardByte = 2;
constexpr size_t kMaxNameBytes = 200;

struct Location {
  bool global = false;
  fs::path dir;
  fs::path file;
};

bool ValidBaseName(std::string_view base) {
  if (base.empty() || base.size() > kMaxNameBytes) return false;
  if (base == "." || base.find("..") != std::string_view::npos) return false;
  if (base.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return IsValidUtf8(base);
}

// Where the mutex `name` lives; false for a bad name.
bool Locate(std::string_view name, Location* out) {
  static constexpr std::string_view kGlobal = "Global\\";
  static constexpr std::string_view kLocal = "Local\\";
  bool global = false;
  std::string_view base = name;
  if (name.substr(0, kGlobal.size()) == kGlobal) {
    global = true;
    base = name.substr(kGlobal.size());
  } else if (name.substr(0, kLocal.size()) == kLocal) {
    base = name.substr(kLocal.size());
  }
  if (!ValidBaseName(base)) return false;
  out->global = global;
  out->dir = IpcScopeDir(global);
  out->file = out->dir / (std::string(base) + ".mutex");
  return true;
}

// Locate, with ERROR_INVALID_NAME in `*error` for a bad name.
bool Locate(std::string_view name, Location* out, uint32_t* error) {
  if (Locate(name, out)) return true;
  *error = kErrorInvalidName;
  return false;
}

// Records why a call failed, when the caller asked.
void SetFailure(NamedMutexFailure* failure, std::string cause) {
  if (failure) failure->cause = std::move(cause);
}

// Opens a mutex file in the scope folder this process uses (platform/ipc_channel.h, opened through
// platform/safe_path.h): only a plain file with one name, of root, this user or its logon user,
// counts (a link, a hard link or a file another user planted is refused, so no mode is changed and
// no byte of it is locked). A file this call makes is open to every user, as a NULL DACL would
// be. -1 with errno set otherwise (ENOENT when it is missing, EACCES when refused), and `*cause`
// ("<path>: <why>") unless it is just missing.
int OpenMutexFile(const Location& loc, int flags, std::string* cause = nullptr) {
  const bool create = (flags & O_CREAT) != 0;
  IpcScopePlace scope = OpenIpcScope(loc.global, create);
  if (!scope.fd.valid()) {
    if (cause && scope.error != ENOENT) *cause = scope.note.empty() ? loc.dir.string() + ": cannot be opened" : scope.note;
    errno = scope.error;
    return -1;
  }
  SafeFileOptions options;
  options.access = flags & O_ACCMODE;
  options.create = create;
  options.mode = 0666;
  options.owner = IsTrustedPeerUid;
  SafePlace file = OpenSafeFileAt(scope.fd.get(), loc.file.filename().string(), scope.path, options);
  if (!file.ok()) {
    if (cause && file.error != ENOENT) *cause = file.cause;
    errno = file.error;
    return -1;
  }
  return file.fd.release();
}

// Adds one note for the caller's log.
void AddNote(NamedMutexFailure* failure, const std::string& note) {
  if (!failure || note.empty()) return;
  if (failure->notes.size() > 4096) return;  // bounded: a caller logs it in one line
  if (failure->notes.find(note) != std::string::npos) return;  // said once
  if (!failure->notes.empty()) failure->notes += "; ";
  failure->notes += note;
}

const char* ByteName(off_t byte) {
  switch (byte) {
    case kPresenceByte: return "presence byte";
    case kOwnerByte: return "owner byte";
    default: return "guard byte";
  }
}

// Whether another open file description's lock on `byte` counts (see the header): false when
// there is none, or when every holder found belongs to another user (a note names them); true
// for a trusted holder (a note names it) or a lock that could not be attributed (a note says so).
bool HeldByTrusted(int fd, off_t byte, const fs::path& file, NamedMutexFailure* failure) {
  if (!OthersHoldByte(fd, byte)) return false;
  const ByteLockHolders holders = FindByteLockHolders(fd, byte, true);
  const std::string where = file.string() + ": " + ByteName(byte);
  if (!holders.trusted.empty()) {
    AddNote(failure, where + " held by " + ByteLockHolders::List(holders.trusted));
    return true;
  }
  if (!holders.complete) {
    AddNote(failure, where + " held by a process this user cannot identify" +
                         (holders.untrusted.empty() ? "" : " (besides " + ByteLockHolders::List(holders.untrusted) + ")") +
                         ": counted as held");
    return true;
  }
  if (!holders.untrusted.empty()) {
    AddNote(failure, where + " held by " + ByteLockHolders::List(holders.untrusted) +
                         ", not a trusted user: ignored");
  }
  return false;
}

// The guard step. kTaken: this call holds the guard byte. kPassedOver: only processes of other
// users hold it (named in a note); the caller goes on without it. kFailed: `*err` is ETIMEDOUT
// when a trusted or unidentified holder kept it longer than kLockWaitMs (on the injectable
// clock), else the errno of the lock call.
enum class Guard { kTaken, kPassedOver, kFailed };

Guard TakeGuard(int fd, const fs::path& file, NamedMutexFailure* failure, int* err, std::string* holder) {
  if (LockByte(fd, F_WRLCK, kGuardByte)) return Guard::kTaken;
  if (errno != EAGAIN && errno != EACCES) {
    *err = errno;
    return Guard::kFailed;
  }
  NamedMutexFailure seen;
  if (!HeldByTrusted(fd, kGuardByte, file, &seen)) {
    AddNote(failure, seen.notes);
    return Guard::kPassedOver;
  }
  if (LockByteWithin(fd, F_WRLCK, kGuardByte, std::chrono::milliseconds(NamedMutex::kLockWaitMs))) {
    return Guard::kTaken;
  }
  *err = errno;
  if (*err != ETIMEDOUT) return Guard::kFailed;
  seen.notes.clear();
  if (!HeldByTrusted(fd, kGuardByte, file, &seen)) {
    AddNote(failure, seen.notes);
    return Guard::kPassedOver;
  }
  *holder = seen.notes;
  return Guard::kFailed;
}

// Opens the mutex file and takes its guard byte (or passes over a guard that only processes of
// other users hold; `*guarded` tells which): the descriptor, or -1 with `*error` set and, unless
// the file is just missing, `*failure` saying where and why.
int OpenGuarded(const Location& loc, int flags, uint32_t* error, NamedMutexFailure* failure, bool* guarded) {
  std::string cause;
  int fd = OpenMutexFile(loc, flags, &cause);
  if (fd < 0) {
    *error = LastWin32Error();
    if (!cause.empty()) SetFailure(failure, std::move(cause));
    return -1;
  }
  int err = 0;
  std::string holder;
  const Guard guard = TakeGuard(fd, loc.file, failure, &err, &holder);
  if (guard == Guard::kFailed) {
    *error = err == ETIMEDOUT ? kErrorTimeout : Win32FromErrno(err);
    SetFailure(failure, loc.file.string() + ": " +
                            (err == ETIMEDOUT ? "another process held its lock byte longer than " +
                                                    std::to_string(NamedMutex::kLockWaitMs) + " ms (" + holder + ")"
                                              : std::generic_category().message(err)));
    ::close(fd);
    return -1;
  }
  *guarded = guard == Guard::kTaken;
  return fd;
}

// Joins the mutex: the shared presence lock. A process that keeps an exclusive lock on the
// presence byte leaves no way to be seen by the other handles: that is a failure, whoever it is.
bool Join(int fd, const Location& loc, uint32_t* error, NamedMutexFailure* failure) {
  if (LockByte(fd, F_RDLCK, kPresenceByte)) return true;
  const int err = errno;
  *error = Win32FromErrno(err);
  std::string cause = std::generic_category().message(err);
  if (err == EAGAIN || err == EACCES) {
    const ByteLockHolders holders = FindByteLockHolders(fd, kPresenceByte, false);
    std::vector<LockHolder> all = holders.trusted;
    all.insert(all.end(), holders.untrusted.begin(), holders.untrusted.end());
    cause = "its presence byte is held exclusively by " +
            (all.empty() ? std::string("a process this user cannot identify") : ByteLockHolders::List(all));
  }
  SetFailure(failure, loc.file.string() + ": " + cause);
  return false;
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
  Location loc;
  if (!Locate(name, &loc, error)) return nullptr;
  if (!EnsureIpcScopeDir(loc.global)) {
    *error = kErrorPathNotFound;
    // The same open again, for its words: where and why the scope folder cannot be had.
    const IpcScopePlace scope = OpenIpcScope(loc.global, true);
    SetFailure(failure, scope.note.empty() ? loc.dir.string() + ": cannot be made" : scope.note);
    return nullptr;
  }
  bool guarded = false;
  const int fd = OpenGuarded(loc, O_RDWR | O_CREAT, error, failure, &guarded);
  if (fd < 0) return nullptr;
  // Join first, then look for other holders: without the guard (held by another user) two
  // handles that come at once may both see the other, but never both see none.
  const bool joined = Join(fd, loc, error, failure);
  if (joined) *already_existed = HeldByTrusted(fd, kPresenceByte, loc.file, failure);
  if (guarded) LockByte(fd, F_UNLCK, kGuardByte);
  if (!joined) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<NamedMutex> mutex = Adopt(fd);
  if (initially_owned && !*already_existed) mutex->TryLock();
  *error = *already_existed ? kErrorAlreadyExists : 0;
  return mutex;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name, uint32_t* error,
                                             NamedMutexFailure* failure) {
  uint32_t dummy_error = 0;
  if (!error) error = &dummy_error;
  Location loc;
  if (!Locate(name, &loc, error)) return nullptr;
  bool guarded = false;
  const int fd = OpenGuarded(loc, O_RDWR, error, failure, &guarded);  // ENOENT: ERROR_FILE_NOT_FOUND
  if (fd < 0) return nullptr;
  // A file without holders is what a dead or closed mutex leaves behind: no mutex; so is a file
  // that only processes of other users hold.
  const bool present = HeldByTrusted(fd, kPresenceByte, loc.file, failure);
  const bool joined = present && Join(fd, loc, error, failure);
  if (guarded) LockByte(fd, F_UNLCK, kGuardByte);
  if (!joined) {
    if (!present) *error = kErrorFileNotFound;
    ::close(fd);
    return nullptr;
  }
  *error = 0;
  return Adopt(fd);
}

std::unique_ptr<NamedMutex> NamedMutex::Adopt(int fd) {
  std::unique_ptr<NamedMutex> mutex(new NamedMutex());
  mutex->presence_fd_ = fd;
  mutex->owner_fd_ = fd;
  return mutex;
}

bool NamedMutex::Exists(std::string_view name, NamedMutexFailure* failure) {
  Location loc;
  if (!Locate(name, &loc)) return false;
  int fd = OpenMutexFile(loc, O_RDONLY);
  if (fd < 0) return false;
  const bool present = HeldByTrusted(fd, kPresenceByte, loc.file, failure);
  ::close(fd);
  return present;
}

NamedMutex::~NamedMutex() {
  // Closing the descriptor drops presence and ownership together.
  if (presence_fd_ >= 0) ::close(presence_fd_);
}

bool NamedMutex::TryLock() {
  if (owned_) return true;
  if (owner_fd_ < 0) return false;
  owned_ = LockByte(owner_fd_, F_WRLCK, kOwnerByte);
  return owned_;
}

void NamedMutex::Unlock() {
  if (!owned_) return;
  LockByte(owner_fd_, F_UNLCK, kOwnerByte);
  owned_ = false;
}

}  // namespace platform
