#include "common/feedback/diagnosis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>
#include <mutex>

#include <fmt/format.h>

#include "common/feedback/diagnosis_report.h"
#include "common/util/http.h"
#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "common/util/text_encoding.h"
#include "platform/archive.h"
#include "platform/clock.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/settings.h"
#include "platform/special_folders.h"
#include "platform/win32_error.h"

namespace diagnosis {
namespace {
namespace fs = std::filesystem;

constexpr uint32_t kErrorTimeout = 1460;          // ERROR_TIMEOUT
constexpr uint32_t kEventLogWaitMs = 120000;      // an export that takes longer is abandoned
constexpr int64_t kEventLogSpanSeconds = 259200;  // 72 hours

struct TempLog {
  const wchar_t* file;
  const char* tag;
};
constexpr TempLog kTempLogs[] = {
    {L"uninstall.log", "[temp-uninstall]"},
    {L"launcher.log", "[temp-launcher]"},
    {L"quorvas_install.log", "[temp-install]"},
    {L"QuorvasStore_dxdiag.log", "[temp-dxdiag]"},
    {L"PC_ZVK_SDK.log", "[temp-PC_ZVK_SDK]"},
    {L"QuorvasVfs.exe.log", "[temp-vfs]"},
    {L"context_menu_ext.dll.log", "[temp-win10menu]"},
    {L"ZIdazContextMenu.dll.log", "[temp-win11menu]"},
    {L"silent_process.log", "[temp-silent_process]"},
    {L"CEF_Quorvas.log", "[temp-cef]"},
    {L"CEF_QuorvasStore.log", "[temp-cef]"},
    {L"CEF_QuorvasAiAssistant.log", "[temp-cef]"},
    {L"QuorvasAiAssistant.log", "[temp-aiassistant]"},
    {L"QuorvasAiAssistant.log.bak", "[temp-aiassistant]"},
};

std::mutex& CollectMutex() {
  static std::mutex mutex;
  return mutex;
}

std::wstring ParentOf(const std::wstring& path) {
  const size_t at = path.find_last_of(L"\\/");
  return at == std::wstring::npos ? std::wstring() : path.substr(0, at);
}

// The entry's name in the ANSI code page; false when the code page cannot spell it.
bool AnsiName(const fs::path& host_path, std::string* name) {
  const std::wstring wide = platform::FromUtf8(host_path.filename().string());
  std::string ansi = sys_info::WideToAnsi(wide);
  if (sys_info::AnsiToWide(ansi) != wide) return false;
  *name = std::move(ansi);
  return true;
}

// What one collection may take: the newest part of each log, and a cap on the whole. Every cut is
// listed at the end of the report.
constexpr uintmax_t kMaxLogTail = 16u << 20;
constexpr uintmax_t kMaxCollected = 128u << 20;

struct Budget {
  uintmax_t used = 0;
  std::vector<std::string> cuts;
};
Budget g_budget;  // guarded by CollectMutex()

// The copy of `copy_name` (tag + host name, ANSI) inside `host_folder`: the name is one path
// element whatever it holds, never read again as a Windows path (a "\\" of a host name becomes
// "_", so the archive's entry names stay single names on Windows too); none when it would leave
// the folder.
std::optional<fs::path> CopyTarget(const fs::path& host_folder, const std::string& ansi_copy_name) {
  std::string name = platform::ToUtf8(sys_info::AnsiToWide(ansi_copy_name));
  std::replace(name.begin(), name.end(), '\\', '_');
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  fs::path target = host_folder / name;
  if (target.parent_path() != host_folder) return std::nullopt;
  return target;
}

// Copies a regular file (never through a link) unless something is already at the target: at most
// `max_bytes` of it, its newest part, and no more than the collection has left.
void CopyFileNoReplace(const fs::path& source, const fs::path& target,
                       uintmax_t max_bytes = kMaxLogTail) {
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return;
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return;
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    return;
  }
  const uintmax_t size = static_cast<uintmax_t>(info.st_size);
  const uintmax_t left = kMaxCollected > g_budget.used ? kMaxCollected - g_budget.used : 0;
  const uintmax_t keep = std::min({size, max_bytes, left});
  const std::string shown = target.filename().string();
  if (keep < size) {
    g_budget.cuts.push_back(keep == 0 ? fmt::format("{}: left out ({} bytes), the collection is full",
                                                    shown, size)
                                      : fmt::format("{}: kept the newest {} of {} bytes", shown,
                                                    keep, size));
    if (keep == 0) {
      ::close(in);
      return;
    }
  }
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return;
  }
  bool ok = ::lseek(in, static_cast<off_t>(size - keep), SEEK_SET) >= 0;
  std::vector<char> buffer(1 << 16);
  uintmax_t copied = 0;
  while (ok && copied < keep) {
    const size_t want = static_cast<size_t>(std::min<uintmax_t>(buffer.size(), keep - copied));
    const ssize_t n = platform::RetryOnEintr([&] { return ::read(in, buffer.data(), want); });
    if (n <= 0) break;  // the file shrank: keep what was read
    ok = platform::WriteAll(out, buffer.data(), static_cast<size_t>(n)).bytes == static_cast<size_t>(n);
    copied += static_cast<uintmax_t>(n);
  }
  ok = (::close(out) == 0) && ok;
  ::close(in);
  if (!ok) {
    fs::remove(target, ec);
    return;
  }
  g_budget.used += copied;
}

// Copies a folder with its sub-folders and regular files; links are not followed nor copied.
void CopyFolderNoReplace(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return;
  if (!fs::create_directory(target, ec)) return;
  fs::recursive_directory_iterator it(source, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec) break;
    const fs::path relative = it->path().lexically_relative(source);
    std::error_code ignored;
    if (type == fs::file_type::directory) {
      fs::create_directory(target / relative, ignored);
    } else if (type == fs::file_type::regular) {
      CopyFileNoReplace(it->path(), target / relative);
    }
  }
}

bool RemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

// Runs the journal reader into `target`; 0 on success, else the error number.
uint32_t ExportJournal(const std::wstring& target, bool system) {
  const fs::path host = platform::HostPath(target);
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return platform::Win32FromErrno(errno);
  const std::string program = platform::TextSetting("/event_log/journalctl").value_or("");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          platform::SystemNow().time_since_epoch())
                          .count();
  platform::StartOptions options;
  options.program = platform::FromUtf8(program.empty() ? "journalctl" : program);
  options.arguments = {L"--no-pager", L"--quiet", L"--output=export",
                       platform::FromUtf8(fmt::format("--since=@{}", now - kEventLogSpanSeconds)),
                       system ? L"--system" : L"--user"};
  options.output_fd = fd;
  uint32_t error = 0;
  std::unique_ptr<platform::Process> process = platform::Process::Start(options, &error);
  ::close(fd);
  if (!process) return error != 0 ? error : 1;
  if (!process->Wait(kEventLogWaitMs)) {
    process->Terminate();
    process->Wait(platform::kInfinite);
    return kErrorTimeout;
  }
  return process->ExitCode();
}

}  // namespace

bool IsVersionName(std::string_view name) {
  // Four dot-separated groups of decimal digits.
  int groups = 0;
  std::size_t digits = 0;
  for (const char c : name) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0 && groups < 3) {
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return groups == 3 && digits > 0;
}

bool PassesNameFilter(std::string_view name) {
  auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  auto begins = [&](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; };
  return ends(".log") || ends(".xlog") || begins("logcatd") || begins("tombstone") ||
         begins("context_menu");
}

void CopyTaggedLog(const fs::path& host_folder, const std::string& tag,
                   const fs::directory_entry& entry) {
  std::string name;
  if (!AnsiName(entry.path(), &name) || !PassesNameFilter(name)) return;
  std::error_code ec;
  const fs::file_type type = entry.symlink_status(ec).type();
  if (ec) return;
  const std::optional<fs::path> target = CopyTarget(host_folder, tag + name);
  if (!target) return;
  if (type == fs::file_type::regular) {
    CopyFileNoReplace(entry.path(), *target);
  } else if (type == fs::file_type::directory) {
    CopyFolderNoReplace(entry.path(), *target);
  }
}

// Collects the log file `host` itself, or the tagged logs below the folder `host`. A link, at the
// top or below, is never followed.
void CollectLogsAt(const fs::path& host_folder, const std::string& tag, const fs::path& host) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(host, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_regular_file(status)) {
    std::string name;
    if (!AnsiName(host, &name)) return;
    if (const std::optional<fs::path> target = CopyTarget(host_folder, tag + name)) {
      CopyFileNoReplace(host, *target);
    }
    return;
  }
  if (!fs::is_directory(status)) return;
  fs::recursive_directory_iterator it(host, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) CopyTaggedLog(host_folder, tag, *it);
}

void CollectLogs(const fs::path& host_folder, const std::string& tag, const std::wstring& source) {
  CollectLogsAt(host_folder, tag, platform::HostPath(source));
}

void CollectVersionLogs(const std::wstring& scan_folder, const fs::path& host_folder) {
  std::error_code ec;
  fs::directory_iterator it(platform::HostPath(scan_folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->symlink_status(entry_ec).type() != fs::file_type::directory) continue;
    std::string name;
    if (!AnsiName(it->path(), &name) || !IsVersionName(name)) continue;
    CollectLogsAt(host_folder, fmt::format("[quorvas-{}]", name), it->path() / "logs");
  }
}

void CollectSetupLogs(const fs::path& host_folder) {
  const std::wstring component = platform::JoinWinPath(ProductEnv::GetDataRoot(), L"Component");
  const fs::path host_root = platform::HostPath(component);
  std::error_code ec;
  fs::recursive_directory_iterator it(host_root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->symlink_status(entry_ec).type() != fs::file_type::directory) continue;
    if (fs::symlink_status(it->path() / "logs", entry_ec).type() != fs::file_type::directory) {
      continue;
    }
    std::string name;
    if (!AnsiName(it->path(), &name)) continue;
    CollectLogsAt(host_folder, fmt::format("[setup-{}]", name), it->path() / "logs");
  }
}

void CollectTempLogs(const fs::path& host_folder) {
  const std::wstring temp = ProductEnv::GetTempDir(0);
  for (const TempLog& log : kTempLogs) CollectLogs(host_folder, log.tag, platform::JoinWinPath(temp, log.file));
}

// Lists at the end of the report what the collection's limits left out.
void ReportCuts(const fs::path& host_folder) {
  if (g_budget.cuts.empty()) return;
  std::string text = "collection limits (newest part of each log, whole collection):\r\n";
  for (const std::string& cut : g_budget.cuts) text += cut + "\r\n";
  const int fd = ::open((host_folder / "diagnosis.log").c_str(),
                        O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)platform::WriteAll(fd, text.data(), text.size());
  ::close(fd);
}

void ExportEventLogs(const std::wstring& folder) {
  const struct {
    const wchar_t* file;
    bool system;
  } kExports[] = {{L"Application.evtx", false}, {L"System.evtx", true}};
  for (const auto& item : kExports) {
    const std::wstring target = platform::JoinWinPath(folder, item.file);
    const uint32_t error = ExportJournal(target, item.system);
    if (error != 0) {
      RemoveAll(platform::HostPath(target));
      QLOG("EvtExportLog failed for initial export with {}.", error);
    }
  }
}

bool Collect(const std::wstring& archive_path, const std::vector<std::wstring>& extra_files) {
  std::lock_guard<std::mutex> lock(CollectMutex());
  const fs::path host_archive = platform::HostPath(archive_path);
  RemoveAll(host_archive);

  const std::wstring folder = platform::JoinWinPath(ParentOf(archive_path), L"QuorvasDiagnosis");
  const fs::path host_folder = platform::HostPath(folder);
  std::error_code ec;
  RemoveAll(host_folder);
  fs::create_directories(host_folder, ec);

  WriteReport(folder);
  ExportEventLogs(folder);

  g_budget = Budget{};
  CollectSetupLogs(host_folder);                                              // 1
  CollectVersionLogs(ProductEnv::GetComponentDir(1), host_folder);            // 2
  CollectLogs(host_folder, "[nexlo]", platform::JoinWinPath(ProductEnv::GetComponentVersionDir(2), L"logs"));
  CollectLogs(host_folder, "[image]", platform::JoinWinPath(ProductEnv::GetComponentVersionDir(3), L"logs"));
  CollectLogs(host_folder, "[aow]", platform::JoinWinPath(ProductEnv::GetDataAppDir(), L"logs"));
  CollectTempLogs(host_folder);                                               // 6
  const std::wstring user_temp = platform::GetTempPathW();
  CollectLogs(host_folder, "[render]", platform::JoinWinPath(user_temp, L"AndroidEmulator"));
  CollectLogs(host_folder, "[zmpf]", platform::JoinWinPath(ProductEnv::GetDataRoot(), L"zmpf_data\\log"));
  CollectLogs(host_folder, "[cloud_sdk]", platform::JoinWinPath(user_temp, L"gbus_cgsdk"));
  CollectLogs(host_folder, "[context_menu]", ProductEnv::GetAppDataSubDir(9));  // 10

  for (const std::wstring& extra : extra_files) {
    const fs::path source = platform::HostPath(extra);
    std::error_code file_ec;
    if (fs::symlink_status(source, file_ec).type() != fs::file_type::regular) continue;
    const uintmax_t size = fs::file_size(source, file_ec);
    if (file_ec || size >= kMaxExtraFileSize) continue;
    std::string name;
    if (!AnsiName(source, &name)) continue;
    if (const std::optional<fs::path> target = CopyTarget(host_folder, name)) {
      CopyFileNoReplace(source, *target, kMaxExtraFileSize);
    }
  }
  ReportCuts(host_folder);

  bool packed = false;
  std::wstring library = platform::JoinWinPath(ProductEnv::GetComponentVersionDir(1), L"7za.dll");
  if (!util::FileExists(library)) library = platform::JoinWinPath(ProductEnv::GetTempDir(2), L"7za.dll");
  if (platform::archive::LoadLibraryFile(library)) {
    std::vector<platform::archive::PackItem> items;
    fs::directory_iterator it(host_folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (it->symlink_status(entry_ec).type() != fs::file_type::regular) continue;
      items.push_back({it->path(), it->path().filename().string()});
    }
    packed = !ec && static_cast<bool>(platform::archive::PackFiles(host_archive, items));
  }
  RemoveAll(host_folder);
  return packed;
}

bool Upload(const std::string& remote_path, const std::wstring& archive_path) {
  std::error_code ec;
  if (!fs::exists(platform::HostPath(archive_path), ec) || ec) return false;
  const std::string url = http::BackendBaseUrl(ProductEnv::IsApiDebugMode()) +
                          "/upload/callback_log?remote_path=" + remote_path;
  const http::Response response = http::CurlUploadFile(url, archive_path);
  if (http::Failed(response)) {
    QLOG("upload diagnosis fail, error code [{}], http code [{}]", response.error_code,
         response.http_code);
    return false;
  }
  return true;
}

}  // namespace diagnosis
