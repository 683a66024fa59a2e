// The installer's one asynchronous file log, "quorvas_install.log" in the product's temporary
// folder. A call formats its whole line on the calling thread and queues it; one writer thread
// appends and flushes each line.
//
//   Logger::Instance().Log("download {} times, result {}", n, result);
//   QLOG("set channel id: {}", id);   // the same, shorter
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <ext/stdio_filebuf.h>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "platform/text.h"

uint32_t LoggerThreadId();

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
    std::string message;
    try {
      message = fmt::format(fmt::runtime(record.format), logger_detail::Arg(std::forward<Args>(args))...);
    } catch (const fmt::format_error&) {
      message = std::string(record.format);
    }
    std::string storage;
    std::string line = fmt::format("{}[{}.{}][{}]: {}", LinePrefix(), record.thread_id, pid,
                                   logger_detail::FunctionName(record.function_name, storage),
                                   message);
    queue_.push_back(std::move(line));
    cv_.notify_one();
  }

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
};

#define QLOG(...) ::Logger::Instance().Log(__VA_ARGS__)
