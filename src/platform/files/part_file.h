// The temporary file a download streams into beside its target ("<prefix><hex>"), and the sweep of
// such files their writers left behind when they were killed.
//
// A part file holds a lock (byte 0, an open-file-description lock, platform/files/byte_lock.h) from
// before it has its name until its writer lets the last descriptor of it go, which the kernel does
// for a killed writer too. So a part that can be locked has no live writer, and the sweep removes
// only such parts: never one a running download (of this process or another) is writing.
//
// Safe form: the folder is opened through platform/files/safe_path.h (refused when another user could
// place names in it without the sticky bit); a part is made new (O_EXCL, never through a link),
// and the sweep opens each candidate with OpenSafeFileAt (never a link, a FIFO, a device or a file
// of another user) and removes only the entry it locked. The sweep looks at a bounded number of
// entries and removes a bounded number. Any thread; no state kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files/safe_path.h"

namespace platform {

struct PartFile {
  std::filesystem::path path;  // the part's name (host path)
  UniqueFd fd;                 // open for writing, at offset 0
  UniqueFd lock;               // the same open file: holds the lock until it is closed
};

// Makes a new, empty, locked part file "<prefix><12 hex digits>" in `folder` (mode 0666 less the
// umask, as the target would have it). False with errno set when it cannot be made.
bool CreatePartFile(const std::filesystem::path& folder, std::string_view prefix, PartFile& part);

// The most entries of the folder one sweep looks at, and the most parts it removes.
constexpr size_t kSweepMaxEntries = 4096;
constexpr size_t kSweepMaxRemoved = 16;

// Removes the parts named "<prefix>..." in `folder` that no writer holds (within the bounds
// above); returns how many went. A folder that cannot be opened safely is left alone (0).
size_t SweepStaleParts(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace platform
