// Locks on single bytes of a file, as the cross-process parts of the named mutex and the shared
// slot use them: open-file-description locks (F_OFD_*), so they belong to the open file, two
// descriptors of one process (or two threads) count as separate holders, and every lock vanishes
// when the last descriptor of its file description is closed, also when the holder is killed.
// At the end, the one lock on a whole file (LockWholeWithin, flock(2)), which a folder can take
// too and which belongs to the open file the same way.
// Any thread; the calls act on the descriptor they are given and keep no state.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>

namespace platform {

// Sets a lock of `type` (F_RDLCK, F_WRLCK or F_UNLCK) on byte `byte` of `fd`. Without `wait` it
// fails at once (errno EAGAIN or EACCES) when another description holds a conflicting lock; with
// `wait` it blocks until the lock is free. Interrupted calls are repeated. False with errno set
// on failure.
bool LockByte(int fd, short type, off_t byte, bool wait = false);

// LockByte that waits at most `limit` (on the injectable clock, polling with a growing pause of up
// to 20 ms), so a process of another user that holds the byte cannot hang the caller. False with
// errno ETIMEDOUT when the time is up.
bool LockByteWithin(int fd, short type, off_t byte, std::chrono::milliseconds limit);

// Whether a lock of another open file description would stop an exclusive lock on `byte` of
// `fd`. True also when the question cannot be answered (a holder is assumed).
bool OthersHoldByte(int fd, off_t byte);

// The lock of another open file description that would stop an exclusive lock on `byte` of
// `fd`: F_UNLCK when there is none, F_WRLCK when an exclusive lock is held (then no other lock
// can be), F_RDLCK when only shared locks are; -1 with errno set when it cannot be told. Needs
// no write access: a descriptor opened for reading can ask.
short ConflictingLock(int fd, off_t byte);

// An exclusive flock(2) lock on the whole of `fd` (a folder opened for reading too), for a short
// step that processes of every user share: it belongs to the open file description, so a caller
// that needs it against other threads of its own process opens a descriptor of its own. It waits
// at most `limit` like LockByteWithin, as any user who can read the file can hold it. False with
// errno ETIMEDOUT when the time is up, or the errno of flock. Released by closing the descriptor.
bool LockWholeWithin(int fd, std::chrono::milliseconds limit);

}  // namespace platform
