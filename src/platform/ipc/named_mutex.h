// Named mutexes of the emulated machine. A mutex exists while some process holds a handle to it;
// it vanishes when the last holder closes it or dies. Any thread.
//
// Where they live: each trusted user (root, this user and the logon user: platform/process/logon.h)
// keeps the handles it holds in a folder of its own, <root>/ipc/<scope>.u<uid>/<name>.mutex/
// ("global" for "Global\<name>", "local-<session>" for "Local\<name>" and an unprefixed name),
// which that user owns and nobody else may write (platform/ipc/ipc_channel.h). In it every handle is
// one file, "0" ... "63", held with an exclusive open-file-description lock on byte 0 (so a
// killed holder releases it) and readable by every user, so the handles of root and of its logon
// user see each other; "guard" (mode 0600) makes one user's joins one at a time.
//
// What counts: a handle file counts only while an exclusive lock is on its byte 0. Only a process
// that opened the file for writing can take one, that is its owner or root; a file is made with
// mode 0600, locked and only then opened to readers, and a slot is never locked again in place:
// a handle takes a fresh file renamed over the slot. So nothing another user can do (open and
// lock what it can read, keep descriptors across an exec of a set-uid program, run many
// processes, plant objects in the sticky ipc/ folder) makes a mutex exist, held or unusable for a
// trusted caller, and no other process is ever looked at: the owner of a file, checked on its
// descriptor, says whose handle it is. Another user's object where root's own folder belongs is
// moved aside by root; one where another trusted user's folder belongs is passed over, and the
// notes say so.
//
// Of two trusted creators that come at once exactly one creates the mutex: each joins first (its
// file is locked and in place), stamps its handle from the machine's monotonic clock (the same for
// a process in a time namespace of its own: the namespace's offset is taken out) and then looks
// for the others, and a handle counts against a creator only when it joined earlier (the earlier stamp,
// then the lower uid). A creator that missed the other in its look joined first; two that saw
// each other compare the same two stamps. Creators of one user also take "guard" first.
//
// A creator that finds another trusted user's handle still joining (in its slot, its stamp not yet
// written: a few system calls) waits for that join to end for as long as the joining process
// lives, and reads the handle only then: before its stamp is written nobody can tell which of the
// two came first, so a bound here would let both give way. A killed joiner ends the wait; a
// stopped one holds it, as it holds the mutex. Only a trusted user can hold that byte.
//
// A process that cannot tell its time namespace's offset (no /proc, or a time namespace made for
// its children that it did not enter) takes no handle: ERROR_NOT_SUPPORTED, the failure naming
// the cause, rather than a stamp that could order it wrongly.
//
// Every other wait is bounded: the guard is waited for at most kLockWaitMs (on the injectable
// clock); then the call fails with ERROR_TIMEOUT (1460).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Why Create or Open gave no handle, beyond the Win32 code: "<path>: <why>", the path that failed
// (a mutex folder or file, a scope folder or a folder above it) and the cause, so a caller can say
// in one line what went wrong. Empty when the call did not fail at a path (a bad name, success, or
// an Open that found no mutex).
struct NamedMutexFailure {
  std::string cause;
  // What the call saw, "; "-separated and bounded, for the caller's log whether or not the call
  // failed: "<file>: presence byte held by pid 12 (uid 0)" (the handle that made the mutex exist;
  // the pid is the one its owner wrote in the file), and places of trusted users that another
  // user made first ("<path>: owned by uid 65534 ..."). Empty when there was nothing to say.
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
  // other handle holds it.
  bool TryLock();
  void Unlock();
  bool owned() const { return owned_; }

 private:
  NamedMutex(bool global, std::string base, int fd, dev_t dev, ino_t ino, uint64_t stamp)
      : fd_(fd), global_(global), base_(std::move(base)), dev_(dev), ino_(ino), stamp_(stamp) {}
  int fd_ = -1;        // this handle's file: byte 0 always, byte 1 while owned
  bool global_ = false;
  std::string base_;   // the name without its prefix
  dev_t dev_ = 0;      // the file, so the look for other handles passes over this one
  ino_t ino_ = 0;
  uint64_t stamp_ = 0;  // when this handle joined (kept when it moves to a fresh file)
  bool owned_ = false;
};

// Tests only: `hook` runs in every Create between its join and its look for other handles (nullptr
// for none), so a test can hold two creators at the moment they race.
void SetNamedMutexJoinHookForTest(void (*hook)());
// Tests only: `hook` runs in every join between its file taking its slot and its stamp being
// written (nullptr for none), so a test can hold a creator while its handle is still joining.
void SetNamedMutexInSlotHookForTest(void (*hook)());

// The folder where `uid` keeps its handles of the mutex `name` (for tests and logs); empty for a
// bad name.
std::filesystem::path NamedMutexFolder(std::string_view name, uid_t uid);

}  // namespace platform
