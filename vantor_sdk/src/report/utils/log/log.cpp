/*
 * Queues diagnostic entries from any thread and writes them to one log file on a single background
 * thread. A LogStream collects one statement's text as wide characters. When it is destroyed, it
 * hands the text to the process-wide Logger through Enqueue, which stamps the time and appends to
 * a mutex-guarded deque. The writer thread swaps that deque out, formats each entry as a line, and
 * moves the file to a backup once it passes the size limit. Two atomic switches gate everything:
 * either one set turns each statement into a no-op, and the stopped switch also ends the writer.
 */
#include "report/utils/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "common/util/win_util.h"
#include "platform/base/clock.h"
#include "platform/base/thread_start.h"
#include "platform/files/root.h"
#include "report/utils/vantorutils.h"

namespace Vantor {
namespace {

// Once set, neither switch is cleared outside ResetLogSwitchesForTesting, so a switched-off log
// stays off for the rest of the process.
std::atomic<bool> g_log_off{false};
std::atomic<bool> g_log_stopped{false};

// The writer compares the stream position with this only after writing a batch, so a file can
// exceed it by up to one batch before it is rotated.
constexpr std::streamoff kRollOverSize = 8388608;  // 8 MiB
// Enqueue cuts file and function names to this many bytes, which keeps both inside the 512-byte
// header buffer in WriteEntries along with the other fields.
constexpr size_t kMaxNameChars = 259;

// Levels 0, 1 and any value other than 2 or 3 all print as "Info".
const char* LevelText(int32_t level) {
  switch (level) {
    case 2:
      return "Warn";
    case 3:
      return "Error";
    default:
      return "Info";
  }
}

// Only a backslash counts as a separator; a path without one is returned whole. For example,
// "src\log.cpp" gives "log.cpp".
std::string FileNamePart(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Captured when the statement is built, so the entry names the logging thread and not the writer
// thread.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

// Stops the process-wide writer at exit, before its queue and lock go away.
struct ExitGuard {
  Logger* logger = nullptr;
  // Setting the stopped switch first makes later statements skip Instance(), and Stop() lets the
  // writer write its last batch and end line. The logger itself is never deleted, so a late
  // statement never touches a freed queue or lock.
  ~ExitGuard() {
    SetLogStopped();
    if (logger) logger->Stop();
  }
};

}  // namespace

void SetLogOff() { g_log_off.store(true); }
void SetLogStopped() { g_log_stopped.store(true); }
// LogStream checks this both when text is appended and again when the statement ends, so switching
// off mid-statement drops that entry.
bool IsLogEnabled() { return !g_log_off.load(std::memory_order_relaxed) && !g_log_stopped.load(); }
void ResetLogSwitchesForTesting() {
  g_log_off.store(false);
  g_log_stopped.store(false);
}

// For example, 1234567 ms since the epoch gives second count 1234 for localtime_r and a
// millisecond part of 567.
LogTime LogTime::Now() {
  const auto now = platform::SystemNow();
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  LogTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  // Adding 1000 before the second modulo keeps the result in 0..999 even when the remainder is
  // negative.
  t.millisecond = static_cast<int>(((ms % 1000) + 1000) % 1000);
  return t;
}

// Set by SetInstancePathForTesting before the first use of Instance; empty: DefaultPath().
std::filesystem::path& InstancePathForTesting() {
  // Allocated on the heap and never freed, so it stays valid during static destruction at exit.
  static std::filesystem::path* path = new std::filesystem::path();
  return *path;
}

void Logger::SetInstancePathForTesting(const std::filesystem::path& path) { InstancePathForTesting() = path; }

Logger& Logger::Instance() {
  static ExitGuard guard;
  // The function-local static runs this lambda once, even under concurrent first calls. The test
  // path is read only here, so setting it afterwards has no effect. The guard is built before the
  // logger, and its pointer is filled only after Start().
  static Logger* instance = [] {
    const std::filesystem::path& testing = InstancePathForTesting();
    auto* logger = new Logger(testing.empty() ? DefaultPath() : testing);
    logger->Start();
    guard.logger = logger;
    return logger;
  }();
  return *instance;
}

Logger::Logger(std::filesystem::path path) : path_(std::move(path)) {}

Logger::~Logger() { Stop(); }

std::filesystem::path Logger::DefaultPath() {
  std::wstring exe = win_util::GetModuleFilePath();
  const size_t slash = exe.rfind(L'\\');
  // With no backslash in the module path, the folder is empty and the result is
  // "\vantor_report.log" passed through HostPath.
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash);
  return platform::HostPath(folder + L"\\vantor_report.log");
}

void Logger::Start() {
  // A second call while the writer exists does nothing, so "Start..." is queued once per running
  // writer.
  if (writer_.joinable()) return;
  if (platform::ThreadStart started = platform::StartThread("analytics client log", writer_, [this] { WriterThread(); });
      !started) {
    // No writer (a task limit): the client's log is off, nothing piles up for it.
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting no_writer_ under the lock makes every later Enqueue drop its entry; clearing the
    // queue releases any entries queued before the failure.
    no_writer_ = true;
    queue_.clear();
    return;
  }
  // Queued through the normal path, so it is the first line the new writer writes, at level 0
  // ("Info") with this file's name.
  Enqueue(0, __FILE__, "Vantor::Logger::Start", __LINE__, CurrentThreadId(), L"Start...");
}

void Logger::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so the writer cannot miss it between testing its predicate and starting
    // to wait.
    stop_ = true;
  }
  wake_.notify_all();
  // After the first join, the thread is no longer joinable, so a second Stop (for example from the
  // destructor) returns right away.
  if (writer_.joinable()) writer_.join();
}

void Logger::Enqueue(int32_t level, std::string_view file, std::string_view function, int32_t line,
                     uint32_t thread_id, std::wstring message) {
  // The entry is built and timestamped before the lock is taken, which keeps the locked section to
  // the push and the wake-up.
  auto entry = std::make_unique<LogEntry>();
  entry->level = level;
  entry->file = std::string(file.substr(0, kMaxNameChars));
  entry->function = std::string(function.substr(0, kMaxNameChars));
  entry->line = line;
  entry->thread_id = thread_id;
  entry->message = std::move(message);
  entry->time = LogTime::Now();
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the same lock that Start uses to set it, so no entry slips in after the queue
  // was cleared.
  if (no_writer_) return;
  queue_.push_back(std::move(entry));
  wake_.notify_one();
}

std::string Logger::FormatTime(const LogTime& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d:%03d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.millisecond);
  return buffer;
}

void Logger::WriteEntries(std::ostream& out, const std::deque<std::unique_ptr<LogEntry>>& entries) {
  for (const auto& entry : entries) {
    char header[512];
    // Output that would not fit in 512 bytes is truncated by snprintf instead of overflowing.
    std::snprintf(header, sizeof(header), " [tid=%d][%s][%s:%s@:%d] ",
                  static_cast<int>(entry->thread_id), LevelText(entry->level),
                  FileNamePart(entry->file).c_str(), entry->function.c_str(), entry->line);
    out << FormatTime(entry->time) << header << utils::WideToUtf8(entry->message) << "\n";
    // Flushing each line means everything written so far is in the file even if the process ends
    // abruptly.
    out.flush();
  }
}

void Logger::Rotate(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  backup += ".bak";
  std::error_code ec;
  // The old backup is removed only when a log exists to replace it. Errors go to ec and are
  // ignored, so a failed rename leaves the log where it was.
  if (std::filesystem::exists(path, ec)) std::filesystem::remove(backup, ec);
  std::filesystem::rename(path, backup, ec);
}

void Logger::WriterThread() {
  // Opened in append mode so that a restart continues the existing file.
  std::ofstream out(path_, std::ios::out | std::ios::app | std::ios::binary);
  auto stopping = [this] { return stop_ || g_log_stopped.load(); };
  for (;;) {
    std::deque<std::unique_ptr<LogEntry>> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The one-second timeout is needed because SetLogStopped sets the switch without notifying,
      // so the writer notices it within about a second.
      while (!stopping()) {
        if (!queue_.empty()) break;
        wake_.wait_for(lock, std::chrono::seconds(1));
      }
      // Swapping takes everything queued in one step. Enqueue can then keep adding while this
      // batch is written without the lock.
      batch.swap(queue_);
    }
    WriteEntries(out, batch);
    batch.clear();
    // Tested after writing, so the entries swapped out in the last round still reach the file
    // before the loop ends.
    if (stopping()) break;
    // tellp gives -1 on a failed stream, so a broken stream never triggers rotation.
    const std::streamoff position = out.tellp();
    if (position > kRollOverSize) {
      out.close();
      Rotate(path_);
      // clear() resets the stream's error flags left by close, so open can succeed on the same
      // object.
      out.clear();
      out.open(path_, std::ios::out | std::ios::trunc | std::ios::binary);
    }
  }
  // The end line is written after the loop, and the size check below covers the rotation the loop
  // skipped on its last round.
  out << FormatTime(LogTime::Now()) << " End..." << "\n";
  out.flush();
  out.close();
  struct stat st {};
  // Checked through stat after closing, so the size includes the end line.
  if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kRollOverSize) {
    Rotate(path_);
  }
}

Logger::LogStream::LogStream(int32_t level, const char* file, const char* function, int32_t line)
    : level_(level), file_(file), function_(function), line_(line), thread_id_(CurrentThreadId()) {}

Logger::LogStream::~LogStream() {
  // A statement that began while logging was enabled is still dropped if logging was switched off
  // before it ends.
  if (!IsLogEnabled()) return;
  Logger::Instance().Enqueue(level_, file_ ? file_ : "", function_ ? function_ : "", line_,
                             thread_id_, std::move(message_));
}

Logger::LogStream& Logger::LogStream::operator<<(const char* text) {
  // A null pointer adds nothing; the length -1 makes Utf8ToWide read up to the first NUL.
  if (IsLogEnabled() && text) message_ += utils::Utf8ToWide(text, -1);
  return *this;
}

Logger::LogStream& Logger::LogStream::operator<<(const std::string& text) {
  if (IsLogEnabled()) message_ += utils::Utf8ToWide(text);
  return *this;
}

Logger::LogStream& Logger::LogStream::operator<<(std::string_view text) {
  if (IsLogEnabled()) message_ += utils::Utf8ToWide(std::string(text));
  return *this;
}

// Has no switch check of its own; the arithmetic operator<< tests IsLogEnabled before calling it.
void Logger::LogStream::AppendNumber(const std::string& digits) {
  message_ += utils::Utf8ToWide(digits);
}

}  // namespace Vantor

namespace utils {

void LogRequest(std::string_view tag, const std::string& event_code,
                const std::map<std::string, std::string>& params, uint32_t report_count) {
  // Returning early saves the map lookups and formatting when the log is off.
  if (!Vantor::IsLogEnabled()) return;
  // A missing key gives an empty view. The views point into the map's strings, which outlive this
  // single statement.
  auto value = [&params](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
  };
  // 16 bytes hold the largest 32-bit unsigned value (ten digits) plus the terminator.
  char count[16];
  std::snprintf(count, sizeof(count), "%u", report_count);
  VLOG_FN(1, "utils::LogRequest") << tag << ", event_code=" << event_code
                                  << ", log_id=" << value("log_id")
                                  << ", event_time=" << value("event_time")
                                  << ", report_count=" << count;
}

// A view into the caller's text, valid only as long as that text is; a shorter code comes back
// whole.
std::string_view LoggedEventCode(std::string_view event_code) { return event_code.substr(0, 100); }

}  // namespace utils
