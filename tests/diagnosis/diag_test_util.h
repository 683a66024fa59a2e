// Shared pieces of the diagnosis tests: the installer log started once per process, a watcher of
// the lines logged during a test, the product environment, and small file helpers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/backend_process.h"
#include "support/files.h"
#include "support/test_root.h"

namespace diag_test {

// Path of the installer log of this test process.
std::filesystem::path LogPath();
// The platform root the installer log was started in.
std::filesystem::path LogRoot();

// The messages logged between construction and Lines() (the text after "]: ").
class LogWatch {
 public:
  LogWatch();
  std::vector<std::string> Lines();

 private:
  uintmax_t offset_ = 0;
};

// A platform root per test, with the product environment initialised.
class ProductTest : public quorvas_test::RootTest {
 protected:
  void SetUp() override;
};

// A platform root per test, pointed at one local backend shared by the whole test program (its
// script and faults are cleared for every test); Posts() sees only this test's requests.
class BackendTest : public ProductTest {
 protected:
  void SetUp() override;
  static quorvas_test::BackendProcess& backend();
  // This test's requests to `path` (waiting until at least `at_least` of them are logged).
  std::vector<nlohmann::json> Posts(const std::string& path, size_t at_least = 0) const;

 private:
  size_t baseline_ = 0;
};

void WriteFile(const std::filesystem::path& path, const std::string& content);
using quorvas_test::ReadFile;
// Writes an executable shell script.
void WriteScript(const std::filesystem::path& path, const std::string& body);
// Waits (up to `seconds`) until `path` exists.
bool WaitForFile(const std::filesystem::path& path, int seconds = 10);
// Host path of a Windows path text.
std::filesystem::path Host(const std::wstring& windows_path);

}  // namespace diag_test
