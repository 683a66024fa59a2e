// A folder of this process's own below a folder that several runs of the program share (the
// temporary "install-resources"), for files a run must not lose to another run: the 7-Zip
// library it loads. Each run's folder is "run-<pid>-<random>", beside it "run-<pid>-<random>.lock"
// whose lock (an open-file-description lock, platform/files/byte_lock.h) the process holds from before
// the folder is made until it ends, also when it is killed. The lock file is locked before it
// gets its name (made unnamed, then linked in), so no sweep ever finds it unlocked. A run removes only the folders whose
// lock it can take: those of runs that are gone, never one another live run uses.
//
//   std::filesystem::path own;
//   if (!platform::OwnRunFolder(parent, &own, &cause)) fail(cause);
//   ... write own / "7za.dll" ...
//   platform::SweepRunFolders(parent);   // at the next start: what ended runs left
//
// The shared folder is opened (made when missing, 0700) by the safe walk (platform/files/safe_path.h),
// so no element of it is a link or another user's; the run's folder is made new (0700) by this
// process. Any thread; the process-wide state is kept under a mutex.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace platform {

// This process's own folder below `parent`, made on the first call (later calls with the same
// parent give the same folder). False with `*cause` when the parent or the folder cannot be
// opened or made safely.
bool OwnRunFolder(const std::filesystem::path& parent, std::filesystem::path* folder, std::string* cause);

// What a sweep found.
struct SweepResult {
  int removed = 0;       // folders of ended runs removed
  int live = 0;          // folders of other runs that still live
  bool loose_removed = false;  // the other entries (left by older runs) were removed
};
// Removes below `parent` the run folders (and lock files) of runs that have ended: only names of
// the exact shape a run gives them ("run-<pid>-<16 lower-case hex digits>" and the same with
// ".lock"), never another name that starts with "run-". The other entries of the folder (files
// earlier versions left there) are removed only when no other run lives. This process's own folder is kept. At most 4096 entries are looked at; a folder that is
// missing or not safe is left alone.
SweepResult SweepRunFolders(const std::filesystem::path& parent);

// Removes this process's own folder and its lock file (at the end of a run); nothing when none
// was made.
void RemoveOwnRunFolder();

// Test hook: called by OwnRunFolder between making its lock file and locking it.
void SetRunFolderLockSeamForTesting(std::function<void()> seam);

}  // namespace platform
