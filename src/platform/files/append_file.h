// Files the run appends lines to at a path a setting (or its environment override) names: the
// analytics events' copy ("report.log_file"), the fake programs' record file ("fake.record_file").
// Such a path may lie in a folder other local users can write, so the file is opened through the
// one safe form (safe_path.h): its folder is walked from "/" without following a link and must be
// of an accepted owner and writable by others only when sticky; the file itself is never a link,
// a FIFO (the open never blocks), a device or a file with more than one name, and is owned by
// root or the effective user; a missing one is made with `mode`. Any thread; no state is kept.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/files/safe_path.h"

namespace platform {

// The file `path` opened write-only for appending (O_APPEND), or none and the cause
// ("<path>: a link", "<path>: not a plain file", "<folder>: owned by uid 65534", ...). A relative
// path is taken from the current folder.
SafePlace OpenAppendFile(const std::filesystem::path& path, mode_t mode);

}  // namespace platform
