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
#include "platform/root.h"
#include "platform/text.h"

extern char** environ;

namespace config_test {
namespace fs = std::filesystem;

namespace {

const fs::path& LogFile() { return quorvas_test::ProcessLogFile(); }

uint64_t FileSize(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

LogCapture::LogCapture() { start_ = FileSize(LogFile()); }

std::vector<std::string> LogCapture::Lines() {
  static int counter = 0;
  const std::string marker = "config-test-marker-" + std::to_string(++counter);
  QLOG("{}", marker);
  std::string text;
  for (int i = 0; i < 500; ++i) {
    std::string all = ReadFile(LogFile());
    text = all.size() > start_ ? all.substr(start_) : std::string();
    if (text.find(marker) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.find(marker) == std::string::npos && !line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string> LogCapture::Messages() {
  std::vector<std::string> messages;
  for (const auto& line : Lines()) {
    const size_t pos = line.find("]: ");
    messages.push_back(pos == std::string::npos ? line : line.substr(pos + 3));
  }
  return messages;
}

bool LogCapture::HasMessage(const std::string& message) {
  for (const auto& m : Messages()) {
    if (m == message) return true;
  }
  return false;
}

void ConfigTest::SetUp() {
  MultiInst::Init(L"Quorvas");
  ResetInstallStateForTesting();
}

void ConfigTest::SetDrives(const nlohmann::json& drives) {
  ASSERT_TRUE(platform::SetSetting("/drives", drives));
  ASSERT_TRUE(platform::SetSetting("/elevated", true));  // opening volumes needs the rights
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int RunStamp(const std::vector<std::string>& args) {
  const std::string program = (quorvas_test::BinDir() / "quorvas-stamp").string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::wstring StampedInstaller(const fs::path& folder, const std::string& json,
                              const std::vector<std::string>& flags) {
  const fs::path input = folder / "plain.exe";
  const fs::path output = folder / "QuorvasInstaller.exe";
  std::string body = "MZ\x90";
  body.push_back('\0');
  body += "fake installer body, long enough to hold a trailer";
  body.resize(60, '.');
  WriteFile(input, body);
  std::vector<std::string> args = flags;
  args.push_back(input.string());
  args.push_back(output.string());
  args.push_back(json);
  EXPECT_EQ(RunStamp(args), 0);
  return platform::WinPath(output);
}

void MakeInstalled(const std::wstring& version) {
  const std::wstring app_key = MultiInst::GetRegKey(ComponentType::Application);
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, app_key, L"Version", version));
  const std::wstring folder = MultiInst::GetComponentVersionDir(ComponentType::Application);
  WriteFile(platform::HostPath(folder + L"\\QuorvasStore.exe"), "store");
  WriteFile(platform::HostPath(folder + L"\\Quorvas.exe"), "main");
}

}  // namespace config_test
