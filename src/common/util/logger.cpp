#include "common/util/logger.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <new>
#include <system_error>

#include "platform/base/clock.h"
#include "platform/base/thread_start.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"

bool SameFunction(const char* a, const char* b) {
  return std::string_view(a ? a : "") == std::string_view(b ? b : "");
}

uint32_t LoggerThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

namespace logger_detail {

std::string OneLine(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (message.find_first_of("\r\n") == std::string::npos) return message;
  std::string out;
  out.reserve(message.size() + 8);
  for (char c : message) {
    if (c == '\n') {
      out += "\\x0a";
    } else if (c == '\r') {
      out += "\\x0d";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view FunctionName(const char* name, std::string& storage) {
  std::string_view view(name ? name : "");
  if (view == "operator()") {
    storage = "operator ()";
    return storage;
  }
  return view;
}

}  // namespace logger_detail

Logger& Logger::Instance() {
  // Never destroyed: detached threads may still log while static objects are torn down.
  static Logger* instance = new Logger();
  return *instance;
}

std::string Logger::LinePrefix() {
  const auto now = platform::SystemNow();
  const auto ms_since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms_since_epoch / 1000);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%m-%d %H:%M:%S", &local);
  return fmt::format("[{}.{:03}] ", buf, static_cast<int>(ms_since_epoch % 1000));
}

void Logger::Init(std::string_view name, std::ios::openmode mode) {
  std::string passed_over;  // why a configured temporary folder was not used, for the log
  std::call_once(init_once_, [&] {
    namespace fs = std::filesystem;
    std::wstring folder = platform::GetTempPathW(&passed_over) + L"Halcyte\\Quorvas";
    const fs::path host_folder = platform::HostPath(folder);
    std::error_code ec;
    if (fs::exists(host_folder, ec) && !fs::is_directory(host_folder, ec)) {
      fs::remove_all(host_folder, ec);
    }
    if (!fs::exists(host_folder, ec)) platform::MakeFolders(folder);
    log_path_ = folder + L"\\" + platform::FromUtf8(name) + L".log";
    const int error = file_.Open(platform::HostPath(log_path_), mode);
    if (error != 0) {
      ReportFailure("open", error);
      return;  // nothing is logged
    }
    file_open_ = true;
    enabled_.store(true);
    writer_running_ = true;
    if (platform::ThreadStart started = platform::StartThread("log writer", writer_, [this] { WriterThread(); });
        !started) {
      // No writer (a task limit): nothing is logged, and stderr says so.
      writer_running_ = false;
      enabled_.store(false);
      file_open_ = false;
      file_.Close();
      ReportFailure("writer start", started.error);
      return;
    }
    ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
    Enqueue(fmt::format("\n\n{}\n{} log start", std::string(65, '='), LinePrefix()));
  });
  if (!passed_over.empty()) {
    QLOG("the configured temporary folder is passed over for the user's own: {}", passed_over);
  }
}

void Logger::ReportFailure(const char* what, int error) {
  if (failure_reported_.exchange(true)) return;
  const std::string path = platform::LogSafeText(platform::HostPath(log_path_).string(), kLogValueMaxBytes);
  const std::string cause = platform::LogSafeText(std::generic_category().message(error), kLogValueMaxBytes);
  std::fprintf(stderr, "log %s failed: %s: %s; %s\n", what, path.c_str(), cause.c_str(),
               file_open_ ? "lines that cannot be written are dropped" : "nothing is logged");
  std::fflush(stderr);
}

void Logger::Write(const LogRecord& record, std::string_view message) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  const uint32_t pid = platform::CurrentProcessId();
  std::string storage;
  const std::string_view function = logger_detail::FunctionName(record.function_name, storage);
  std::lock_guard<std::mutex> lock(mutex_);
  // The time is taken under the lock, so that the lines' times follow their order in the file.
  Put(fmt::format("{}[{}.{}][{}]: {}", LinePrefix(), record.thread_id, pid, function, message));
}

void Logger::Enqueue(std::string text) {
  if (!enabled_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Put(std::move(text));
}

void Logger::Put(std::string text) {
  if (no_writer_) {
    WriteOut(text);
    return;
  }
  queue_.push_back(std::move(text));
  cv_.notify_one();
}

void Logger::BeforeFork() {
  // A child that only execs writes no line: it neither waits for the writer nor needs the locks.
  if (platform::ForkingToExec()) return;
  Logger& logger = Instance();
  logger.extras_mutex_.lock();
  std::unique_lock<std::mutex> lock(logger.mutex_);
  logger.idle_cv_.wait_for(lock, std::chrono::milliseconds(kForkWaitMs), [&logger] {
    return !logger.writer_running_ || (logger.queue_.empty() && !logger.writing_);
  });
  lock.release();  // held across the fork; the handlers after it release it
}

void Logger::AfterForkInParent() {
  if (platform::ForkingToExec()) return;
  Logger& logger = Instance();
  logger.mutex_.unlock();
  logger.extras_mutex_.unlock();
}

void Logger::AfterForkInChild() {
  if (platform::ForkingToExec()) return;
  Logger& logger = Instance();
  // The writer thread stayed behind in the parent: its object is dropped unjoined (End has
  // nothing to join), and from here on every caller writes its own lines.
  new (&logger.writer_) std::thread();
  logger.writer_running_ = false;
  logger.writing_ = false;
  logger.no_writer_ = true;
  logger.file_.AfterFork();
  logger.mutex_.unlock();
  logger.extras_mutex_.unlock();
}

void Logger::WriteLineNow(const char* line, size_t size) noexcept {
  if (!enabled_.load()) return;
  const int error = file_.AppendNow(line, size);
  if (error == 0 || error == EBADF) return;  // EBADF: the logger has ended meanwhile
  lost_now_error_.store(error, std::memory_order_relaxed);
  lost_now_.fetch_add(1, std::memory_order_release);
}

void Logger::WriteOut(const std::string& text) {
  if (const uint64_t lost_now = lost_now_.exchange(0, std::memory_order_acquire)) {
    lost_lines_ += lost_now;
    lost_error_ = lost_now_error_.load(std::memory_order_relaxed);
    ReportFailure("write", lost_error_);
  }
  int error = 0;
  if (lost_lines_ == 0) {
    error = file_.Append(text);
  } else {
    // The gap is said in a line of its own before the next line, both in one write: a line that
    // fits never goes out without the note, and a note never stands for nothing after it.
    error = file_.Append(fmt::format("{}[{}.{}][WriterThread]: {} log lines could not be written: {}\n{}",
                                     LinePrefix(), LoggerThreadId(), platform::CurrentProcessId(), lost_lines_,
                                     std::generic_category().message(lost_error_), text));
  }
  if (error == 0) {
    lost_lines_ = 0;
    return;
  }
  ++lost_lines_;
  lost_error_ = error;
  ReportFailure("write", error);
}

void Logger::WriterThread() {
  // batch_ is kept across batches: once a batch is written and cleared, the thread allocates and
  // frees nothing until the next one, so a fork that waited for it to be idle finds it so.
  for (;;) {
    bool ending = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return !queue_.empty() || !enabled_.load(); });
      batch_.swap(queue_);
      writing_ = true;
      ending = !enabled_.load();
    }
    if (const auto hook = write_hook_.load(std::memory_order_acquire)) hook();
    for (const std::string& text : batch_) WriteOut(text);
    batch_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
    if (!queue_.empty()) continue;
    if (ending) writer_running_ = false;
    idle_cv_.notify_all();
    if (ending) return;
  }
}

bool Logger::CountAgain(const char* function, const std::string& message) {
  std::lock_guard<std::mutex> lock(extras_mutex_);
  for (Counted& counted : counted_) {
    if (SameFunction(counted.function, function) && counted.message == message) {
      ++counted.count;
      return true;
    }
  }
  if (counted_.size() < kMaxCountedMessages) counted_.push_back(Counted{function, message, 1});
  return false;
}

void Logger::WriteCounts() {
  std::vector<Counted> counted;
  {
    std::lock_guard<std::mutex> lock(extras_mutex_);
    counted.swap(counted_);
  }
  for (const Counted& c : counted) {
    if (c.count > 1) {
      Write(LogRecord("", LoggerThreadId(), c.function), fmt::format("{} ({} times in all)", c.message, c.count));
    }
  }
}

void Logger::SetWriteHookForTesting(void (*hook)()) { write_hook_.store(hook, std::memory_order_release); }

void Logger::SetEndHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(extras_mutex_);
  end_hook_ = std::move(hook);
}

void RepeatedLog::Flush() {
  if (count_ > 1) {
    Logger::Instance().Write(LogRecord("", LoggerThreadId(), function_),
                             fmt::format("{} ({} times in all)", message_, count_));
  }
  message_.clear();
  function_ = nullptr;
  count_ = 0;
}

void Logger::End() {
  const bool open = file_open_;
  if (enabled_.load()) {
    WriteCounts();
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(extras_mutex_);
      hook.swap(end_hook_);
    }
    if (hook) hook();
  }
  if (open) Enqueue(fmt::format("{} log end\n{}", LinePrefix(), std::string(65, '=')));
  enabled_.store(false);
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_one();
    }
    writer_.join();
  }
  if (open) {
    file_.Close();
    file_open_ = false;
  }
}
