// Helpers of the configuration tests: the installer log (started once per test program in a root
// of its own), a fixture with a fresh machine and the product environment, small registry and
// file helpers, and the trailer stamper.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/process_log.h"
#include "support/test_root.h"

namespace config_test {

// What the installer logged while a capture lives.
using LogCapture = quorvas_test::LogWatch;

// A fresh machine per test with the product environment set up for "Quorvas" and the installed
// state forgotten.
class ConfigTest : public quorvas_test::RootTest {
 protected:
  void SetUp() override;
  void SetDrives(const nlohmann::json& drives);
  LogCapture log_;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
using quorvas_test::ReadFile;

// Runs quorvas-stamp with `args`; its exit code.
int RunStamp(const std::vector<std::string>& args);
// A fake installer file (some bytes) stamped with `json` and `flags`; returns the Windows path
// text of the stamped copy.
std::wstring StampedInstaller(const std::filesystem::path& folder, const std::string& json,
                              const std::vector<std::string>& flags = {});

// Marks the product as installed in the registry and on disk (application version and its two
// programs).
void MakeInstalled(const std::wstring& version = L"5.1.0.3");

constexpr uint64_t kGiB = 1ull << 30;

}  // namespace config_test
