// Process-level helpers of the installer: embedded resources written out as files, finding
// running processes, sampling a process's CPU usage, the user's locale, named mutexes for
// single-instance checks, starting programs (shell "open" with an optional wait, a de-elevated
// start, DLL registration), the retry loop and the query part of URLs.
//
// The starters never throw; their results mix exit codes and Win32 error codes:
//   util::ShellExecuteAndWait(L"C:\\x\\Setup.exe", util::BuildCommandLine(args), true, L"",
//                             util::SW_SHOWNORMAL, 15000);   // exit code, 259, or an error code
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/ipc/named_mutex.h"
#include "platform/process/process.h"
#include "platform/desktop/resources.h"

namespace util {

// Show commands of ShellExecute (only recorded: the programs started here have no windows of ours).
inline constexpr uint8_t SW_HIDE = 0;
inline constexpr uint8_t SW_SHOWNORMAL = 1;
inline constexpr uint8_t SW_SHOW = 5;

constexpr uint32_t kStillActive = platform::kStillActive;  // 259
constexpr uint32_t kInfinite = platform::kInfinite;        // 0xFFFFFFFF

// Folder of the executable that holds the installer's code, as a Windows path text; empty when
// it cannot be read.
std::wstring GetModuleDir();

// Writes resource `name` (or id) of `type` from `module` to `target` (a Windows path text),
// creating missing parent folders. 0 when written; 87 for a null module, name or type or an
// empty target or type; the FindResource / CreateFile / WriteFile error otherwise.
uint32_t ExtractResourceToFile(platform::ModuleHandle module, const wchar_t* name,
                               std::wstring_view target, const wchar_t* type);
uint32_t ExtractResourceToFile(platform::ModuleHandle module, uint32_t id,
                               std::wstring_view target, const wchar_t* type);

// A process handle opened by FindProcess; closing it (destruction) is the caller's part.
using ProcessHandle = std::unique_ptr<platform::Process>;
// Every running process whose image file name equals `image_name` ignoring case.
std::vector<ProcessHandle> FindProcess(std::wstring_view image_name);
// Id of the first such process (lowest id), 0 when none runs.
uint32_t IsProcessRunning(std::wstring_view image_name);

// The state of GetProcessCpuUsage for one process. Times in 100-ns units; the system kernel
// time includes idle time. `usage` 0xFFFF means no value yet; `last_tick` 0 means never sampled.
struct CpuUsageSampler {
  explicit CpuUsageSampler(uint32_t process_id = 0) : pid(process_id) {}
  uint64_t system_kernel = 0;
  uint64_t system_user = 0;
  uint64_t process_kernel = 0;
  uint64_t process_user = 0;
  std::atomic<uint16_t> usage{0xFFFF};
  uint64_t last_tick = 0;  // milliseconds of the steady clock
  std::atomic<int32_t> busy{0};
  uint32_t pid = 0;
};
// The process's share of all processors in percent (0xFFFF: no value yet). Takes a new sample
// when no other caller is sampling and more than 250 ms have passed since the last one; the
// first sample only records times. Never blocks.
uint16_t GetProcessCpuUsage(CpuUsageSampler& sampler);

// The user's country code (ISO 3166), or "DEFAULT_VALUE". The locale comes from the setting
// "/locale" ("zh-CN" or "zh_CN"), else LC_ALL, else LANG.
std::wstring GetLocaleNameRaw();
// Language (ISO 639) + "-" + country; a part that is unknown is "DEFAULT_VALUE".
std::wstring GetLocaleName();

// The answer of ClaimGlobalMutex.
enum class MutexClaim {
  kCreated,  // this process made the mutex and holds it (its handle is in the table)
  kHeld,     // another handle (of another process, or one this process already keeps) holds it
  kFailed,   // neither could be found out (no descriptors left, a root or folder that cannot be
             // used, a file that is no mutex of ours, a lock held too long): `*failure` says where
};
// Opens or creates the named mutex "Global\<name>" (global) or "<name>" and keeps its handle in
// the process-wide table. Only a mutex that some handle really holds is kHeld; every other failure
// is kFailed with the path and cause in `*failure` (when given).
MutexClaim ClaimGlobalMutex(std::string_view name, bool global,
                            platform::NamedMutexFailure* failure = nullptr);
// The same as a yes/no question: true when the mutex already existed, and also when the claim
// failed (a caller that cannot tell the two apart must not take a failure for "mine"); false
// when this process created it.
bool CreateGlobalMutex(std::string_view name, bool global);
// Closes the handle the table holds for that name; true when there was one.
bool ReleaseGlobalMutex(std::string_view name, bool global);

// ShellExecuteEx "open" of `file` (a Windows path text or a bare program name; an http(s) URL
// is handed to the URL opener, setting "/shell/url_opener", default "xdg-open") with
// `parameters` split by the Windows rules and `directory` as its working folder. Without
// `wait`: 0 once started. With it: the exit code after waiting up to `timeout_ms` (kInfinite: no
// limit), 259 when the program still runs. A start failure gives its Win32 code (2: missing or
// not an executable).
uint32_t ShellExecuteAndWait(std::wstring_view file, std::wstring_view parameters, bool wait,
                             std::wstring_view directory, uint8_t show, uint32_t timeout_ms);
// The same with wait, SW_SHOWNORMAL and a time-out of 5000 ms.
uint32_t ShellExecuteAndWaitEx(std::wstring_view file, std::wstring_view parameters,
                               std::wstring_view directory);

// Starts `executable` de-elevated (as the unprivileged user when we run as root) with the
// command line "\"<executable>\" <arguments>", waits at most 5000 ms and stores the exit code
// (259 when it still runs; it is not ended). 0 when started, 2 when the executable is missing,
// else the Win32 code of the failed start.
uint32_t RunRestricted(std::wstring_view executable, std::wstring_view arguments,
                       uint32_t* exit_code = nullptr);

// Runs "regsvr32 /s \"<dll_path>\"" hidden and waits without limit: regsvr32's exit code, or
// 0xFFFFFFFF when it could not be started.
uint32_t RegisterDll(std::wstring_view dll_path);

// The query part of a URL: `base` is everything before the last "?" (empty when there is none);
// `params` every "key=value" pair (a later key replaces an earlier one), nothing percent-decoded.
struct UrlQuery {
  std::string base;
  std::unordered_map<std::string, std::string> params;
};
UrlQuery ParseUrlQuery(std::string_view url);

// Runs a command line (ANSI code page, split by the Windows rules; the program is a Windows path
// or a bare name) with no standard input, and returns everything it wrote to its standard output
// and standard error, or the empty text when it cannot be started. Polls every 50 ms and waits
// for the command to end, without a time-out.
std::string RunCommandCapture(std::string_view command_line);

}  // namespace util

// Calls `operation` up to `tries` times until it returns true, sleeping `interval` ms (through
// the injectable clock) after every failed try, the last one included. The operation is
// destroyed before the function returns.
template <typename Operation>
bool RetryWithInterval(Operation operation, int tries, int interval) {
  Operation op = std::move(operation);
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if (op()) return true;
    if (interval > 0) platform::SleepMs(static_cast<uint64_t>(interval));
  }
  return false;
}
