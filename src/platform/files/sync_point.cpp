/*
 * Adds one to the call count first, then opens each non-empty place without following a last link
 * and without blocking, and calls syncfs once per device id, so many places on one file system
 * cost one sync. Places that cannot be opened are skipped without a word.
 */
#include "platform/files/sync_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "platform/base/fd_io.h"

namespace platform {
namespace {

std::atomic<uint64_t> g_sync_points{0};

}  // namespace

SyncOutcome SyncFileSystemsOf(const std::vector<std::filesystem::path>& places) {
  g_sync_points.fetch_add(1);
  SyncOutcome outcome;
  std::set<dev_t> synced;
  for (const std::filesystem::path& place : places) {
    if (place.empty()) continue;
    const int fd = RetryOnEintr(
        [&] { return ::open(place.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); });
    if (fd < 0) continue;  // missing (nothing written there) or not ours to open
    struct stat st {};
    // insert(...).second is true only for a device not seen yet in this call; a place whose fstat
    // fails is not synced.
    if (::fstat(fd, &st) == 0 && synced.insert(st.st_dev).second) {
      if (::syncfs(fd) == 0) {
        ++outcome.file_systems;
      } else if (outcome.error == 0) {
        outcome.error = errno;
        outcome.failed = place.string();
      }
    }
    ::close(fd);
  }
  return outcome;
}

uint64_t SyncPointsPassed() { return g_sync_points.load(); }

}  // namespace platform
