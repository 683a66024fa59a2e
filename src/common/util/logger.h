// The installer's one asynchronous file log, "quorvas_install.log" in the product's temporary
// folder. A call formats its whole line on the calling thread and queues it; one writer thread
// appends and flushes each line.
//
//   Logger::Instance().Log("download {} times, result {}", n, result);
//   QLOG("set channel id: {}", id);   // the same, shorter
//
// A fault that repeats is written once with a count: RepeatedLog for a loop on one thread,
// QLOG_COUNTED for a fault met again and again during the run (its count comes before the end
// banner). Logger::SetEndHook lets the program write the run's last line before that banner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ext/stdio_filebuf.h>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"

uint32_t LoggerThreadId();
// Whether two source-location function names are the same text (null reads as "").
bool SameFunction(const char* a, const char* b);

// What a log call carries besides its arguments, built implicitly at the call site from the
// format text: the calling thread and the caller's source location.
struct LogRecord {
  LogRecord(const char* format_text, uint32_t tid = LoggerThreadId(),
            const char* function = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
            uint32_t line_number = __builtin_LINE(), uint32_t column_number = 0)
      : format(format_text), thread_id(tid), line(line_number), column(column_number),
        file_name(file), function_name(function) {}

  std::string_view format;
  uint32_t thread_id;
  uint32_t line;
  uint32_t column;
  const char* file_name;
  const char* function_name;
};

namespace logger_detail {

// Arguments as the log writes them: wide texts as UTF-8, pointers as 0x-hex, the rest unchanged.
template <typename T>
decltype(auto) Arg(T&& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::wstring> || std::is_same_v<D, std::wstring_view> ||
                std::is_same_v<D, const wchar_t*> || std::is_same_v<D, wchar_t*>) {
    return platform::ToUtf8(std::wstring_view(value));
  } else if constexpr (std::is_pointer_v<D> && !std::is_same_v<D, const char*> &&
                       !std::is_same_v<D, char*>) {
    return static_cast<const void*>(value);
  } else {
    return std::forward<T>(value);
  }
}

// "operator()" (what the compiler names a lambda body) is written as "operator ()".
std::string_view FunctionName(const char* name, std::string& storage);

}  // namespace logger_detail

class Logger {
 public:
  static Logger& Instance();

  void Init(std::string_view name, std::ios::openmode mode);
  void End();

  template <typename... Args>
  void Log(LogRecord record, Args&&... args) {
    if (!enabled_.load(std::memory_order_relaxed)) return;
    const uint32_t pid = ProcessId();
    std::unique_lock<std::mutex> lock(mutex_);
    std::string message = FormatMessage(record.format, std::forward<Args>(args)...);
    std::string storage;
    std::string line = fmt::format("{}[{}.{}][{}]: {}", LinePrefix(), record.thread_id, pid,
                                   logger_detail::FunctionName(record.function_name, storage),
                                   message);
    queue_.push_back(std::move(line));
    cv_.notify_one();
  }

  // Like Log, for a fault met again and again during the run (a probe called for every event):
  // the first line of each message (with its function) is written, later equal ones are only
  // counted, and End writes each counted message once more with its count, before the end
  // banner: "WlanOpenHandle failed, error: 1062 (26 times in all)". Past kMaxCountedMessages
  // different messages, the lines are written as Log writes them.
  template <typename... Args>
  void LogCounted(LogRecord record, Args&&... args) {
    if (!enabled_.load(std::memory_order_relaxed)) return;
    std::string message = FormatMessage(record.format, std::forward<Args>(args)...);
    if (!CountAgain(record.function_name, message)) {
      Log(LogRecord("{}", record.thread_id, record.function_name, record.file_name, record.line), message);
    }
  }
  static constexpr size_t kMaxCountedMessages = 64;

  // The message of a log call: the format text filled by the arguments; a format text that does
  // not fit them is taken as it is.
  template <typename... Args>
  static std::string FormatMessage(std::string_view format, Args&&... args) {
    try {
      return fmt::format(fmt::runtime(format), logger_detail::Arg(std::forward<Args>(args))...);
    } catch (const fmt::format_error&) {
      return std::string(format);
    }
  }

  // Called by End before the end banner, while lines are still taken: the program logs the run's
  // outcome there. Set once, before the run; a later call replaces it.
  void SetEndHook(std::function<void()> hook);

  static std::string LinePrefix();
  void Enqueue(std::string text);

  // The log file path set by Init (empty before).
  std::wstring path() const { return log_path_; }
  bool enabled() const { return enabled_.load(); }

 private:
  Logger() = default;
  void WriterThread();
  void OpenStream(const std::filesystem::path& path, std::ios::openmode mode);
  static uint32_t ProcessId();
  // True when the message was met before (then counted); false when it is to be written.
  bool CountAgain(const char* function, const std::string& message);
  // The counted messages met more than once, each with its count, as the last lines.
  void WriteCounts();

  struct Counted {
    const char* function;  // a source location's function name: static storage
    std::string message;
    uint64_t count;
  };

  std::wstring log_path_;
  // The file is opened close-on-exec (child processes must not inherit the log), so the stream
  // sits on a buffer over our own descriptor. Guarded by mutex_ once the writer runs.
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> file_;
  std::ostream stream_{nullptr};
  bool stream_open_ = false;
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread writer_;
  std::once_flag init_once_;
  std::deque<std::string> queue_;
  std::mutex extras_mutex_;  // guards counted_ and end_hook_; never held with mutex_ taken first
  std::vector<Counted> counted_;
  std::function<void()> end_hook_;
};

// A fault repeated in a loop, written once with a count: the first line of a message is written;
// equal messages (same function, same text) that follow are only counted; a different message,
// Flush or the end of the object writes the repeated message once more with its count:
//   retry update api, http code: 0 error code: 7
//   retry update api, http code: 0 error code: 7 (15 times in all)
// One object belongs to one loop on one thread.
class RepeatedLog {
 public:
  RepeatedLog() = default;
  ~RepeatedLog() { Flush(); }
  RepeatedLog(const RepeatedLog&) = delete;
  RepeatedLog& operator=(const RepeatedLog&) = delete;

  template <typename... Args>
  void Log(LogRecord record, Args&&... args) {
    std::string message = Logger::FormatMessage(record.format, std::forward<Args>(args)...);
    if (count_ > 0 && SameFunction(function_, record.function_name) && message == message_) {
      ++count_;
      return;
    }
    Flush();
    Logger::Instance().Log(LogRecord("{}", record.thread_id, record.function_name, record.file_name, record.line),
                           message);
    message_ = std::move(message);
    function_ = record.function_name;
    count_ = 1;
  }
  // Writes the count of the message repeated last, if it came more than once; starts afresh.
  void Flush();
  // How many times the last message came in a row (0 before the first).
  uint64_t count() const { return count_; }

 private:
  std::string message_;
  const char* function_ = nullptr;
  uint64_t count_ = 0;
};

#define QLOG(...) ::Logger::Instance().Log(__VA_ARGS__)
#define QLOG_COUNTED(...) ::Logger::Instance().LogCounted(__VA_ARGS__)
