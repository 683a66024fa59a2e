// A run's sync point: what the run has written so far (files, their folders, the registry hives'
// commits, links) is put on disk at one moment, before the mark that stands for it is written, so
// that a power cut can never keep the mark and lose what it stands for. One call syncs each file
// system that holds one of the given places once (syncfs), however many files were written there:
// the cost is one call per stage, not one per write. Callers: the install engine's thread, once
// before the product's done mark; any thread may call it.
// Guarantees: a place that is missing is skipped (nothing was written there); a place is opened
// without following a link at its last element and never blocks (a folder or a file opened
// read-only, non-blocking); every call is counted, so a test sees that the point was passed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct SyncOutcome {
  int file_systems = 0;  // file systems synced
  int error = 0;         // errno of the first sync that failed; 0 when none failed
  std::string failed;    // the place whose file system failed to sync
};

// Syncs the file system of every existing place in `places` once.
SyncOutcome SyncFileSystemsOf(const std::vector<std::filesystem::path>& places);

// How many times SyncFileSystemsOf ran in this process.
uint64_t SyncPointsPassed();

}  // namespace platform
