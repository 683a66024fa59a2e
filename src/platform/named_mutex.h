// Named mutexes of the emulated machine. "Global\<name>" lives in <root>/ipc/global/, "Local\<name>"
// and an unprefixed name in <root>/ipc/local-<session>/. A mutex exists while some process holds a
// handle to it; it vanishes when the last holder closes it or dies (open-file-description locks on
// a file, so a killed holder releases everything). Any thread.
//
// No call waits without end: the short cross-process step of Create and Open waits at most
// kLockWaitMs for a lock byte (on the injectable clock) and then fails with ERROR_TIMEOUT (1460),
// so a process of another user holding a byte of a shared mutex file cannot hang its callers;
// callers log that failure.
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
  // Whether some handle to the mutex exists.
  static bool Exists(std::string_view name);

  ~NamedMutex();  // CloseHandle: releases ownership and the handle
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Ownership without waiting: true when taken (or already held by this handle).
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
