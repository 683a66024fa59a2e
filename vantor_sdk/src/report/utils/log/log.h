// The analytics SDK's own diagnostic log, "vantor_report.log" beside the running executable.
//
// It is written only in debug runs: VantorClient::InitSDK switches it off for good unless the
// configuration asks for debug mode. While it is off a log statement only tests two switches.
//
//   VLOG(1) << "sdk init debug:" << "true";           // function name from __func__
//   VLOG_FN(3, "TransportMgr::InitDB") << "Storage init failed";
//
// Levels: 0 and 1 "Info", 2 "Warn", 3 "Error". One writer thread turns queued entries into lines
// "YYYY-MM-DD hh:mm:ss:mmm [tid=N][Level][file:function@:line] message" and rolls the file over to
// "<log>.bak" once it has grown past 8 MiB.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace Vantor {

// Local time of the moment an entry is queued.
struct LogTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  static LogTime Now();
};

struct LogEntry {
  int32_t level = 0;
  std::string file;      // at most 259 characters
  std::string function;  // at most 259 characters
  int32_t line = 0;
  uint32_t thread_id = 0;
  std::wstring message;
  LogTime time;
};

// The two process-wide switches. Logging is enabled exactly when neither is set.
void SetLogOff();         // set by VantorClient::InitSDK outside debug mode; never cleared
void SetLogStopped();     // set at process exit; never cleared
bool IsLogEnabled();
// Clears both switches. Only for tests.
void ResetLogSwitchesForTesting();

class Logger {
 public:
  // The process-wide logger, started on first use (only called while logging is enabled).
  static Logger& Instance();

  // A logger writing to `path` (the process-wide one uses the executable's folder). Start() must
  // be called before entries are written.
  explicit Logger(std::filesystem::path path);
  ~Logger();  // stops and joins the writer
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Starts the writer thread and queues "Start..." at level 0.
  void Start();
  // Stops the writer: it writes its last batch and the end line, then ends. Bounded wait.
  void Stop();
  void Enqueue(int32_t level, std::string_view file, std::string_view function, int32_t line,
               uint32_t thread_id, std::wstring message);
  const std::filesystem::path& path() const { return path_; }

  // "vantor_report.log" in the folder of the running executable (host path).
  static std::filesystem::path DefaultPath();
  // Tests only: the file the process-wide logger (Instance) writes instead of DefaultPath(), so
  // that a test program writes inside its own temporary folder. Takes effect only when called
  // before the first use of Instance.
  static void SetInstancePathForTesting(const std::filesystem::path& path);
  // One line per entry, each flushed.
  static void WriteEntries(std::ostream& out, const std::deque<std::unique_ptr<LogEntry>>& entries);
  static std::string FormatTime(const LogTime& time);
  // Moves the log to "<path>.bak", replacing an older backup.
  static void Rotate(const std::filesystem::path& path);

  // One log statement; queues its entry when it ends (if logging is still enabled).
  class LogStream {
   public:
    LogStream(int32_t level, const char* file, const char* function, int32_t line);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    LogStream& operator<<(const char* text);
    LogStream& operator<<(const std::string& text);
    LogStream& operator<<(std::string_view text);
    template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
    LogStream& operator<<(T value) {
      if (IsLogEnabled()) AppendNumber(std::to_string(value));
      return *this;
    }

   private:
    void AppendNumber(const std::string& digits);
    int32_t level_;
    std::wstring message_;
    const char* file_;
    const char* function_;
    int32_t line_;
    uint32_t thread_id_;
  };

 private:
  void WriterThread();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<LogEntry>> queue_;
  std::thread writer_;
  bool no_writer_ = false;  // under mutex_: the writer could not start, entries are dropped
  bool stop_ = false;  // this logger's own stop (the process-wide stopped switch also ends it)
};

}  // namespace Vantor

namespace utils {
// One level-1 line: tag + ", event_code=" + code + ", log_id=" + params["log_id"] +
// ", event_time=" + params["event_time"] + ", report_count=" + count.
void LogRequest(std::string_view tag, const std::string& event_code,
                const std::map<std::string, std::string>& params, uint32_t report_count);
// An event code as the installer log shows it: its first 100 bytes at most (codes are short names,
// so a line never carries more than that of one).
std::string_view LoggedEventCode(std::string_view event_code);
}  // namespace utils

#define VLOG(level) ::Vantor::Logger::LogStream((level), __FILE__, __func__, __LINE__)
#define VLOG_FN(level, function) ::Vantor::Logger::LogStream((level), __FILE__, (function), __LINE__)
