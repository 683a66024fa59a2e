/*
 * Implements the installer's process helpers on a POSIX host, with results in Win32 style: it
 * copies module resources into files, looks up processes by image name, samples CPU use, reads the
 * user's locale, claims and releases named mutexes, and starts programs through platform::Process.
 * Where a POSIX call fails, errno is mapped to a Win32 code. Mutex handles created here are kept
 * in one process-wide table behind a std::mutex, so ClaimGlobalMutex and ReleaseGlobalMutex may
 * run on any thread. Every starter goes through StartAndWait, which starts the child, optionally
 * waits for it, and reads its exit code.
 */
#include "common/util/process_util.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/util/string_util.h"
#include "common/util/text_encoding.h"
#include "platform/base/fd_io.h"
#include "platform/ipc/named_mutex.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/files/special_folders.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"

namespace util {
namespace fs = std::filesystem;

// ---- module and resources --------------------------------------------------------------------

std::wstring GetModuleDir() {
  // The host path is turned into a Windows path text before its parent is taken, so the result has
  // the same form as the Windows paths the rest of the installer passes around.
  fs::path exe = platform::ExecutablePath();
  if (exe.empty()) return {};
  return PathParent(platform::WinPath(exe));
}

namespace {

// Shared tail of both ExtractResourceToFile overloads: it creates or truncates `target` with mode
// 0644 and writes every byte. It returns 0 on success and the first Win32 error otherwise.
uint32_t WriteResource(std::span<const uint8_t> bytes, std::wstring_view target) {
  const fs::path host = platform::HostPath(target);
  const std::wstring parent = PathParent(target);
  if (!parent.empty()) platform::MakeFolders(parent);  // errors ignored: the open below says why
  // O_TRUNC makes a shorter resource replace an older, longer file completely, so no stale tail is
  // left behind.
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // A missing parent folder (MakeFolders failed or the path is bad) shows up here as ENOENT and
    // is reported as path-not-found rather than through the generic errno mapping.
    return errno == ENOENT ? platform::kErrorPathNotFound : platform::LastWin32Error();
  }
  uint32_t result = 0;
  const platform::IoResult written = platform::WriteAll(fd, bytes.data(), bytes.size());
  // A short write keeps the error WriteAll saw; with no errno the shortfall alone counts as a
  // fault.
  if (written.bytes != bytes.size()) {
    // A write that takes nothing is a write fault.
    result = written.error != 0 ? platform::Win32FromErrno(written.error) : platform::kErrorWriteFault;
  }
  // close is always called so the descriptor never leaks, but its error is reported only when the
  // write itself succeeded, so the first failure wins.
  if (::close(fd) != 0 && result == 0) result = platform::LastWin32Error();
  return result;
}

}  // namespace

uint32_t ExtractResourceToFile(platform::ModuleHandle module, const wchar_t* name,
                               std::wstring_view target, const wchar_t* type) {
  // Rejected before any lookup: a null module, name or type, an empty type string, or an empty
  // target all give invalid-parameter.
  if (!module || !name || target.empty() || !type || !*type) {
    return platform::kErrorInvalidParameter;
  }
  uint32_t error = 0;
  // On failure FindResource sets `error`, which is passed back unchanged.
  auto bytes = platform::FindResource(module, std::wstring_view(name), type, &error);
  if (!bytes) return error;
  return WriteResource(*bytes, target);
}

uint32_t ExtractResourceToFile(platform::ModuleHandle module, uint32_t id,
                               std::wstring_view target, const wchar_t* type) {
  // Same checks as the name overload; id 0 also counts as invalid.
  if (!module || id == 0 || target.empty() || !type || !*type) {
    return platform::kErrorInvalidParameter;
  }
  uint32_t error = 0;
  auto bytes = platform::FindResource(module, id, type, &error);
  if (!bytes) return error;
  return WriteResource(*bytes, target);
}

// ---- process search and CPU usage ------------------------------------------------------------

std::vector<ProcessHandle> FindProcess(std::wstring_view image_name) {
  std::vector<ProcessHandle> handles;
  if (image_name.empty()) return handles;
  // A process id that Open cannot turn into a handle is skipped, so the result can hold fewer
  // entries than the id list.
  for (uint32_t pid : platform::FindProcessIds(image_name)) {
    if (auto process = platform::Process::Open(pid)) handles.push_back(std::move(process));
  }
  return handles;
}

uint32_t IsProcessRunning(std::wstring_view image_name) {
  // Unlike FindProcess this does not check for an empty name first; whatever FindProcessIds
  // returns first is the answer.
  std::vector<uint32_t> ids = platform::FindProcessIds(image_name);
  return ids.empty() ? 0 : ids.front();
}

uint16_t GetProcessCpuUsage(CpuUsageSampler& sampler) {
  // `busy` works as a try-lock that never blocks: only the caller that raises it from 0 takes a
  // sample. Every other caller just returns the last stored `usage`. The decrement below runs on
  // both paths, so the counter always returns to its prior value.
  if (sampler.busy.fetch_add(1, std::memory_order_acq_rel) == 0) {
    const uint64_t tick = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            platform::SteadyNow().time_since_epoch())
            .count());
    uint64_t idle = 0, sys_kernel = 0, sys_user = 0, proc_kernel = 0, proc_user = 0;
    // Samples at most every 250 ms of the steady clock, and only when both the system and the
    // process times can be read; otherwise the stored state stays untouched.
    if (tick - sampler.last_tick > 250 &&
        platform::GetSystemTimes(&idle, &sys_kernel, &sys_user) &&
        platform::GetProcessTimes(sampler.pid, &proc_kernel, &proc_user)) {
      // The first sample has no earlier one to compare against, so it only stores the counters and
      // `usage` keeps its 0xFFFF "no value" mark.
      if (sampler.last_tick != 0) {
        // The share is the process's kernel+user delta over the system's kernel+user delta, and
        // the system kernel time includes idle. Example: the process gains 50 units while the
        // system gains 200, so 50*100/200 gives 25.
        const uint64_t s = (sys_kernel - sampler.system_kernel) + (sys_user - sampler.system_user);
        const uint64_t p =
            (proc_kernel - sampler.process_kernel) + (proc_user - sampler.process_user);
        // A zero system delta would divide by zero, so that sample leaves `usage` unchanged,
        // although the counters below are still advanced.
        if (s != 0) {
          // The process counters are finer than the tick-based system counters, so over a short
          // interval the share can come out above 100: it is capped there.
          const double share = static_cast<double>(p) * 100.0 / static_cast<double>(s);
          sampler.usage.store(static_cast<uint16_t>(share > 100.0 ? 100.0 : share),
                              std::memory_order_release);
        }
      }
      sampler.system_kernel = sys_kernel;
      sampler.system_user = sys_user;
      sampler.process_kernel = proc_kernel;
      sampler.process_user = proc_user;
      sampler.last_tick = tick;
    }
  }
  sampler.busy.fetch_sub(1, std::memory_order_acq_rel);
  return sampler.usage.load(std::memory_order_acquire);
}

// ---- locale ----------------------------------------------------------------------------------

namespace {

constexpr wchar_t kDefaultValue[] = L"DEFAULT_VALUE";

// Language and country of a locale text such as "zh_CN.UTF-8@x" or "zh-CN"; empty parts are
// unknown.
std::pair<std::string, std::string> SplitLocale(std::string text) {
  // The codeset and modifier are cut off first: "zh_CN.UTF-8@x" becomes "zh_CN", which splits into
  // "zh" and "CN".
  text = text.substr(0, text.find_first_of(".@"));
  // The C and POSIX locales name no language or country, so both parts are unknown.
  if (text == "C" || text == "POSIX") return {};
  size_t sep = text.find_first_of("_-");
  std::string lang = text.substr(0, sep);
  std::string country = sep == std::string::npos ? std::string() : text.substr(sep + 1);
  auto all_alpha = [](const std::string& s) {
    for (char c : s) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
  };
  // Only 2-3 letter languages and 2-letter countries are kept: "english_US" gives an empty
  // language and "US", and "en" alone gives "en" with an empty country.
  if (lang.size() < 2 || lang.size() > 3 || !all_alpha(lang)) lang.clear();
  if (country.size() != 2 || !all_alpha(country)) country.clear();
  for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {lang, country};
}

std::pair<std::string, std::string> UserLocale() {
  // A non-empty "/locale" setting overrides the environment completely, even when it parses to
  // nothing.
  if (const std::string setting = platform::TextSetting("/locale").value_or(""); !setting.empty()) {
    return SplitLocale(setting);
  }
  // The first variable that is set and non-empty decides; an empty LC_ALL falls through to LANG.
  for (const char* var : {"LC_ALL", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return SplitLocale(value);
  }
  return {};
}

std::wstring OrDefault(const std::string& part) {
  return part.empty() ? std::wstring(kDefaultValue) : platform::FromUtf8(part);
}

}  // namespace

std::wstring GetLocaleNameRaw() { return OrDefault(UserLocale().second); }

std::wstring GetLocaleName() {
  auto [lang, country] = UserLocale();
  // Each part falls back separately: a locale of "zh" alone gives "zh-DEFAULT_VALUE".
  return OrDefault(lang) + L"-" + OrDefault(country);
}

// ---- named mutexes ---------------------------------------------------------------------------

namespace {

struct MutexTable {
  std::mutex lock;
  // Keyed by the full name, "Global\" prefix included, so the global and the local mutex of one
  // name are separate entries.
  std::map<std::string, std::unique_ptr<platform::NamedMutex>> handles;
};

MutexTable& Mutexes() {
  static MutexTable* table = new MutexTable();  // lives for the process, like its handles
  return *table;
}

std::string FullMutexName(std::string_view name, bool global) {
  return fmt::format("{}{}", global ? "Global\\" : "", name);
}

}  // namespace

MutexClaim ClaimGlobalMutex(std::string_view name, bool global, platform::NamedMutexFailure* failure) {
  const std::string full = FullMutexName(name, global);
  platform::NamedMutexFailure dummy_failure;
  if (!failure) failure = &dummy_failure;
  uint32_t error = 0;
  // A mutex that can already be opened belongs to some other handle. The handle opened here only
  // probes and is closed on return; it is not kept in the table.
  if (auto opened = platform::NamedMutex::Open(full, &error, failure)) return MutexClaim::kHeld;
  // Only "not found" moves on to creation. Any other open error is a failure, and an invalid name
  // also gets a readable cause.
  if (error != platform::kErrorFileNotFound) {
    if (error == platform::kErrorInvalidName) failure->cause = "\"" + full + "\": not a valid mutex name";
    return MutexClaim::kFailed;
  }
  bool existed = false;
  // `existed` also covers a mutex that appeared after the failed Open above, for example one made
  // by another process in between.
  auto created = platform::NamedMutex::Create(full, true, &existed, &error, failure);
  const bool made = created != nullptr;
  if (created) {
    std::lock_guard<std::mutex> guard(Mutexes().lock);
    // A handle stored under the same name replaces, and so closes, the one kept before.
    Mutexes().handles[full] = std::move(created);
  }
  if (existed) return MutexClaim::kHeld;  // another handle holds it, whether or not we joined
  return made ? MutexClaim::kCreated : MutexClaim::kFailed;
}

bool CreateGlobalMutex(std::string_view name, bool global) {
  return ClaimGlobalMutex(name, global) != MutexClaim::kCreated;
}

bool ReleaseGlobalMutex(std::string_view name, bool global) {
  const std::string full = FullMutexName(name, global);
  std::unique_ptr<platform::NamedMutex> handle;
  {
    std::lock_guard<std::mutex> guard(Mutexes().lock);
    // An unknown name returns false without touching the table.
    auto it = Mutexes().handles.find(full);
    if (it == Mutexes().handles.end()) return false;
    // The handle is moved out so that it is destroyed after the guard's scope, and the table lock
    // is not held while the mutex closes.
    handle = std::move(it->second);
    Mutexes().handles.erase(it);
  }
  return true;  // the handle closes here
}

// ---- starting programs -----------------------------------------------------------------------

namespace {

bool IsWebUrl(std::wstring_view file) {
  auto starts = [&](std::wstring_view prefix) {
    if (file.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::towlower(static_cast<wint_t>(file[i])) != static_cast<wint_t>(prefix[i])) {
        return false;
      }
    }
    return true;
  };
  return starts(L"http://") || starts(L"https://");
}

uint32_t StartAndWait(platform::StartOptions options, bool wait, uint32_t timeout_ms,
                      uint32_t* exit_code) {
  uint32_t error = 0;
  // On a failed start, `error` carries the Win32 code that is returned; a started child always
  // gives 0, whatever its exit code.
  std::unique_ptr<platform::Process> process = platform::Process::Start(options, &error);
  if (!process) return error;
  if (wait) {
    // The outcome of Wait is not checked: ExitCode is read either way, and a child still running
    // after the time-out reports the still-active code.
    process->Wait(timeout_ms);
    if (exit_code) *exit_code = process->ExitCode();
  }
  return 0;  // a child still running is reaped in the background once the handle closes
}

}  // namespace

uint32_t ShellExecuteAndWait(std::wstring_view file, std::wstring_view parameters, bool wait,
                             std::wstring_view directory, uint8_t show, uint32_t timeout_ms) {
  platform::StartOptions options;
  // A web URL is passed as the only argument to the opener and `parameters` is ignored; any other
  // file is run directly, with `parameters` split into argv.
  if (IsWebUrl(file)) {
    const std::string opener = platform::TextSetting("/shell/url_opener").value_or("");
    // An empty setting falls back to xdg-open, like a missing one.
    options.program = platform::FromUtf8(opener.empty() ? "xdg-open" : opener);
    options.arguments = {std::wstring(file)};  // one argument, never through a shell
  } else {
    options.program = std::wstring(file);
    options.arguments = platform::SplitArguments(parameters);
  }
  options.directory = std::wstring(directory);
  uint32_t exit_code = 0;
  uint32_t error = StartAndWait(std::move(options), wait, timeout_ms, &exit_code);
  if (error != 0) return error;
  // Without waiting, a started program gives 0 even though its exit code is unknown.
  return wait ? exit_code : 0;
}

uint32_t ShellExecuteAndWaitEx(std::wstring_view file, std::wstring_view parameters,
                               std::wstring_view directory) {
  return ShellExecuteAndWait(file, parameters, true, directory, SW_SHOWNORMAL, 5000);
}

uint32_t RunRestricted(std::wstring_view executable, std::wstring_view arguments,
                       uint32_t* exit_code) {
  std::error_code ec;
  // The existence check runs before any start; an unreadable path (error_code set) is reported as
  // missing too.
  if (executable.empty() || !fs::exists(platform::HostPath(executable), ec)) {
    return platform::kErrorFileNotFound;
  }
  const std::wstring command_line =
      fmt::format(L"\"{}\" {}", std::wstring(executable), std::wstring(arguments));
  // The executable is quoted and put in front of the arguments, and the whole line is split by the
  // same rules as a real command line. argv[0] is then dropped, and the program is the executable
  // exactly as given.
  std::vector<std::wstring> argv = platform::SplitCommandLine(command_line);
  platform::StartOptions options;
  options.program = std::wstring(executable);
  if (argv.size() > 1) options.arguments.assign(argv.begin() + 1, argv.end());
  options.restricted = true;
  uint32_t code = 0;
  uint32_t error = StartAndWait(std::move(options), true, 5000, &code);
  // `*exit_code` is only written when the start succeeded, so on an error the caller's value is
  // kept.
  if (error == 0 && exit_code) *exit_code = code;
  return error;
}

uint32_t RegisterDll(std::wstring_view dll_path) {
  const std::wstring command_line = L"regsvr32 /s \"" + std::wstring(dll_path) + L"\"";
  // With the quoted command built just above, argv is at least {"regsvr32", "/s", path}, so
  // argv.front() and argv.begin()+1 are always valid.
  std::vector<std::wstring> argv = platform::SplitCommandLine(command_line);
  platform::StartOptions options;
  options.program = argv.front();
  options.arguments.assign(argv.begin() + 1, argv.end());
  uint32_t code = 0;
  // A start failure maps to 0xFFFFFFFF so that it cannot be mistaken for regsvr32's own exit
  // codes.
  if (StartAndWait(std::move(options), true, kInfinite, &code) != 0) return 0xFFFFFFFFu;
  return code;
}

// ---- URL query -------------------------------------------------------------------------------

// A linear scan (never a regular expression: the text comes from outside and may be long).
// The base is the text before the last "?" of the first line that has one after at least one
// character; every "&"- or "?"-separated piece that holds "=" after its first character is a pair
// whose key runs to the last "=" of the piece.
UrlQuery ParseUrlQuery(std::string_view url) {
  UrlQuery result;
  // The `<=` lets an empty text or a trailing line break still be looked at as one empty line,
  // which simply has no "?".
  for (std::size_t line_start = 0; line_start <= url.size();) {
    std::size_t line_end = url.find_first_of("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = url.size();
    const std::string_view line = url.substr(line_start, line_end - line_start);
    const std::size_t mark = line.rfind('?');
    // `mark >= 1` skips a line that starts with "?", so "?a=1" gives no base.
    if (mark != std::string_view::npos && mark >= 1) {
      result.base = std::string(line.substr(0, mark));
      break;
    }
    line_start = line_end + 1;
  }
  std::size_t pos = 0;
  while (pos < url.size()) {
    std::size_t end = url.find_first_of("?&", pos);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view piece = url.substr(pos, end - pos);
    // The key runs to the last "=": "x=y=z" gives key "x=y" and value "z". A piece starting with
    // "=" has no key and is skipped.
    const std::size_t eq = piece.rfind('=');
    if (eq != std::string_view::npos && eq >= 1) {
      result.params[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    pos = end + 1;
  }
  return result;
}

std::string RunCommandCapture(std::string_view command_line) {
  const std::vector<std::wstring> args =
      platform::SplitCommandLine(sys_info::AnsiToWide(command_line.substr(0, command_line.find('\0'))));
  if (args.empty() || args[0].empty()) return {};

  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of any other child. The child gets its write end through
  // output_fd, and the parent closes its own copy right after the start.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  platform::StartOptions options;
  options.program = args[0];
  options.arguments.assign(args.begin() + 1, args.end());
  options.output_fd = fds[1];
  uint32_t error = 0;
  std::unique_ptr<platform::Process> process = platform::Process::Start(options, &error);
  ::close(fds[1]);
  if (!process) {
    ::close(fds[0]);
    return {};
  }

  std::string result;
  for (;;) {
    // Wait(50) paces the loop. After the wait that reports the end, one more drain runs, so output
    // written just before exit is still read.
    const bool ended = process->Wait(50);
    // Drain what is there now, in pieces of at most 1023 bytes; a piece counts up to its first NUL.
    for (;;) {
      int available = 0;
      // FIONREAD tells how much can be read without blocking; when a read fails or nothing is
      // waiting, the drain stops until the next poll.
      if (::ioctl(fds[0], FIONREAD, &available) != 0 || available <= 0) break;
      char buf[1024];
      // At most 1023 bytes are read, so the terminator at buf[got] always fits in the 1024-byte
      // buffer.
      const size_t want = available < 1023 ? static_cast<size_t>(available) : 1023;
      const ssize_t got = platform::RetryOnEintr([&] { return ::read(fds[0], buf, want); });
      if (got <= 0) break;
      buf[got] = '\0';
      result.append(buf, std::strlen(buf));
    }
    if (ended) break;
  }
  ::close(fds[0]);
  return result;
}


}  // namespace util
