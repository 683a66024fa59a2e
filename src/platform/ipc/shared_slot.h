// A small memory region shared by every running instance of one program for one user, as a
// named file mapping is on Windows: a file under <root>/ipc/idslot/ mapped shared, with byte-range
// locks (open-file-description locks, so threads of one process count as separate holders).
//
// Every open slot holds a shared instance lock; the instance that finds no other holder clears
// the region, so it starts at zero again once the last instance has ended. A second lock, the
// work lock, lets one instance at a time do the work the region's contents announce; it is
// released when its holder closes the slot or ends. Opening waits at most 2 s for the locks of
// the other instances (on the injectable clock): a holder that never lets go, such as a process of
// another user, leaves the slot unavailable instead of hanging the caller.
//
// The slot folder is shared by the users of a root; it and the slot file are opened through
// platform/files/safe_path.h, so a folder, file or link another user planted is never mapped: the slot is
// then not ok() and cause() says why.
//
// One object per instance; its methods are not for concurrent use from several threads. The
// region's bytes may be changed by other processes at any time: use atomic accesses on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

class SharedSlot {
 public:
  // The slot file named `key` (file-name characters only) of the current user.
  static std::filesystem::path PathFor(std::string_view key);

  // Opens (creating) and maps `size` bytes of the slot file; ok() tells whether it worked.
  SharedSlot(const std::filesystem::path& file, size_t size);
  ~SharedSlot();
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  bool ok() const { return data_ != nullptr; }
  // Why the slot is not ok() (the path and the reason), for the caller's log.
  const std::string& cause() const { return cause_; }
  uint8_t* data() const { return data_; }

  // The work lock, without waiting: true when this instance now holds it.
  bool TryLockWork();
  void UnlockWork();

 private:
  int fd_ = -1;
  size_t size_ = 0;
  uint8_t* data_ = nullptr;
  std::string cause_;
};

}  // namespace platform
