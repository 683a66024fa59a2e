/*
 * Gives the whole test process one log file, made under a temporary root once and removed at exit,
 * and lets tests read only what was logged after a point. Each read first logs a unique sentinel
 * and waits until that line appears in the file. That way every line queued before the read is
 * known to be written, and the text is cut at the sentinel line. LogWatch records the written end
 * when it is constructed, then filters sentinel lines out of its views.
 */
#include "support/process_log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/util/logger.h"
#include "platform/files/root.h"

namespace quorvas_test {
namespace fs = std::filesystem;

const fs::path& ProcessLogFile() {
  // This runs once per process, on the first call. The test environment makes that call happen
  // before any test starts.
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "quorvas-test-log-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    // log_root is static so the captureless atexit lambda can reach it.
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
    // At exit the logger is ended before its folder is removed.
    std::atexit([] {
      Logger::Instance().End();
      std::error_code ec;
      fs::remove_all(log_root, ec);
    });
    return file;
  }();
  return path;
}

// Returns true so the call can initialize a static at load time.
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

std::optional<std::string> ReadThroughNewSentinel(const fs::path& file, uint64_t offset, size_t* sentinel_at) {
  static std::atomic<int> counter{0};
  // The counter makes each sentinel unique, so an earlier call's sentinel never matches.
  const std::string sentinel = kSentinel + std::to_string(++counter);
  QLOG("{}", sentinel);
  // The loop tries 500 times, 10 ms apart, which gives about 5 s before the read fails.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream read;
    read << in.rdbuf();
    std::string text = std::move(read).str();
    const size_t end = text.find("]: " + sentinel + "\n");
    if (end != std::string::npos) {
      *sentinel_at = text.rfind('\n', end) + 1;
      // This keeps the text through the sentinel's line feed: 9 + 3 + 15 + 1 = 28 bytes in the
      // example.
      text.resize(end + 3 + sentinel.size() + 1);
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "log sentinel never appeared";
  return std::nullopt;
}

uint64_t WrittenLogEnd(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // A missing file counts as size 0.
  const uint64_t from = ec ? 0 : size;
  size_t sentinel_at = 0;
  const std::optional<std::string> text = ReadThroughNewSentinel(file, from, &sentinel_at);
  // The offset lands just past this call's sentinel line, so the next read starts after it.
  return text ? from + text->size() : from;
}

std::vector<std::string> LogMessages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string message = MessageOf(line);
    // Sentinel lines from any read are dropped.
    if (message.rfind(kSentinel, 0) != 0) messages.push_back(std::move(message));
  }
  return messages;
}

// Lines queued before construction (the log's start banner, a caller's earlier lines) are written
// first: the watch starts after them.
LogWatch::LogWatch() : offset_(WrittenLogEnd(ProcessLogFile())) {}

std::string LogWatch::Text() {
  size_t sentinel_at = 0;
  const std::optional<std::string> text = ReadThroughNewSentinel(ProcessLogFile(), offset_, &sentinel_at);
  // Only the lines before this read's sentinel line are returned.
  return text ? text->substr(0, sentinel_at) : std::string();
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

std::vector<std::string> LogWatch::Messages() { return LogMessages(Text()); }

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
  // The count does not overlap: "aaa" holds "aa" once.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace quorvas_test
