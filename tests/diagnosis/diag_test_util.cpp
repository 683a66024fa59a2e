/*
 * Shared helpers for the diagnosis tests. A global test environment starts the installer logger
 * once per process, under a root named by DIAG_LOG_ROOT or in a temporary folder of its own.
 * LogWatch keeps an offset into that log and later reads only the messages written after it.
 * BackendTest starts one backend process on first use, keeps it for every test, and counts each
 * test's requests from a baseline taken in SetUp. The file helpers create parent folders on
 * demand.
 */
#include "diag_test_util.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "platform/files/root.h"
#include "support/process_log.h"

namespace diag_test {
namespace fs = std::filesystem;

namespace {

// Starts the installer log once per process in a folder of its own; a crash child of the
// exception-logger tests names that folder through DIAG_LOG_ROOT.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* given = std::getenv("DIAG_LOG_ROOT");
    fs::path root;
    // A crash child is given its parent's folder through DIAG_LOG_ROOT and logs there. An empty
    // value counts as unset.
    if (given && *given) {
      root = given;
    } else {
      dir_ = std::make_unique<quorvas_test::TempDir>();
      root = dir_->path();
    }
    const char* previous = std::getenv("QUORVAS_ROOT");
    const std::string saved = previous ? previous : "";
    ::setenv("QUORVAS_ROOT", root.c_str(), 1);
    root_ = root;
    Logger::Instance().Init("quorvas_install", std::ios::app);
    path_ = platform::HostPath(Logger::Instance().path());
    if (previous) {
      ::setenv("QUORVAS_ROOT", saved.c_str(), 1);
    } else {
      ::unsetenv("QUORVAS_ROOT");
    }
  }
  static fs::path path() { return path_; }
  static fs::path root() { return root_; }

 private:
  std::unique_ptr<quorvas_test::TempDir> dir_;
  // Static, so LogPath() and LogRoot() need no instance.
  static inline fs::path path_;
  static inline fs::path root_;
};
::testing::Environment* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

fs::path LogPath() { return LogEnvironment::path(); }
fs::path LogRoot() { return LogEnvironment::root(); }

// The watch starts at the current end of the written log.
LogWatch::LogWatch() : offset_(quorvas_test::WrittenLogEnd(LogPath())) {}

std::vector<std::string> LogWatch::Lines() {
  size_t sentinel_at = 0;
  const std::optional<std::string> text = quorvas_test::ReadThroughNewSentinel(LogPath(), offset_, &sentinel_at);
  // Only the text before the new sentinel is parsed. Nothing read gives no lines.
  return text ? quorvas_test::LogMessages(text->substr(0, sentinel_at)) : std::vector<std::string>();
}

void ProductTest::SetUp() { MultiInst::Init(L"Quorvas"); }

namespace {
// Created on first use by backend() and kept for every later test, then reset when the program
// ends.
std::unique_ptr<quorvas_test::BackendProcess> g_shared_backend;

// Ends the shared backend with the test program.
class BackendEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { g_shared_backend.reset(); }
};
::testing::Environment* const kBackendEnv =
    ::testing::AddGlobalTestEnvironment(new BackendEnvironment);
}  // namespace

quorvas_test::BackendProcess& BackendTest::backend() {
  if (!g_shared_backend) {
    quorvas_test::BackendProcess::Options options;
    // The platform is configured per test in SetUp, against that test's own root.
    options.configure_platform = false;
    g_shared_backend = std::make_unique<quorvas_test::BackendProcess>(options);
  }
  return *g_shared_backend;
}

void BackendTest::SetUp() {
  ProductTest::SetUp();
  ASSERT_TRUE(backend().ok());
  backend().ConfigurePlatform();
  backend().WriteScript(nlohmann::json::object());
  backend().WriteFaults(nlohmann::json::object());
  // Requests logged before this point belong to earlier tests, and Posts() skips them.
  baseline_ = backend().RequestLog().size();
}

std::vector<nlohmann::json> BackendTest::Posts(const std::string& path, size_t at_least) const {
  const std::vector<nlohmann::json> all = backend().RequestLog(baseline_ + at_least);
  std::vector<nlohmann::json> hits;
  for (size_t i = baseline_; i < all.size(); ++i) {
    if (all[i]["path"] == path) hits.push_back(all[i]);
  }
  return hits;
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void WriteScript(const fs::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

bool WaitForFile(const fs::path& path, int seconds) {
  // The check polls every 10 ms, seconds*100 times. An error from exists counts as "not there
  // yet".
  for (int i = 0; i < seconds * 100; ++i) {
    std::error_code ec;
    if (fs::exists(path, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

fs::path Host(const std::wstring& windows_path) { return platform::HostPath(windows_path); }

}  // namespace diag_test
