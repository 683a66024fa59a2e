#include "support/process_log.h"
#include "config/config_test_util.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "platform/files/root.h"
#include "platform/base/text.h"

// The spawned tool gets this process's environment.
extern char** environ;

namespace config_test {
namespace fs = std::filesystem;

void ConfigTest::SetUp() {
  MultiInst::Init(L"Quorvas");
  ResetInstallStateForTesting();
}

void ConfigTest::SetDrives(const nlohmann::json& drives) {
  ASSERT_TRUE(platform::SetSetting("/drives", drives));
  ASSERT_TRUE(platform::SetSetting("/elevated", true));  // opening volumes needs the rights
}

// Parent folders are created first; the file is truncated and written in binary mode, so the bytes
// land unchanged.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the tool's exit code, or -1 if spawning or waiting fails or the child did not exit
// normally.
int RunStamp(const std::vector<std::string>& args) {
  const std::string program = (quorvas_test::BinDir() / "quorvas-stamp").string();
  std::vector<char*> argv;
  // posix_spawn takes non-const pointers, and the strings outlive the child because waitpid waits
  // for it below.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Flags come first, then the input, the output and the JSON text; callers also pass "@path" as the
// JSON argument.
std::wstring StampedInstaller(const fs::path& folder, const std::string& json,
                              const std::vector<std::string>& flags) {
  const fs::path input = folder / "plain.exe";
  const fs::path output = folder / "QuorvasInstaller.exe";
  std::string body = "MZ\x90";
  body.push_back('\0');
  body += "fake installer body, long enough to hold a trailer";
  // Pads the body to exactly 60 bytes.
  body.resize(60, '.');
  WriteFile(input, body);
  std::vector<std::string> args = flags;
  args.push_back(input.string());
  args.push_back(output.string());
  args.push_back(json);
  // EXPECT rather than ASSERT, so the test carries on and its later checks show what is missing.
  EXPECT_EQ(RunStamp(args), 0);
  return platform::WinPath(output);
}

void MakeInstalled(const std::wstring& version) {
  const std::wstring app_key = MultiInst::GetRegKey(ComponentType::Application);
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, app_key, L"Version", version));
  const std::wstring folder = MultiInst::GetComponentVersionDir(ComponentType::Application);
  WriteFile(platform::HostPath(folder + L"\\QuorvasStore.exe"), "store");
  WriteFile(platform::HostPath(folder + L"\\Quorvas.exe"), "main");
  const std::wstring app = MultiInst::GetComponentDir(ComponentType::Application);
  WriteFile(platform::HostPath(app + L"\\QuorvasLauncher.exe"), "launcher");
  WriteFile(platform::HostPath(app + L"\\Uninstall.exe"), "uninstaller");
}

}  // namespace config_test
