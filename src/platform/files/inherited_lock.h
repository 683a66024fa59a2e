// A lock file whose lock a started program inherits, so that the lock is held as long as that
// program runs, also after the process that took it has ended (a run ended by a signal while the
// program still ran). The next process that wants the same lock waits for it, and can name who
// holds it by what the holder wrote into the file: a program's pid, or the pid of the process that
// took it and has not started its program yet.
//
//   auto lock = platform::InheritedLock::Open(folder, "name.lock", &cause);
//   if (lock->Take(std::chrono::seconds(1))) {
//     lock->SetHolder(getpid(), platform::LockHolder::kTaker);
//     options.inherit_fd = lock->fd();             // the program holds it too
//     auto program = platform::Process::Start(options, &error);
//     lock->SetHolder(program->id(), platform::LockHolder::kProgram);
//     ... program ends ...
//     lock->Remove();                              // no lock file is left behind
//   } else if (errno == ETIMEDOUT) { ... lock->Holder() ... }
//
// The lock is an open-file-description lock on the file's first byte (platform/files/byte_lock.h): a
// forked child shares it, and it vanishes when the last descriptor of it is closed, also when its
// holders are killed. A program that hands the descriptor on to a program of its own (without
// closing it) keeps the lock held for that one too.
//
// Only the effective user's own processes can hold it: the folder is opened by the safe walk
// (platform/files/safe_path.h) and the file is the user's alone (mode 0600); one of another owner or
// mode, a link or anything that is no plain file is removed and made anew (OpenPrivateFileAt),
// so no lock another user takes can stand for a holder. A lock taken on a file that was removed
// meanwhile (by a holder that finished) is let go and taken on the file now at the name. The
// file is opened close-on-exec. One object belongs to one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/files/safe_path.h"

namespace platform {

// Who wrote the pid into a lock file.
enum class LockHolder {
  kNone,     // nothing written, or not readable
  kTaker,    // the process that took the lock, before it started its program
  kProgram,  // the started program
};

struct LockHolderInfo {
  LockHolder kind = LockHolder::kNone;
  uint32_t pid = 0;
};

class InheritedLock {
 public:
  // Opens the lock file `name` in `folder` (made, 0755 for what is missing, when missing). nullptr
  // with `*cause` when it cannot be opened. `*replaced` (when given) is why an entry found at the
  // name was removed first ("" when none was).
  static std::unique_ptr<InheritedLock> Open(const std::filesystem::path& folder, const std::string& name,
                                             std::string* cause, std::string* replaced = nullptr);
  ~InheritedLock();  // closes this descriptor: a program that inherited the lock keeps it
  InheritedLock(const InheritedLock&) = delete;
  InheritedLock& operator=(const InheritedLock&) = delete;

  // Takes the lock, waiting at most `limit` (injectable clock). False with errno ETIMEDOUT while
  // another holder keeps it, or another errno when the lock cannot be taken.
  bool Take(std::chrono::milliseconds limit);
  // What the last holder wrote (SetHolder); kNone when nothing or unreadable.
  LockHolderInfo Holder() const;
  // Writes `pid` as the holder of `kind`; 0, or the errno of the failed write.
  int SetHolder(uint32_t pid, LockHolder kind);
  // Removes the file while the lock is held, so that the next taker makes a new one; 0 or the
  // errno. Whoever waits on the removed file takes the new one (Take).
  int Remove();
  // The descriptor to hand to the program (platform::StartOptions::inherit_fd).
  int fd() const { return file_.get(); }

 private:
  InheritedLock(UniqueFd folder, UniqueFd file, std::string name, std::filesystem::path shown)
      : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)), shown_(std::move(shown)) {}
  // Whether file_ is still the file at the name.
  bool StillNamed() const;

  UniqueFd folder_;
  UniqueFd file_;
  std::string name_;
  std::filesystem::path shown_;
};

}  // namespace platform
