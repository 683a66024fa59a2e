#include "platform/shared_slot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "platform/byte_lock.h"
#include "platform/root.h"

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
  return Root() / "ipc" / "idslot" / fmt::format("{}-{}.slot", ::getuid(), key);
}

SharedSlot::SharedSlot(const std::filesystem::path& file, size_t size) : size_(size) {
  if (size == 0 || size > static_cast<size_t>(kGuardByte)) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  // Lock waits are bounded: a holder that never lets go leaves this instance without the slot.
  if (!LockByteWithin(fd_, F_WRLCK, kGuardByte, kLockWait)) {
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
