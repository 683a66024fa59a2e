// Named mutexes of the emulated machine. "Global\<name>" lives in <root>/ipc/global/, "Local\<name>"
// and an unprefixed name in <root>/ipc/local-<session>/. A mutex exists while some process holds a
// handle to it; it vanishes when the last holder closes it or dies (open-file-description locks on
// a file, so a killed holder releases everything). Any thread.
//
// No call waits without end: the short cross-process step of Create and Open waits at most
// kLockWaitMs for a lock byte (on the injectable clock) and then fails with ERROR_TIMEOUT (1460),
// so a process holding a byte of a shared mutex file cannot hang its callers; callers log that
// failure.
//
// Locks of other users. A Global mutex file is open to every user of a shared root (mode 0666,
// as a NULL DACL would be), so any of them can lock its bytes. A lock counts only when the
// process that holds it belongs to a trusted user (root, this user or the logon user: the rule
// the files and channels already follow, platform/logon.h); who holds a byte is found only when
// a lock is seen on it (platform/lock_holders.h). So:
// - presence (byte 0): a mutex exists only while a trusted process holds it; read locks of other
//   users are ignored. Create joins first (its own shared lock) and then looks for other trusted
//   holders, so two creators that come at once never both see none.
// - guard (byte 2): a guard that only other users hold is passed over at once (the join-then-test
//   order above keeps "at most one creator" without it; the guard only spares two trusted
//   creators that come at once from both seeing the other); one held by a trusted process is
//   waited for as before.
// - a holder that cannot be identified (a caller that is not root cannot read other users'
//   processes, a holder in another pid namespace) counts as a trusted one: the conservative answer.
// - an exclusive lock of anyone on the presence byte makes Create and Open fail (the handle could
//   not be seen by others), with the holder named; TryLock cannot take an owner byte that anyone
//   else holds.
// Every hold that was ignored, counted without a name, or made the mutex exist is put in the
// `notes` of NamedMutexFailure (pid and uid), for the caller's log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Why Create or Open gave no handle, beyond the Win32 code: "<path>: <why>", the path that failed
// (the mutex file, its scope folder or a folder above it) and the cause, so a caller can say in
// one line what went wrong. Empty when the call did not fail at a path (a bad name, success, or
// an Open that found no mutex).
struct NamedMutexFailure {
  std::string cause;
  // What the call saw of other processes' locks, "; "-separated and bounded, for the caller's log
  // whether or not the call failed: "<path>: presence byte held by pid 12 (uid 0)" (what made the
  // mutex exist), "... held by pid 34 (uid 65534), not a trusted user: ignored", "... held by a
  // process this user cannot identify: counted as held". Empty when there was nothing to say.
  std::string notes;
};

class NamedMutex {
 public:
  static constexpr uint32_t kLockWaitMs = 2000;

  // CreateMutex: opens the mutex, creating it when no handle exists. `*already_existed` is set
  // when another handle (of this or another process) already held it. With `initially_owned` the
  // caller also takes ownership when it created the mutex. nullptr on failure (bad name, I/O
  // error) with `*error` a Win32 code (ERROR_INVALID_NAME 123 for a bad name) and, when given,
  // `*failure` naming the path and cause. `*already_existed` is only ever set for a mutex that
  // another handle really holds, never for a failure.
  // Names are narrow UTF-8 texts, case-sensitive; the part after the prefix must be non-empty,
  // at most 200 bytes, valid UTF-8 and free of "/", "\", NUL and "..".
  static std::unique_ptr<NamedMutex> Create(std::string_view name, bool initially_owned,
                                            bool* already_existed, uint32_t* error = nullptr,
                                            NamedMutexFailure* failure = nullptr);
  // OpenMutex: nullptr when no handle to the mutex exists anywhere (`*error` 2), or on failure
  // (`*error` another Win32 code, `*failure` the path and cause).
  static std::unique_ptr<NamedMutex> Open(std::string_view name, uint32_t* error = nullptr,
                                          NamedMutexFailure* failure = nullptr);
  // Whether some handle to the mutex exists (`failure->notes` as above).
  static bool Exists(std::string_view name, NamedMutexFailure* failure = nullptr);

  ~NamedMutex();  // CloseHandle: releases ownership and the handle
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Ownership without waiting: true when taken (or already held by this handle); false while any
  // other handle, or a process of any user, holds the owner byte.
  bool TryLock();
  void Unlock();
  bool owned() const { return owned_; }

 private:
  NamedMutex() = default;
  // A handle on `fd`, which already holds the presence lock.
  static std::unique_ptr<NamedMutex> Adopt(int fd);
  int presence_fd_ = -1;
  int owner_fd_ = -1;
  bool owned_ = false;
};

}  // namespace platform
