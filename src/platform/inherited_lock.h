// A lock file whose lock a started program inherits, so that the lock is held as long as that
// program runs, also after the process that took it has ended (a run ended by a signal while the
// program still ran). The next process that wants the same lock waits for it, and can name the
// program that holds it by the pid written into the file.
//
//   auto lock = platform::InheritedLock::Open(host_path, &error);
//   if (lock->Take(std::chrono::seconds(1))) {
//     options.inherit_fd = lock->fd();             // the program holds it too
//     auto program = platform::Process::Start(options, &error);
//     lock->SetHolderPid(program->id());
//   } else if (errno == ETIMEDOUT) { ... lock->HolderPid() ... }
//
// The lock is an open-file-description lock on the file's first byte (platform/byte_lock.h): a
// forked child shares it, and it vanishes when the last descriptor of it is closed, also when its
// holders are killed. A program that hands the descriptor on to a program of its own (without
// closing it) keeps the lock held for that one too. The file is opened close-on-exec, never
// through a link, and must be a plain file. One object belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform {

class InheritedLock {
 public:
  // Opens `path`, making it (mode 0644) when missing. nullptr with `*error` the errno when it
  // cannot be opened or is no plain file (ELOOP for a link, EINVAL for anything else).
  static std::unique_ptr<InheritedLock> Open(const std::filesystem::path& path, int* error);
  ~InheritedLock();  // closes this descriptor: a program that inherited the lock keeps it
  InheritedLock(const InheritedLock&) = delete;
  InheritedLock& operator=(const InheritedLock&) = delete;

  // Takes the lock, waiting at most `limit` (injectable clock). False with errno ETIMEDOUT while
  // another holder keeps it, or another errno when the lock cannot be taken.
  bool Take(std::chrono::milliseconds limit);
  // The pid the last holder wrote (SetHolderPid), 0 when none or unreadable.
  uint32_t HolderPid() const;
  // Writes `pid` as the holder; 0, or the errno of the failed write.
  int SetHolderPid(uint32_t pid);
  // The descriptor to hand to the program (platform::StartOptions::inherit_fd).
  int fd() const { return fd_; }

 private:
  explicit InheritedLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
