#include "common/feedback/diagnosis.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/feedback/diagnosis_report.h"
#include "common/util/http.h"
#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "common/util/text_encoding.h"
#include "platform/archive/archive.h"
#include "platform/base/clock.h"
#include "platform/base/fd_io.h"
#include "platform/base/guid.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"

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
static_assert(kMaxCollected + (16u << 20) <= kMaxArchiveSize);

// Each exported event log: its newest part, cut at an entry's start.
constexpr size_t kMaxEventLog = 16u << 20;
// A folder walk goes this deep below its source; all walks of one collection together look at
// kMaxCollectedEntries entries at most (a test may lower that bound).
constexpr size_t kMaxWalkDepth = 32;
size_t g_entry_bound = kMaxCollectedEntries;  // guarded by CollectMutex()
// Notes listed at the end of the report; further ones are only counted.
constexpr size_t kMaxNotes = 200;

struct Budget {
  uintmax_t used = 0;
  size_t entries = 0;         // folder entries looked at by every walk so far
  bool entries_full = false;  // the entry bound was reached: no walk looks any further
  std::vector<std::string> cuts;
  size_t notes_left_out = 0;
};
Budget g_budget;  // guarded by CollectMutex()

// Lists a cut or a skipped item at the end of the report.
void Note(std::string text) {
  if (g_budget.cuts.size() >= kMaxNotes) {
    ++g_budget.notes_left_out;
    return;
  }
  g_budget.cuts.push_back(platform::LogSafeText(text, 1024));
}

// Counts one folder entry against the whole collection's bound; false (noted once) past it.
bool TakeEntry(const fs::path& where) {
  if (g_budget.entries_full) return false;
  if (++g_budget.entries <= g_entry_bound) return true;
  g_budget.entries_full = true;
  Note(fmt::format("{}: walk stopped, the collection looked at {} entries", where.string(), g_entry_bound));
  return false;
}

// Visits every entry below `root`, a folder's entries after the folder itself, never following
// a link and never recursing: a folder that cannot be read, or an error while reading one, skips
// that folder only and is noted; the walk stops at its depth bound and at the collection's entry
// bound, noted too.
template <typename Visit>
void Walk(const fs::path& root, Visit visit) {
  if (g_budget.entries_full) return;
  std::error_code ec;
  std::vector<fs::directory_iterator> open;
  open.emplace_back(root, ec);
  if (ec) {
    Note(fmt::format("{}: not read ({})", root.string(), ec.message()));
    return;
  }
  const fs::directory_iterator end;
  while (!open.empty()) {
    if (open.back() == end) {
      open.pop_back();
      continue;
    }
    const fs::directory_entry entry = *open.back();
    open.back().increment(ec);
    if (ec) {
      Note(fmt::format("{}: not read to its end ({})", entry.path().parent_path().string(),
                       ec.message()));
      open.back() = end;
      ec.clear();
    }
    if (!TakeEntry(root)) return;
    visit(entry);
    std::error_code type_ec;
    if (entry.symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (open.size() >= kMaxWalkDepth) {
      Note(fmt::format("{}: deeper than {} folders, not read", entry.path().string(), kMaxWalkDepth));
      continue;
    }
    fs::directory_iterator below(entry.path(), ec);
    if (ec) {
      Note(fmt::format("{}: not read ({})", entry.path().string(), ec.message()));
      ec.clear();
      continue;
    }
    open.push_back(std::move(below));
  }
}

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
  if (in < 0) {
    const std::error_code error(errno, std::system_category());
    Note(fmt::format("{}: not read ({})", source.string(), error.message()));
    return;
  }
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    Note(fmt::format("{}: not read (not a plain file)", source.string()));
    return;
  }
  const uintmax_t size = static_cast<uintmax_t>(info.st_size);
  const uintmax_t left = kMaxCollected > g_budget.used ? kMaxCollected - g_budget.used : 0;
  const uintmax_t keep = std::min({size, max_bytes, left});
  const std::string shown = target.filename().string();
  if (keep < size) {
    Note(keep == 0 ? fmt::format("{}: left out ({} bytes), the collection is full", shown, size)
                   : fmt::format("{}: kept the newest {} of {} bytes", shown, keep, size));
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
  Walk(source, [&](const fs::directory_entry& entry) {
    std::error_code type_ec;
    const fs::file_type type = entry.symlink_status(type_ec).type();
    if (type_ec) return;
    const fs::path relative = entry.path().lexically_relative(source);
    std::error_code ignored;
    if (type == fs::file_type::directory) {
      fs::create_directory(target / relative, ignored);
    } else if (type == fs::file_type::regular) {
      CopyFileNoReplace(entry.path(), target / relative);
    }
  });
}

bool RemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

// A folder of this collection's own beside the archive, "QuorvasDiagnosis-" and a fresh random
// name, made new: two programs collecting into one temporary folder never share it.
// Both are made by the one folder maker: the parent as any folder of the machine, the scratch
// folder private to the user (0700) whatever the umask.
bool MakeScratchFolder(const std::wstring& parent, std::wstring* folder) {
  if (!platform::MakeFolders(parent)) return false;
  const fs::path host_parent = platform::HostPath(parent);
  const platform::SafePlace at = platform::OpenSafeDir(host_parent);
  if (!at.ok()) return false;
  platform::SafeDirOptions fresh;
  fresh.create = true;
  fresh.mode = 0700;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::optional<platform::GuidBytes> guid = platform::NewGuid();
    if (!guid) return false;
    const std::string name = "QuorvasDiagnosis-" + platform::FormatGuid(guid->data()).substr(0, 8);
    const platform::SafePlace made = platform::OpenSafeDirAt(at.fd.get(), name, host_parent, fresh);
    if (made.ok() && made.created) {
      *folder = platform::JoinWinPath(parent, platform::FromUtf8(name));
      return true;
    }
    if (!made.ok()) return false;
  }
  return false;
}

// The newest `max_bytes` of a stream, read as it comes: memory stays within twice the bound.
class NewestPart {
 public:
  explicit NewestPart(size_t max_bytes) : max_(max_bytes) {}
  void Append(const char* data, size_t size) {
    total_ += size;
    buffer_.append(data, size);
    if (buffer_.size() > 2 * max_) buffer_.erase(0, buffer_.size() - max_);
  }
  uint64_t total() const { return total_; }
  // What is kept: all of it, or the last `max_bytes` from the first entry that starts in them
  // (an export entry ends with an empty line).
  std::string_view Kept() const {
    if (total_ <= max_) return buffer_;
    std::string_view tail(buffer_);
    tail.remove_prefix(tail.size() - std::min(tail.size(), max_));
    const size_t entry = tail.find("\n\n");
    return entry == std::string_view::npos ? std::string_view() : tail.substr(entry + 2);
  }

 private:
  size_t max_;
  uint64_t total_ = 0;
  std::string buffer_;
};

// Runs the journal reader into `target`, keeping its newest part within the collection's bounds;
// 0 on success, else the error number.
uint32_t ExportJournal(const std::wstring& target, bool system) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return platform::Win32FromErrno(errno);
  const std::string program = platform::TextSetting("/event_log/journalctl").value_or("");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          platform::SystemNow().time_since_epoch())
                          .count();
  platform::StartOptions options;
  options.program = platform::FromUtf8(program.empty() ? "journalctl" : program);
  options.arguments = {L"--no-pager", L"--quiet", L"--output=export",
                       platform::FromUtf8(fmt::format("--since=@{}", now - kEventLogSpanSeconds)),
                       system ? L"--system" : L"--user"};
  options.output_fd = fds[1];
  uint32_t error = 0;
  std::unique_ptr<platform::Process> process = platform::Process::Start(options, &error);
  ::close(fds[1]);
  if (!process) {
    ::close(fds[0]);
    return error != 0 ? error : 1;
  }
  // The reader's output is read until it ends or the wait is over; only the newest part is kept.
  const auto deadline = platform::SteadyNow() + std::chrono::milliseconds(kEventLogWaitMs);
  NewestPart part(kMaxEventLog);
  std::vector<char> buffer(1 << 16);
  bool ended = false;
  while (!ended && platform::SteadyNow() < deadline) {
    pollfd ready{fds[0], POLLIN, 0};
    const int polled = platform::RetryOnEintr([&] { return ::poll(&ready, 1, 1000); });
    if (polled < 0) break;
    if (polled == 0) continue;
    const ssize_t n = platform::RetryOnEintr([&] { return ::read(fds[0], buffer.data(), buffer.size()); });
    if (n < 0) break;
    if (n == 0) ended = true;
    part.Append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!ended || !process->Wait(platform::SteadyNow() < deadline ? kEventLogWaitMs : 0)) {
    process->Terminate();
    process->Wait(platform::kInfinite);
    return kErrorTimeout;
  }
  const uint32_t code = process->ExitCode();
  if (code != 0) return code;

  const std::string_view kept = part.Kept();
  const uintmax_t left = kMaxCollected > g_budget.used ? kMaxCollected - g_budget.used : 0;
  const fs::path host = platform::HostPath(target);
  const std::string shown = host.filename().string();
  if (kept.size() > left) {
    Note(fmt::format("{}: left out ({} bytes), the collection is full", shown, part.total()));
    return 0;
  }
  if (kept.size() < part.total()) {
    Note(fmt::format("{}: kept the newest {} of {} bytes", shown, kept.size(), part.total()));
  }
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return platform::Win32FromErrno(errno);
  const platform::IoResult written = platform::WriteAll(fd, kept.data(), kept.size());
  const int close_errno = ::close(fd) == 0 ? 0 : errno;
  if (written.bytes != kept.size()) return platform::Win32FromErrno(written.error != 0 ? written.error : ENOSPC);
  if (close_errno != 0) return platform::Win32FromErrno(close_errno);
  g_budget.used += kept.size();
  return 0;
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
  Walk(host, [&](const fs::directory_entry& entry) { CopyTaggedLog(host_folder, tag, entry); });
}

void CollectLogs(const fs::path& host_folder, const std::string& tag, const std::wstring& source) {
  CollectLogsAt(host_folder, tag, platform::HostPath(source));
}

void CollectVersionLogs(const std::wstring& scan_folder, const fs::path& host_folder) {
  std::error_code ec;
  const fs::path host_scan = platform::HostPath(scan_folder);
  fs::directory_iterator it(host_scan, ec), end;
  for (; !ec && it != end && TakeEntry(host_scan); it.increment(ec)) {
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
  if (fs::symlink_status(host_root, ec).type() != fs::file_type::directory) return;
  Walk(host_root, [&](const fs::directory_entry& entry) {
    std::error_code entry_ec;
    if (entry.symlink_status(entry_ec).type() != fs::file_type::directory) return;
    if (fs::symlink_status(entry.path() / "logs", entry_ec).type() != fs::file_type::directory) {
      return;
    }
    std::string name;
    if (!AnsiName(entry.path(), &name)) return;
    CollectLogsAt(host_folder, fmt::format("[setup-{}]", name), entry.path() / "logs");
  });
}

void CollectTempLogs(const fs::path& host_folder) {
  const std::wstring temp = ProductEnv::GetTempDir(0);
  for (const TempLog& log : kTempLogs) CollectLogs(host_folder, log.tag, platform::JoinWinPath(temp, log.file));
}

// Lists at the end of the report what the collection's limits left out.
void ReportCuts(const fs::path& host_folder) {
  if (g_budget.cuts.empty()) return;
  std::string text =
      "collection limits (newest part of each log, whole collection) and items not read:\r\n";
  for (const std::string& cut : g_budget.cuts) text += cut + "\r\n";
  if (g_budget.notes_left_out > 0) {
    text += fmt::format("and {} more\r\n", g_budget.notes_left_out);
  }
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

void SetEntryBound(size_t entries) {
  std::lock_guard<std::mutex> lock(CollectMutex());
  g_entry_bound = entries == 0 ? kMaxCollectedEntries : entries;
}

bool Collect(const std::wstring& archive_path, const std::vector<std::wstring>& extra_files) {
  std::lock_guard<std::mutex> lock(CollectMutex());
  const fs::path host_archive = platform::HostPath(archive_path);
  RemoveAll(host_archive);

  g_budget = Budget{};
  std::wstring folder;
  if (!MakeScratchFolder(ParentOf(archive_path), &folder)) return false;
  const fs::path host_folder = platform::HostPath(folder);
  std::error_code ec;

  WriteReport(folder);
  ExportEventLogs(folder);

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
  const fs::path host = platform::HostPath(archive_path);
  if (fs::symlink_status(host, ec).type() != fs::file_type::regular || ec) return false;
  // The upload holds the archive in memory: one larger than any collection is not sent.
  const uintmax_t size = fs::file_size(host, ec);
  if (ec || size > kMaxArchiveSize) {
    QLOG("upload diagnosis fail, the archive is {} bytes (at most {})", ec ? 0 : size,
         kMaxArchiveSize);
    return false;
  }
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
