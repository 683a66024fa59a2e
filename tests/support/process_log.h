// The installer's logger in a test program: started on first use, once per process, in a platform
// root of its own that outlives the per-test roots, so every test's lines land in one file. It is
// ended (and its root removed) at exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvas_test {

// The host path of the process's log file.
const std::filesystem::path& ProcessLogFile();

// Registers a test environment that starts the log before the program's first test, so that no
// test's root or clock is in force when it starts. Once per program, at namespace scope:
//   const bool kLogFirst = quorvas_test::StartLogBeforeTests();
bool StartLogBeforeTests();

// Logs a new sentinel line and waits (up to 5 s) until the writer thread has put it in `file`, the
// process's log. The text of `file` from `offset` through the sentinel line, whose start is stored
// in *sentinel_at; nullopt (and a test failure) when the line never appears.
std::optional<std::string> ReadThroughNewSentinel(const std::filesystem::path& file, uint64_t offset,
                                                  size_t* sentinel_at);
// The end of the log `file` once every line logged before the call is in it.
uint64_t WrittenLogEnd(const std::filesystem::path& file);
// The message parts (the text after "]: ") of the non-empty lines of a log text, without the
// sentinel lines.
std::vector<std::string> LogMessages(const std::string& text);

// What the process logged from construction on. Each read logs a sentinel line first and waits
// until the writer thread has put it in the file, so every line logged before the read is there.
class LogWatch {
 public:
  LogWatch();
  // The raw text, up to the sentinel line of this read.
  std::string Text();
  // Its non-empty lines, without the sentinel lines of earlier reads.
  std::vector<std::string> Lines();
  // The message parts (the text after "]: ") of those lines.
  std::vector<std::string> Messages();
  // How many messages equal `message` / start with `prefix`.
  int Count(const std::string& message);
  int CountPrefix(const std::string& prefix);
  bool HasMessage(const std::string& message) { return Count(message) > 0; }
  bool HasPrefix(const std::string& prefix) { return CountPrefix(prefix) > 0; }
  // How often `what` stands in `text`.
  static size_t Occurrences(const std::string& text, const std::string& what);

 private:
  uint64_t offset_ = 0;
};

}  // namespace quorvas_test
