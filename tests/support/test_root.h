// Platform roots and folders of tests.
//
// Every test program has a temporary platform root of its own: the common test main
// (test_main.cpp) makes one before the tests run, names it in QUORVAS_ROOT (child processes
// inherit it) and removes it at the end, unless the program was started with a root named (a test
// that runs its own program as a child hands its root down that way). So nothing a test does
// reaches the platform root of the user who runs the tests ($XDG_DATA_HOME or
// $HOME/.local/share). A test that wants a fresh machine of its own sets one with TempRoot
// (RootTest); a test of the default root sets HOME and XDG_DATA_HOME to temporary folders with
// ScopedEnv. The test thread uses these; the environment is changed for the whole process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorvas_test {

// One variable of the environment set (a value) or unset (nullopt) for a scope, its earlier state
// restored at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A fresh emulated machine: a temporary platform root (mode 0700) set as QUORVAS_ROOT, its
// settings pointing every backend and collector at a closed loopback port; removed at the end,
// and the earlier QUORVAS_ROOT restored.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<ScopedEnv> root_var_;
};

// A test fixture that gives every test its own platform root.
class RootTest : public ::testing::Test {
 protected:
  TempRoot root_;
};

// A fresh empty temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The build's program folder (build/bin).
std::filesystem::path BinDir();

}  // namespace quorvas_test
