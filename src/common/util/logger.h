// The installer's one asynchronous file log, "quorvas_install.log" in the product's temporary
// folder. A call formats its whole line on the calling thread and queues it; one writer thread
// appends each line. Any thread may log; Init and End are each called once per process.
//
//   Logger::Instance().Log("download {} times, result {}", n, result);
//   QLOG("set channel id: {}", id);   // the same, shorter
//
// What a line holds (the logger does it, so that no call site can forget it):
// - one call gives exactly one line: "[MM-DD hh:mm:ss.mmm] [tid.pid][function]: message";
// - the format text is the program's own and is written as it is, except that newlines at its
//   end are dropped (a text ending with "\n" gives no empty line) and a CR or LF inside it is
//   written as \x0d / \x0a;
// - every text value (narrow, wide after its conversion to UTF-8, a single character, and any
//   other value that is not a number, bool, enum or pointer, as fmt writes it) is written by
//   platform::LogSafeText: control characters (C0 with tab, CR and LF; DEL; C1) as \xNN, bad
//   UTF-8 as U+FFFD, at most kLogValueMaxBytes bytes of it, then "…(N bytes)" with its full
//   length. A value from outside can therefore neither forge a line, nor drive the terminal of
//   whoever reads the log, nor swell the log by more than that bound per value. Numbers, bools,
//   enums and pointers (0x-hex) are written as fmt writes them.
//
// Writes (see platform/files/line_file.h): each line is written whole with its "\n" in one write, and
// every write is checked. A line that cannot be written (a full disk, a file-size limit, an I/O
// error) is dropped and counted; a part of it that reached the file is cut off again, so the log
// never ends inside a line. The first failure of a run is reported once on stderr, as one line:
// "log write failed: <log path>: <cause>; lines that cannot be written are dropped". Later lines
// are still tried one by one; the first that can be written again goes out in the same write
// after the line "<N> log lines could not be written: <cause>", so the log's last lines, the
// "run end" line among them, are there whenever space came back, and a gap is never silent. A
// log that cannot be opened is reported on stderr the same way ("log open failed: ...") and
// nothing is logged. The file is opened close-on-exec and never through a link.
//
// The exception logger's lines go past the queue (WriteLineNow) under the same rule: whole or
// taken back, a dropped one counted into the next "<N> log lines could not be written" note.
//
// fork(): the forking thread waits (at most kForkWaitMs) until the writer thread has written what
// is queued, and holds the logger's locks across the fork. A child that goes on without exec thus
// finds every line logged before the fork in the file, and no lock, nor memory allocator, held by
// a writer thread it does not have; it writes its own lines itself, at once, under its own pid.
// A program start (platform::Process::Start, whose child only execs: platform::ForkingToExec)
// neither waits nor takes the locks, so a writer stalled in a write never holds up a start.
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
#include <functional>
#include <ios>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/files/line_file.h"
#include "platform/base/text.h"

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

// The most one value of a log line holds (see LogSafeText): enough for a whole URL or command
// line of a normal run, small enough that no value from outside can swell the log.
constexpr size_t kLogValueMaxBytes = 2048;

namespace logger_detail {

// A C text as a view; a null pointer reads as "".
inline std::string_view TextOf(const char* text) { return text ? std::string_view(text) : std::string_view(); }
inline std::wstring_view TextOf(const wchar_t* text) {
  return text ? std::wstring_view(text) : std::wstring_view();
}

// Arguments as the log writes them: texts (wide ones as UTF-8 first) and other values fmt writes
// as text made safe by LogSafeText; numbers, bools and enums unchanged; pointers as 0x-hex.
template <typename T>
decltype(auto) Arg(T&& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::wstring> || std::is_same_v<D, std::wstring_view>) {
    return platform::LogSafeText(platform::ToUtf8(std::wstring_view(value)), kLogValueMaxBytes);
  } else if constexpr (std::is_same_v<D, const wchar_t*> || std::is_same_v<D, wchar_t*>) {
    return platform::LogSafeText(platform::ToUtf8(TextOf(value)), kLogValueMaxBytes);
  } else if constexpr (std::is_same_v<D, wchar_t>) {
    return platform::LogSafeText(platform::ToUtf8(std::wstring_view(&value, 1)), kLogValueMaxBytes);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return platform::LogSafeText(TextOf(value), kLogValueMaxBytes);
  } else if constexpr (std::is_same_v<D, char>) {
    return platform::LogSafeText(std::string_view(&value, 1), kLogValueMaxBytes);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return platform::LogSafeText(std::string_view(value), kLogValueMaxBytes);
  } else if constexpr (std::is_arithmetic_v<D> || std::is_enum_v<D>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
    return static_cast<const void*>(value);
  } else {
    return platform::LogSafeText(fmt::format("{}", value), kLogValueMaxBytes);
  }
}

// A formatted message as one line: newlines at its end dropped, a CR or LF left inside it (only
// the format text can hold one) written as \x0d / \x0a.
std::string OneLine(std::string message);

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
    Write(record, FormatMessage(record.format, std::forward<Args>(args)...));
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
    if (!CountAgain(record.function_name, message)) Write(record, message);
  }
  static constexpr size_t kMaxCountedMessages = 64;

  // The message of a log call, as the line holds it (see the top of this file): the format text
  // filled by the arguments made safe, as one line; a format text that does not fit them is taken
  // as it is.
  template <typename... Args>
  static std::string FormatMessage(std::string_view format, Args&&... args) {
    std::string message;
    try {
      message = fmt::format(fmt::runtime(format), logger_detail::Arg(std::forward<Args>(args))...);
    } catch (const fmt::format_error&) {
      message = std::string(format);
    }
    return logger_detail::OneLine(std::move(message));
  }

  // Called by End before the end banner, while lines are still taken: the program logs the run's
  // outcome there. Set once, before the run; a later call replaces it.
  void SetEndHook(std::function<void()> hook);

  static std::string LinePrefix();

  // Writes `line`, a whole line with its "\n" that the caller formatted itself, to the file at
  // once on the calling thread, past the queue: for the exception logger, whose line must be in
  // the file before a fault ends the process. Async-signal-safe: it allocates nothing and waits
  // only for a line another thread is writing (platform::LineFile::AppendNow). The line is
  // written whole or not at all; one that is not is counted into the note before the next line
  // the writer thread writes. Nothing is written while the logger is not running.
  void WriteLineNow(const char* line, size_t size) noexcept;

  // Calls `hook` on the writer thread before it writes each batch of lines (nullptr: none), so a
  // test can hold the writer as a stalled write would.
  static void SetWriteHookForTesting(void (*hook)());

  // The log file path set by Init (empty before).
  std::wstring path() const { return log_path_; }
  bool enabled() const { return enabled_.load(); }

 private:
  friend class RepeatedLog;

  Logger() = default;
  // Queues the line of a message made by FormatMessage (nothing else reaches the file).
  void Write(const LogRecord& record, std::string_view message);
  // Queues the program's own text (the banners) as it is.
  void Enqueue(std::string text);
  // Queues `text`, or writes it at once in a forked child (which has no writer thread). The
  // caller holds mutex_.
  void Put(std::string text);
  void WriterThread();
  // The fork handlers (see the top of this file), registered by Init.
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();
  static constexpr int kForkWaitMs = 5000;
  // Writes one queued text whole, or drops and counts it (see the top of this file).
  void WriteOut(const std::string& text);
  // The one stderr line of a run whose log cannot be opened or written.
  void ReportFailure(const char* what, int error);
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
  // Opened close-on-exec by Init, used by the writer thread alone until End has joined it.
  platform::LineFile file_;
  bool file_open_ = false;
  uint64_t lost_lines_ = 0;  // lines dropped since the last line written (writer thread)
  int lost_error_ = 0;       // the cause of the last of them
  // Lines WriteLineNow dropped, not yet in a note, and the cause of the last of them.
  std::atomic<uint64_t> lost_now_{0};
  std::atomic<int> lost_now_error_{0};
  std::atomic<bool> failure_reported_{false};
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_: whether the writer thread runs, whether it is writing a batch, and whether
  // this is a forked child, whose callers write their lines themselves.
  bool writer_running_ = false;
  bool writing_ = false;
  bool no_writer_ = false;
  std::condition_variable idle_cv_;  // the writer has written all that was queued
  std::thread writer_;
  std::once_flag init_once_;
  std::deque<std::string> queue_;
  // The writer thread's batch, swapped with queue_ under mutex_ and otherwise the writer's own. A
  // member rather than a local of the thread, so that what it holds is always reachable from the
  // logger (a leak check in a child forked while the writer held a batch finds it so).
  std::deque<std::string> batch_;
  std::mutex extras_mutex_;  // guards counted_ and end_hook_; never held with mutex_ taken first
  std::vector<Counted> counted_;
  std::function<void()> end_hook_;
  static inline std::atomic<void (*)()> write_hook_{nullptr};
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
    Logger::Instance().Write(record, message);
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
