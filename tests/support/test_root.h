// A fresh emulated machine per test: a temporary platform root set as QUORVAS_ROOT, removed at
// the end.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace quorvas_test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool had_previous_ = false;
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
