// The base of the install engines: the engine state and its locks, the control word for pause and
// stop, the component list, the weak link to the front end, the stage start times, and the
// notifications that enter a state and tell it to the front end (InstallStatus), to the SDK peer
// (app-state notifications, message 80001 to "VuzodAde") and to the analytics reporter.
//
// States: 1 start, 2 requesting the component list, 3 downloading, 4 download stage ended,
// 5 install stage begins, 6 installing one component, 7 install stage ended, and the final states
// 8 complete, 100 error, 101 cancelled (entered under the run-end mutex and broadcast).
//
// A derived engine implements Run (on the engine thread the front end starts) and Stop, Pause and
// Resume (called from the front end's threads and from IPC handler threads).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/data/client_update_info.h"
#include "impl/archive_check.h"
#include "impl/install_interface.h"
#include "platform/archive/archive.h"
#include "platform/files/inherited_lock.h"

inline constexpr int32_t kMsgAppStateNotify = 80001;

// ---- app-state notifications to the SDK peer ----

struct ProgressInfo {
  float percent = 0;
  uint64_t completed_length = 0;
  uint64_t total_length = 0;
  uint64_t download_speed = 0;
};
void to_json(nlohmann::json& j, const ProgressInfo& info);

struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> zqxgamead_id;
  std::optional<std::string> zqxgamead_pos_id;
  std::optional<std::string> zqxgamead_scene_id;
  std::optional<std::string> zqxgamead_card_id;
  std::optional<int32_t> is_zqxgamead;
  std::optional<std::string> appname;
};
void to_json(nlohmann::json& j, const AppletReportInfo& info);

struct AppStateNotification {
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> gameType = 0;
  std::optional<bool> installing_market = false;
  std::optional<uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<ProgressInfo> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
  std::optional<std::string> from_source;
};
void to_json(nlohmann::json& j, const AppStateNotification& notification);

// "%f" of the percent in the C locale (six decimals), whatever the process locale; "" when the
// percent is exactly 0.
std::string FormatStatePercent(float percent);

// The stored form of a notification: "Installed" for the installed and launch words, "paused" for
// the download and install words, nothing for any other word.
std::optional<AppStateNotification> MapInstallState(const AppStateNotification& notification);

// Stores the mapped record in "install_states.db" (when it maps), then sends the record itself as
// message 80001 to client type 20001, first in the Global scope, then in the Local one. Results
// are ignored.
void PublishAppState(const AppStateNotification& notification);

// Builds the installer's notification and publishes it.
void SendAppStateNotification(const std::string& status, bool download_only, const std::string& source,
                              const std::string& package, const std::string& recommend_id, float percent,
                              const std::string& completed_length, const std::string& total_length);

// The process-wide default record read by the device-identifier code; made on first use and never
// changed.
struct SharedContext {
  int64_t id = 0;
  std::string text_0;
  std::string text_1;
  std::string text_2;
  std::optional<std::string> opt_text_0 = std::string();
  std::optional<std::string> opt_text_1;
  std::optional<nlohmann::json> opt_value = nlohmann::json(nullptr);
  std::optional<int32_t> opt_int_0 = 1;
  std::optional<int32_t> opt_int_1 = 0;
  std::optional<bool> opt_bool_0 = false;
  std::optional<bool> opt_bool_1 = false;
  std::optional<bool> opt_bool_2 = false;
  std::optional<int32_t> opt_int_2 = 0;
  std::optional<std::string> opt_text_2 = std::string();  // read by the device-identifier code
  std::optional<std::vector<std::string>> opt_list_0;
  std::optional<std::vector<std::string>> opt_list_1;
  std::string text_3;
  std::string text_4;
  std::string text_5;
  std::string text_6;  // read by the device-identifier code
  int64_t number_0 = 0;
  int64_t number_1 = 0;
  double number_2 = 0;
};
const SharedContext& GetSharedContext();

// ---- the start toast ----

namespace system_toast {
// Shows a two-line toast (title, text); the toast kit is set up once per process. Logs
// "WinToast::initialize fail" when the kit cannot be set up and "showToast fail" when showing
// fails; never waits for the user.
void ShowToast(const std::wstring& title, const std::wstring& text);
}  // namespace system_toast

// ---- the engine base ----

class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // One whole run, on the engine thread: 0 on success, else the exit code of the run.
  virtual int Run() = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  // The state is 8, 100 or 101. Evaluate it with the run-end mutex held.
  bool IsRunEnded() const;
  // Waits on the run-end condition until IsRunEnded or `deadline` (steady time of the injected
  // clock) has passed; `lock` holds run_end_mutex(). The result is the last value of IsRunEnded.
  bool WaitRunEndUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
  std::mutex& run_end_mutex() { return run_end_mutex_; }

  int32_t state() const { return state_.load(); }
  // The run made the store's links (an install does so before its done mark).
  bool links_made() const { return links_made_.load(); }
  const std::vector<data::Component>& components() const { return components_; }
  const std::wstring& unzip_tool_path() const { return unzip_tool_path_; }

  void NotifyStart();
  void NotifyInstallStart();
  // `index` counts from 0; `type` is the component's type.
  void NotifyInstalling(size_t index, int32_t type);
  void NotifyInstallEnd();
  void NotifyComplete();
  void NotifyError();
  void NotifyCancel();

  // The common exit of a failed or stopped run, after the exit code has been set: logs `message`,
  // deletes the product key trees (HKLM, then HKCU) only when this run made them
  // (product_records.h: an install holding the install's mutex that found no record of the
  // product; else one line says why they are kept), records the run's duration and ends in state
  // 101 (exit code 102) or 100. Returns the exit code.
  int BadExit(std::string_view message);

  // Sends a status word to the SDK peer with the configured download-only flag, source, package
  // and recommend id.
  static void SendStateWord(const std::string& word, float percent = 0, const std::string& completed_length = {},
                            const std::string& total_length = {});

  // The process-wide throttle of the download progress notices: the first call only starts the
  // clock (and answers false); later calls answer true, and restart the clock, once 500 ms of
  // steady time have passed since the last notice.
  static bool ProgressNoticeDue();
  static void ResetProgressNoticeThrottleForTesting();

  // ---- Install stage (install_stage.cpp) ----
  // Each failing step sets the exit code (and its details) in GlobalConfig and returns false.
  bool SetPreRegistry();
  bool ReleaseUnzipTool();
  // Obeys a stop before each component's extraction and before its setup: the components before
  // are whole and this one is untouched or only extracted, and the cancelled run takes the
  // product's records away (BadExit), so the next run installs the product again. A setup that
  // runs is never cut short; a stop that comes after the last setup lets the run finish.
  bool InstallComps();
  // Takes the archive the download step of this run checked (held open since), or else opens the
  // component's archive once in the download folder and checks it against the list
  // (archive_check.h): none there is exit code 5 with ERROR_FILE_NOT_FOUND, a download folder
  // another user may write exit code 5 with ERROR_ACCESS_DENIED; one that fails is rejected
  // (RejectArchive) and `folder` is left as it was. Then extracts it into `folder` in up to 3
  // attempts, each on an emptied folder; after a failed attempt the same file is checked again
  // before the next (one that no longer matches is rejected). A failed attempt sets exit code 5
  // with its Win32 code and is logged (a repeat only counted); an attempt that succeeds restores
  // the exit code and detail the run had before the first.
  bool UnzipComponent(const data::Component& component, const std::wstring& folder);
  // An archive that failed its check: removed, and exit code 7 (detail 0: removed, 1: still
  // there; error_message the URL, error_message_1 the local MD5, "null" when not read).
  void RejectArchive(const data::Component& component, const std::wstring& archive_path,
                     const archive_check::Verdict& verdict);
  bool CheckIntegrity(const data::Component& component, const std::wstring& folder);
  // Takes the component's setup lock (setup_lock_, "<folder>.setup-lock", the running user's
  // alone: platform/files/inherited_lock.h) before its folder is written: while a setup of an earlier
  // run still runs from the folder (it inherited the lock and outlived its run), or another
  // installer holds it, waits for its end, logged once naming that holder and its pid, at most
  // 10 minutes (then exit code 16), obeying a stop. A lock file found open to other users is
  // replaced (logged), never waited for; one that cannot be made or locked is exit code 5.
  bool WaitForEarlierSetup(const data::Component& component, const std::wstring& folder);
  // Runs the folder's "Setup.exe" holding setup_lock_ (which it inherits), waits for its end,
  // removes the lock file and releases the lock. First the folder and the file are checked: a
  // folder or setup another user could write (or on a way that holds a link or another user's
  // folder) is never started; the setup then fails with ERROR_ACCESS_DENIED and a log line
  // naming the place and why.
  bool ExecuteSetup(const std::wstring& folder);
  bool WaitForFileLanded(const std::vector<std::wstring>& files);
  // The records an install writes after its components; a write that fails is logged and sets
  // exit code 4 (RecordFailed). None of them is the done mark: until RecordInstalled ends, the
  // product counts as unfinished and the next run writes them all again.
  bool SetPostRegistry();  // "ClientType" and "ExperimentId"
  // The uninstall entry with the listed version, then the URL scheme.
  bool WriteUninstallEntryForVersion();
  bool WriteUninstallEntry(const std::wstring& version);
  bool SetAutoStartSwitch();
  // Logs that `record` could not be written, sets exit code 4; false.
  bool RecordFailed(const char* record);
  // One sync point (platform::SyncFileSystemsOf) of every file system that holds the platform
  // root, the registry hives or one of `folders` (logged "sync point: ..."); a failed sync is
  // logged with its cause and is exit code 4.
  bool SyncPoint(const std::vector<std::wstring>& folders);
  // The done mark, written last: the user's "Version" (MultiInst::SetUserVersion), one sync point
  // of the install's folders, the links and the hives, then the product's "Version"
  // (MultiInst::SetMainVersion, 3 tries). A failed write or sync is exit code 4.
  bool RecordInstalled();
  // ---- end of install stage ----

 protected:
  // Called before each extraction attempt (0, 1, 2); a test's engine changes the disk there.
  virtual void BeforeExtractionAttempt(int /*attempt*/) {}
  // Called after a component's extraction, before its setup's place is checked; a test's engine
  // changes the disk there.
  virtual void BeforeSetupCheck(const std::wstring& /*folder*/) {}
  // Tells the front end, on the calling thread, when it still exists and has not given the run up
  // (GlobalConfig::exit_code decided).
  void Tell(const InstallStatus& status);
  // Enters a final state under the run-end mutex and wakes every waiter.
  void EnterFinalState(int32_t state);
  // The control word in force (0 run, 1 pause, 2 stop).
  int32_t ControlWord();
  // True when a stop was asked for: the run is then cancelled (exit code 102) before `step` of
  // `component`, with one log line.
  bool StoppedBefore(const char* step, const data::Component& component);

  std::atomic<int32_t> state_{0};
  std::atomic<bool> links_made_{false};
  int32_t control_ = 0;  // 0 run, 1 pause, 2 stop; under pause_mutex_
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
  std::mutex run_end_mutex_;
  std::condition_variable run_end_cv_;
  std::vector<data::Component> components_;
  std::weak_ptr<IInstallNotify> notify_;
  int64_t install_stage_start_ns_ = 0;
  int64_t component_start_ns_ = 0;
  int64_t request_start_ns_ = 0;
  int64_t download_start_ns_ = 0;
  std::wstring unzip_tool_path_;
  // The setup lock of the component being installed, from WaitForEarlierSetup to its setup's end.
  std::unique_ptr<platform::InheritedLock> setup_lock_;
  // The archives this run checked (by component name, with the MD5 and size they were checked
  // against), held open: the install stage extracts these descriptors without reading them for
  // their MD5 again. Only the run's own threads in turn (download stage, then install stage).
  struct CheckedArchive {
    std::string md5;
    uint64_t size = 0;
    platform::archive::ArchiveFile file;
  };
  std::map<std::string, CheckedArchive> checked_archives_;
  // Keeps `file`, checked against `component`; takes it back when it was checked against the same
  // MD5 and size (else false, and nothing is kept for the name any more).
  void KeepCheckedArchive(const data::Component& component, platform::archive::ArchiveFile file);
  bool TakeCheckedArchive(const data::Component& component, platform::archive::ArchiveFile& file);
};

// Steady time of the injected clock in nanoseconds.
int64_t SteadyNowNs();
// Steady time of the injected clock in 100 ns ticks: what the install's duration and the progress
// notices' throttle are measured on, so a stepped wall clock neither stretches nor stops them.
int64_t SteadyNowTicks();
