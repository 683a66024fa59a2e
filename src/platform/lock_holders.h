// Who holds a byte lock on a file, for the lock files that several local users share (the named
// mutexes under <root>/ipc/): a lock there counts only when its holder is a trusted user (the rule
// of platform/logon.h: root, this process's user or the logon user), so another user who can open
// the file cannot make a mutex look held. Any thread; no state is kept between calls.
//
// How holders are found: open-file-description locks carry no pid (/proc/locks and F_OFD_GETLK
// show -1), so the locks are looked up in /proc/<pid>/fdinfo/<fd>, whose "lock:" lines name the
// locks of that descriptor's open file description by device, inode and byte range; the holder's
// user is the effective uid of /proc/<pid>/status. Both are read through a descriptor of the
// /proc/<pid> folder, so a pid reused meanwhile is never mixed up with the process that held the
// lock. Only descriptors whose link text names the same file as ours are read in the first pass
// (the link text is read, never followed); when that pass does not account for every lock that
// /proc/locks lists on the byte, every descriptor is read. The scan is bounded (processes,
// descriptors per process, bytes per file, holders kept) and runs only when a lock was seen.
//
// What it cannot tell, it says: a caller that is not root cannot read the descriptors of other
// users' processes, so a lock it cannot attribute leaves the answer incomplete; callers then
// count the byte as held (the conservative answer) and log that.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct LockHolder {
  pid_t pid = 0;
  uid_t uid = 0;  // effective uid of the process
};

struct ByteLockHolders {
  // Processes of trusted users that hold a lock on the byte through another open file description
  // than the caller's (this process included, for its other descriptions).
  std::vector<LockHolder> trusted;
  // Holders of other users, one per open file description found (at most kMaxHolders).
  std::vector<LockHolder> untrusted;
  // Every lock on the byte, other than the caller's own, belongs to a holder listed above.
  bool complete = false;

  static constexpr size_t kMaxHolders = 16;

  // Whether the byte counts as held: a trusted holder, or a lock that could not be attributed.
  bool Counts() const { return !trusted.empty() || !complete; }
  // "pid 12 (uid 0), pid 34 (uid 1000)" for the trusted holders, "pid 56 (uid 65534)" for the
  // others; bounded, for log lines.
  static std::string List(const std::vector<LockHolder>& holders);
};

// The holders of locks on byte `byte` of the file open as `fd` that would stop an exclusive lock
// there, not counting locks of `fd`'s own open file description. With `stop_at_trusted` the scan
// ends at the first trusted holder (then `untrusted` and `complete` say nothing).
ByteLockHolders FindByteLockHolders(int fd, off_t byte, bool stop_at_trusted);

}  // namespace platform
