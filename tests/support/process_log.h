// The installer's logger in a test program: started on first use, once per process, in a platform
// root of its own that outlives the per-test roots, so every test's lines land in one file. It is
// ended (and its root removed) at exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvas_test {

// The host path of the process's log file.
const std::filesystem::path& ProcessLogFile();

// Registers a test environment that starts the log before the program's first test, so that no
// test's root or clock is in force when it starts. Once per program, at namespace scope:
//   const bool kLogFirst = quorvas_test::StartLogBeforeTests();
bool StartLogBeforeTests();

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
