// The installer's one process-wide configuration: the install-config record, the command-line
// options, the default folders, the run selectors and flags, and the exit code of the run with the
// details of its last failure.
//
// It is built during static initialisation (the command line is parsed then) and completed by
// GlobalConfig::Init() at boot. Afterwards every subsystem reads it directly; the engine and the
// front ends write their results into it. experiment_id (GetGuardedString) and the record's
// app_id and app_type (AppId, AppType) may change while a run goes on and are read and written
// only under `mutex` from then on; the exit code is atomic and decided once (RunExitCode).
//
//   GlobalConfig& config = GlobalConfig::Instance();
//   if (config.install_config.install_mode.value_or(0) == 2) ...
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/probe/disk_probe.h"
#include "install_config.h"
#include "platform/process/cmdline.h"

// Process exit codes kept in GlobalConfig::exit_code.
enum InstallExitCode : int32_t {
  kExitSuccess = 0,
  kExitClientUpdateFailed = 1,
  kExitDownloadFailed = 2,
  kExitSetupFailed = 3,
  kExitRegistryFailed = 4,
  kExitExtractFailed = 5,
  kExitInvalidComponentList = 6,    // invalid, or no component kept for this kind of run
  kExitMd5Mismatch = 7,
  kExitWriteUnzipToolFailed = 8,
  kExitFileMissing = 9,
  kExitModeSwitchFailed = 10,       // the reduced-mode switch failed
  kExitNoCachedComponentList = 11,  // an install-only run found no cached component list
  kExitEngineStartFailed = 12,      // the install engine could not start (no engine or no thread)
  kExitRootUnusable = 13,           // the platform root is missing, not a folder, cannot be made or
                                    // is not safe (another owner, writable by others)
  kExitSettingsUnreadable = 14,     // config/platform.json cannot be read or parsed, holds a refused value, or names a file a run reads that cannot be read
  kExitSingleInstanceFailed = 15,   // the single-instance check could not be made
  kExitEarlierSetupRunning = 16,    // a setup of an earlier run still ran from a component's folder
  kExitDisplayLost = 17,            // the installer window's display was lost before the run ended
  // A signal ended the run: 128 + the signal's number, as a shell reports it.
  kExitHangup = 129,                // SIGHUP
  kExitInterrupted = 130,           // SIGINT
  kExitTerminated = 143,            // SIGTERM
  kExitAnotherInstaller = 101,
  kExitCancelled = 102,
  kExitStopTimeout = 103,
  kExitSerializeFailed = 104,
};

// What an exit code means, in a few words for the terminal ("" for 0 and unknown codes).
const char* ExitCodeMeaning(int32_t code);

// Writes one of the installer's own lines (`line`, without its "\n") to stderr. It never waits
// more than kStderrRoomWaitMs for room: a caller's pipe that is full and never read cannot hold
// the run's end; what did not fit by then is dropped. Any thread.
constexpr int kStderrRoomWaitMs = 2000;
void WriteStderrLine(std::string_view line);

// Whether the command line `args` (args[0] is the program) asks for the help: "-h" or "--help"
// as any argument after the program, wherever it stands (also where an option would take it as
// its value), so a help request never starts an install.
bool HelpRequested(const std::vector<std::wstring>& args);

// The run's exit code. The engine thread, the front end, IPC handlers and the signal watcher read
// and write it, each access atomic. A front end that gives a run up (its engine did not stop in
// time and goes on detached) decides the outcome once (Decide): from then on every write is
// dropped, so what the detached engine still does cannot change how the run ends.
//   config.exit_code = kExitSetupFailed;          // a write (dropped once decided)
//   if (config.exit_code == kExitSuccess) ...     // a read
class RunExitCode {
 public:
  RunExitCode() = default;
  RunExitCode(const RunExitCode&) = delete;
  RunExitCode& operator=(const RunExitCode&) = delete;

  int32_t load() const { return code_.load(); }
  operator int32_t() const { return load(); }
  // Sets the code; false (nothing changed) once the outcome is decided.
  bool store(int32_t code);
  RunExitCode& operator=(int32_t code) {
    store(code);
    return *this;
  }
  // Decides the outcome: `decide` maps the code in force to the final one, atomically with every
  // write; later writes are dropped. The first decision holds (a later call changes nothing).
  // Returns the final code.
  template <typename Decider>
  int32_t Decide(Decider decide) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!decided_) {
      code_.store(decide(code_.load()));
      decided_ = true;
    }
    return code_.load();
  }
  bool decided() const;
  // A new run in the same process (tests): `code`, undecided.
  void ResetForTesting(int32_t code = 0);

 private:
  mutable std::mutex mutex_;  // orders the writes and the decision
  std::atomic<int32_t> code_{0};
  bool decided_ = false;  // under mutex_
};

struct CarouselEntry {
  bool ready = false;
  std::string url;
  std::wstring local_path;
};

class GlobalConfig {
 public:
  // The process-wide configuration, built on first use; the process builds it during static
  // initialisation, before main.
  static GlobalConfig& Instance();

  // Registers the options and parses the process's own command line.
  GlobalConfig();
  // Registers the options and parses `args` (args[0] is the program); the install-config record is
  // read from `module_path` (a Windows path text) instead of the running executable. For tests and
  // tools; the process-wide object is untouched.
  GlobalConfig(const std::vector<std::wstring>& args, std::wstring module_path);
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // Completes the configuration: record, default folders, command line, rid. Writes nothing.
  void Init();
  // When the product is not installed, writes "ChannelId" and "InstallSource" to the product key
  // of HKLM. The boot calls it only once the run holds the install's single-instance mutex, so a
  // second installer never writes over the record of the one that runs. False when a write
  // failed: the record is named in the log and the run ends with exit code 4 before it installs
  // anything, so the next run writes both again.
  bool RecordInstallSource();
  // Reads the record, merges "from-source" over it and fills install_config, install_source and
  // install_json. No record and no "from-source" object leaves install_source empty, and so does a
  // record that is dropped (a value of the wrong type or range, or a record that is no object).
  void InitInstallConfig();
  // Reads the install-config record at the end of the module file: its bytes up to the first NUL
  // when the trailer is whole and its MD5 matches; install_source and install_json then hold them
  // as valid UTF-8. A file without the trailer's magic logs one plain line; a length field over
  // 1 MiB is refused before anything of the record is read; every other failure logs its cause.
  std::optional<std::string> ReadInstallConfig();
  void InitDefaultDirs();
  // Logs one line for each command-line argument that was not applied (unknown option, value that
  // does not parse, ...), then applies the given options over the record.
  void ParseCmd();
  void ParseRid();

  // experiment_id under the configuration mutex.
  std::string GetGuardedString();
  void SetExperimentId(const std::string& id);

  // install_config.app_id and app_type under the configuration mutex (copies): the SDK window
  // replaces them on its thread (a sibling's InstallerParamsChange, a fetched app detail) while
  // the engine's notices, the analytics and the IPC responders read them on theirs. Any thread.
  std::string AppId() const;
  int32_t AppType() const;
  void SetAppId(std::string id);

  InstallConfig install_config;
  cmdline::Parser parser;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  RunExitCode exit_code;
  // The path and cause behind a failure that ended the run before the engine ran ("" otherwise),
  // for the stderr line of a non-zero exit.
  std::string exit_detail;
  // What a run that ends with 0 did instead of an install ("" for an install), for the run's last
  // log line: "the install action names no stage", "the window was closed before the install
  // began". Written on the main or window thread before the front end's Exec returns.
  std::string run_note;
  // Set when the front end releases an engine whose run came to its own end, complete or failed
  // (not cancelled, not given up): a signal that came meanwhile did not stop it, and the process
  // ends with the run's own code (boot/signal_end.h).
  std::atomic<bool> run_ended_by_itself{false};
  int32_t detail_code_0 = 0;
  int32_t detail_code_1 = 0;
  int32_t detail_code_2 = 0;
  int32_t detail_code_3 = 0;
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
  std::string current_component;
  wchar_t ssd_drive = 0;
  std::vector<wchar_t> ssd_drives;
  std::wstring download_dir;
  std::wstring install_dir;
  std::wstring data_dir;
  bool authorized = false;
  std::vector<CarouselEntry> carousel;
  bool desktop_link_changed = false;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = 0;
  std::string experiment_id;
  std::string install_source;
  std::string install_json;
  std::string rid;
  // The install's length and its start, in 100 ns ticks of the steady clock (SteadyNowTicks).
  int64_t install_duration = 0;
  int64_t install_start = 0;
  std::string window_config;
  mutable std::mutex mutex;

 private:
  void RegisterOptions();
  std::wstring ModulePath() const;

  std::wstring module_path_;  // empty: the running executable
};

// The process-wide pointer, set right after the construction during static initialisation.
extern GlobalConfig* g_global_config;

// The fixed-disk map (declared with the disk probes): GetFixedDiskDriveMap().

// The application component's versioned folder joined with "store_ui_dll.dll".
std::wstring GetStoreUiDllPath();
// Whether the product was installed when first asked (the application component's version and
// programs); fixed for the process.
bool IsInstalled();
// Installed, but the product's own machine "Version" is missing: the mark an install removes
// before it writes anything and writes last, after every component, record and link it stands
// for, so an install that ended before its end (killed, crashed, a power cut) lacks it. Such a
// product is not installed normally: this run installs it again and writes everything anew.
// Fixed with IsInstalled.
bool IsInstallUnfinished();
// Installed, finished and not in reduced mode: a run has nothing to install or switch back.
bool IsInstalledNormally();
// Computes once whether the store UI library is present (only "BrandCode" 10 can make it absent).
void CheckBrandCodeStoreUi();
// Installed, finished (IsInstallUnfinished false) but in reduced mode (the store UI library
// missing); fixed by the first call. An unfinished install in reduced mode is installed again.
bool IsReinstall();
// A non-empty app_id that is no "com.vuzodade.install." id, without app_pullup_type 2.
bool IsAppPullupInstall(const GlobalConfig& config = GlobalConfig::Instance());
// The record's source_trace is exactly "VuzodAde".
bool IsFromZvkSdk(const GlobalConfig& config = GlobalConfig::Instance());

// Computes the answers of IsInstalled, IsInstallUnfinished, CheckBrandCodeStoreUi and IsReinstall
// anew and fixes them again: the boot calls it once the run holds the install's single-instance
// mutex, since another installer may have installed the product while this one looked. Logs a
// changed answer.
void ReadInstallStateAgain();
// Forgets the fixed answers of IsInstalled, IsInstallUnfinished, CheckBrandCodeStoreUi and
// IsReinstall, so a test can start from a new machine.
void ResetInstallStateForTesting();
