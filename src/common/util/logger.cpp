#include "common/util/logger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "platform/clock.h"
#include "platform/root.h"
#include "platform/special_folders.h"

bool SameFunction(const char* a, const char* b) {
  return std::string_view(a ? a : "") == std::string_view(b ? b : "");
}

uint32_t LoggerThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

namespace logger_detail {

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

uint32_t Logger::ProcessId() {
  static const uint32_t pid = static_cast<uint32_t>(::getpid());
  return pid;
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

// Opens the log like an output file stream with `mode` would (fopen's "w", "a", "r+", "w+",
// "a+"), but close-on-exec. A failure leaves the stream closed; lines written to it go nowhere.
void Logger::OpenStream(const std::filesystem::path& path, std::ios::openmode mode) {
  int flags = O_CLOEXEC | ((mode & std::ios::in) ? O_RDWR : O_WRONLY);
  if (mode & std::ios::app) {
    flags |= O_CREAT | O_APPEND;
  } else if (!(mode & std::ios::in) || (mode & std::ios::trunc)) {
    flags |= O_CREAT | O_TRUNC;
  }
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return;
  if (mode & std::ios::ate) ::lseek(fd, 0, SEEK_END);
  auto file = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, mode & ~std::ios::ate);
  if (!file->is_open()) {
    ::close(fd);
    return;
  }
  file_ = std::move(file);
  stream_.rdbuf(file_.get());
  stream_open_ = true;
}

void Logger::Init(std::string_view name, std::ios::openmode mode) {
  std::call_once(init_once_, [&] {
    namespace fs = std::filesystem;
    std::wstring folder = platform::GetTempPathW() + L"Halcyte\\Quorvas";
    const fs::path host_folder = platform::HostPath(folder);
    std::error_code ec;
    if (fs::exists(host_folder, ec) && !fs::is_directory(host_folder, ec)) {
      fs::remove_all(host_folder, ec);
    }
    if (!fs::exists(host_folder, ec)) fs::create_directories(host_folder, ec);
    log_path_ = folder + L"\\" + platform::FromUtf8(name) + L".log";
    OpenStream(platform::HostPath(log_path_), mode | std::ios::out | std::ios::binary);
    enabled_.store(true);
    writer_ = std::thread([this] { WriterThread(); });
    Enqueue(fmt::format("\n\n{}\n{} log start", std::string(65, '='), LinePrefix()));
  });
}

void Logger::Enqueue(std::string text) {
  if (!enabled_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(text));
  cv_.notify_one();
}

void Logger::WriterThread() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !queue_.empty() || !enabled_.load(); });
    while (!queue_.empty()) {
      stream_ << queue_.front() << '\n';
      stream_.flush();
      queue_.pop_front();
    }
    if (!enabled_.load() && queue_.empty()) return;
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
    if (c.count > 1) Log(LogRecord("{} ({} times in all)", LoggerThreadId(), c.function), c.message, c.count);
  }
}

void Logger::SetEndHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(extras_mutex_);
  end_hook_ = std::move(hook);
}

void RepeatedLog::Flush() {
  if (count_ > 1) {
    Logger::Instance().Log(LogRecord("{} ({} times in all)", LoggerThreadId(), function_), message_, count_);
  }
  message_.clear();
  function_ = nullptr;
  count_ = 0;
}

void Logger::End() {
  const bool open = stream_open_;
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
    std::lock_guard<std::mutex> lock(mutex_);
    stream_.flush();
    file_->close();
    stream_.rdbuf(nullptr);
    stream_open_ = false;
  }
}
