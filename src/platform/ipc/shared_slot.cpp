#include "platform/ipc/shared_slot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "platform/files/byte_lock.h"
#include "platform/files/root.h"
#include "platform/files/safe_path.h"

namespace platform {

namespace {

// Lock bytes of the slot file (beyond its data bytes): the guard of the opening step, the
// instance lock (shared by every instance) and the work lock.
constexpr off_t kGuardByte = 64;
constexpr off_t kInstanceByte = 65;
constexpr off_t kWorkByte = 66;
// How long opening waits for the locks of the other instances.
constexpr std::chrono::milliseconds kLockWait{2000};

}  // namespace

std::filesystem::path SharedSlot::PathFor(std::string_view key) {
  Root();  // a fresh root is made first, private to its user
  return RootPath() / "ipc" / "idslot" / fmt::format("{}-{}.slot", ::getuid(), key);
}

SharedSlot::SharedSlot(const std::filesystem::path& file, size_t size) : size_(size) {
  if (size == 0 || size > static_cast<size_t>(kGuardByte)) {
    cause_ = fmt::format("{}: size {} out of range", file.string(), size);
    return;
  }
  // The slot folder is shared by every user of the root (each adds files of their own); a folder
  // or file another user made, or a link, is not used: the run goes on without the slot.
  SafeDirOptions folder_options;
  folder_options.create = true;
  folder_options.mode = 01777;
  folder_options.parent_mode = 01777;
  SafePlace folder = OpenSafeDir(file.parent_path(), folder_options);
  if (!folder.ok()) {
    cause_ = folder.cause;
    return;
  }
  SafeFileOptions file_options;
  file_options.create = true;
  file_options.mode = 0600;
  SafePlace opened = OpenSafeFileAt(folder.fd.get(), file.filename().string(), file.parent_path(), file_options);
  if (!opened.ok()) {
    cause_ = opened.cause;
    return;
  }
  fd_ = opened.fd.release();
  // Reads and writes of the mapping wait normally; only the open itself was non-blocking.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  // Lock waits are bounded: a holder that never lets go leaves this instance without the slot.
  if (!LockByteWithin(fd_, F_WRLCK, kGuardByte, kLockWait)) {
    cause_ = fmt::format("{}: held by another process", file.string());
    ::close(fd_);
    fd_ = -1;
    return;
  }
  const off_t length = static_cast<off_t>(size);
  bool ready = false;
  if (LockByte(fd_, F_WRLCK, kInstanceByte, false)) {
    // No other instance holds the slot: it starts empty.
    ready = ::ftruncate(fd_, 0) == 0 && ::ftruncate(fd_, length) == 0 &&
            LockByte(fd_, F_RDLCK, kInstanceByte, false);
  } else {
    struct stat st {};
    ready = LockByteWithin(fd_, F_RDLCK, kInstanceByte, kLockWait) && ::fstat(fd_, &st) == 0 &&
            (st.st_size >= length || ::ftruncate(fd_, length) == 0);
  }
  LockByte(fd_, F_UNLCK, kGuardByte, false);
  if (ready) {
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map != MAP_FAILED) data_ = static_cast<uint8_t*>(map);
  }
  if (!data_) {
    if (cause_.empty()) cause_ = fmt::format("{}: could not be prepared or mapped", file.string());
    ::close(fd_);
    fd_ = -1;
  }
}

SharedSlot::~SharedSlot() {
  if (data_) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);  // releases this instance's locks
}

bool SharedSlot::TryLockWork() { return fd_ >= 0 && LockByte(fd_, F_WRLCK, kWorkByte, false); }

void SharedSlot::UnlockWork() {
  if (fd_ >= 0) LockByte(fd_, F_UNLCK, kWorkByte, false);
}

}  // namespace platform
