// What a run leaves in the emulated machine of the current platform root, as sorted lines a test
// compares with the outcome of an uninterrupted run: the values (with their types and bytes) below
// chosen registry keys, and the regular files (with their sizes) below chosen folders. Used by the
// tests that stop a run at some point and check that the next run completes it. Test thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/stores/registry.h"

namespace quorvas_test {

// A key whose values and sub keys (to a depth of 8) are part of the outcome.
struct OutcomeKey {
  HKEY root;
  const char* hive;  // the name the lines give it ("HKLM", "HKCU")
  std::wstring key;
};

// A folder whose regular files are part of the outcome, as "<prefix>/<relative path> <size>".
struct OutcomeFolder {
  std::filesystem::path folder;
  std::string prefix;
};

// Every value below the keys, as "<hive>\<key>\<name> <type> <hex bytes>", and every file below
// the folders, sorted. Values that count a run's own messages or hold machine facts a background
// probe writes best effort (the IPC counters, "HyperVState", "VtState") are left out: they are no
// record of what was installed.
std::vector<std::string> MachineOutcome(const std::vector<OutcomeKey>& keys, const std::vector<OutcomeFolder>& folders);

// The lines each side has that the other lacks, as a message ("" when both are the same).
std::string OutcomeDifference(const std::vector<std::string>& expected, const std::vector<std::string>& found);

}  // namespace quorvas_test
