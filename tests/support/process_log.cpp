#include "support/process_log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/util/logger.h"
#include "platform/root.h"

namespace quorvas_test {
namespace fs = std::filesystem;

const fs::path& ProcessLogFile() {
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "quorvas-test-log-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    static std::string log_root = made ? made : "";
    const char* previous = std::getenv("QUORVAS_ROOT");
    const std::string saved = previous ? previous : "";
    ::setenv("QUORVAS_ROOT", log_root.c_str(), 1);
    Logger::Instance().Init("quorvas_install", std::ios::app);
    fs::path file = platform::HostPath(Logger::Instance().path());
    if (previous) {
      ::setenv("QUORVAS_ROOT", saved.c_str(), 1);
    } else {
      ::unsetenv("QUORVAS_ROOT");
    }
    std::atexit([] {
      Logger::Instance().End();
      std::error_code ec;
      fs::remove_all(log_root, ec);
    });
    return file;
  }();
  return path;
}

bool StartLogBeforeTests() {
  class LogEnvironment : public ::testing::Environment {
   public:
    void SetUp() override { ProcessLogFile(); }
  };
  ::testing::AddGlobalTestEnvironment(new LogEnvironment);
  return true;
}


namespace {
constexpr char kSentinel[] = "test sentinel ";

std::string MessageOf(const std::string& line) {
  const size_t at = line.find("]: ");
  return at == std::string::npos ? line : line.substr(at + 3);
}
}  // namespace

LogWatch::LogWatch() {
  std::error_code ec;
  const auto size = fs::file_size(ProcessLogFile(), ec);
  offset_ = ec ? 0 : size;
}

std::string LogWatch::Text() {
  static std::atomic<int> counter{0};
  const std::string sentinel = kSentinel + std::to_string(++counter);
  QLOG("{}", sentinel);
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(ProcessLogFile(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = text.find("]: " + sentinel + "\n");
    if (end != std::string::npos) return text.substr(0, text.rfind('\n', end) + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "log sentinel never appeared";
  return {};
}

std::vector<std::string> LogWatch::Lines() {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && MessageOf(line).rfind(kSentinel, 0) != 0) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> LogWatch::Messages() {
  std::vector<std::string> messages;
  for (const auto& line : Lines()) messages.push_back(MessageOf(line));
  return messages;
}

int LogWatch::Count(const std::string& message) {
  int n = 0;
  for (const auto& m : Messages()) n += (m == message);
  return n;
}

int LogWatch::CountPrefix(const std::string& prefix) {
  int n = 0;
  for (const auto& m : Messages()) n += (m.rfind(prefix, 0) == 0);
  return n;
}

size_t LogWatch::Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace quorvas_test
