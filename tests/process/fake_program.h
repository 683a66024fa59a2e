// Helpers of the process tests: copies of quorvas-fake under product file names, with their
// sidecar scripts, and the records they write.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "platform/files/root.h"
#include "support/test_root.h"

namespace proc_test {
namespace fs = std::filesystem;

// A folder of fake programs plus the record file they append to (QUORVAS_FAKE_LOG is set for
// the lifetime of the object). Folder and record are open to every user so that a program
// started as the unprivileged user can run and record too.
class FakePrograms {
 public:
  FakePrograms() {
    ::chmod(dir_.path().c_str(), 0755);
    record_ = dir_.path() / "records.jsonl";
    std::ofstream(record_).flush();
    ::chmod(record_.c_str(), 0666);
    ::setenv("QUORVAS_FAKE_LOG", record_.c_str(), 1);
  }
  ~FakePrograms() { ::unsetenv("QUORVAS_FAKE_LOG"); }

  // Copies quorvas-fake to <dir>/<name>, with a sidecar script when `script` is not null.
  fs::path Install(const std::string& name, const nlohmann::json& script = nullptr) {
    fs::path target = dir_.path() / name;
    fs::copy_file(quorvas_test::BinDir() / "quorvas-fake", target,
                  fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
    if (!script.is_null()) {
      std::ofstream(target.string() + ".fake.json") << script.dump();
    }
    return target;
  }
  // The Windows path text of a host path (Z:\...).
  static std::wstring Win(const fs::path& host) { return platform::WinPath(host); }

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // Waits (real time, bounded) until at least `n` records exist.
  std::vector<nlohmann::json> WaitRecords(size_t n) const {
    for (int i = 0; i < 500; ++i) {
      auto records = Records();
      if (records.size() >= n) return records;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Records();
  }

  const fs::path& dir() const { return dir_.path(); }

 private:
  quorvas_test::TempDir dir_;
  fs::path record_;
};

// True once /proc/<pid> is gone (ended and reaped), waiting at most about `ms` real time.
inline bool GoneWithin(uint32_t pid, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !fs::exists("/proc/" + std::to_string(pid));
}

// Ends a fake program that a test left running (it is reaped in the background).
inline void Kill(uint32_t pid) {
  if (auto process = platform::Process::Open(pid)) process->Terminate();
}

}  // namespace proc_test
