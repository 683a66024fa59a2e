// Shared helpers of the probe tests: a fresh machine per test with the product set up, fixture
// trees for the "/sys_root" setting, small scripts standing in for the product's programs, and a
// copy of this test program under another file name for the once-per-process rules.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "support/files.h"
#include "support/test_root.h"
#include "support/wait_for.h"

namespace probe_test {
namespace fs = std::filesystem;
using quorvas_test::ReadFile;

inline void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline size_t CountLines(const fs::path& path) {
  const std::string text = ReadFile(path);
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// A shell script at a host path, executable.
inline void WriteScript(const fs::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

inline std::string RegTool() { return (quorvas_test::BinDir() / "quorvas-reg").string(); }

class ProbeTest : public quorvas_test::RootTest {
 protected:
  void SetUp() override { MultiInst::Init(L"Quorvas"); }

  // A fresh fixture tree used as "/sys_root".
  fs::path SysRoot() {
    const fs::path tree = root_.path() / "sysroot";
    fs::create_directories(tree);
    platform::SetSetting("/sys_root", tree.string());
    return tree;
  }

  static fs::path Host(const std::wstring& windows_path) { return platform::HostPath(windows_path); }
  static std::wstring VersionDir() {
    return MultiInst::GetComponentVersionDir(ComponentType::Application);
  }
};

// Runs one test of the "ProbeChild" suite in a copy of this program named `exe_name`, in the
// current machine; the child's exit code (0: passed).
// A hard link beside this program when the file system allows, else a copy in `folder`.
inline uint32_t RunChild(const std::string& test_name, const std::string& exe_name,
                         const fs::path& folder) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::string link_dir = (self.parent_path() / "probe-child-XXXXXX").string();
  fs::path copy;
  std::error_code ec;
  if (::mkdtemp(link_dir.data())) {
    copy = fs::path(link_dir) / exe_name;
    fs::create_hard_link(self, copy, ec);
    if (ec) {
      fs::remove_all(link_dir, ec);
      copy.clear();
    }
  }
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      if (!dir.empty()) fs::remove_all(dir, ignored);
    }
  } cleanup{copy.empty() ? fs::path() : copy.parent_path()};
  if (copy.empty()) {
    copy = folder / exe_name;
    fs::copy_file(self, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return 9999;
    ::chmod(copy.c_str(), 0755);
  }
  platform::StartOptions options;
  options.program = platform::WinPath(copy);
  options.arguments = {platform::FromUtf8("--gtest_filter=ProbeChild." + test_name)};
  ::setenv("QUORVAS_PROBE_CHILD", "1", 1);
  uint32_t error = 0;
  auto process = platform::Process::Start(options, &error);
  ::unsetenv("QUORVAS_PROBE_CHILD");
  if (!process) return 10000 + error;
  process->Wait(platform::kInfinite);
  return process->ExitCode();
}

inline bool InChild() { return std::getenv("QUORVAS_PROBE_CHILD") != nullptr; }

// Waits (real time, bounded) until `done` holds.
inline bool WaitFor(const std::function<bool()>& done, int max_ms = 10000) {
  return quorvas_test::WaitFor(done, std::chrono::milliseconds(max_ms));
}

}  // namespace probe_test
