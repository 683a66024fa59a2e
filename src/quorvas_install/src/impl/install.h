// The install engine: fetches the product's component list, downloads every component archive
// into the download folder and installs the components.
//
// "install-action" splits a run into two stages:
//   0  download stage, then install stage (a normal install)
//   1  download stage only (a download-only installer, IPC client type 10011)
//   2  install stage only, from the archives an earlier download-only run left behind
//
// The front end owns the engine: it calls Run once on its engine thread, and Stop, Pause and
// Resume from any thread. Stop blocks until the current transfer (if any) has ended; Pause and
// Resume return at once. A stop is final: a pause or resume after it changes nothing. The
// peer's pause is a hold on the transfer of its own, beside the stall watchdog's short pause.
//
// A stop is obeyed only where stopping leaves a state the next run completes: before each try of
// the component-list series, by the transfer (which keeps what resumes it) and before each
// download try, and before each component's extraction and setup. The run then ends cancelled
// (exit code 102, state 101). A stop that comes after the last component's setup has begun is
// too late: the run finishes with its own result.
//
// Download: each archive is fetched by the multi-slice downloader kit with up to 15 attempts 2 s
// apart and a stall watchdog (pause and resume three times, then restart); when the kit gives up
// one WinHTTP GET is tried. Every archive is proven by its MD5.
//
// Files: install.cpp (the run, the list, the control), install_download.cpp (the download step),
// install_stage.cpp (the install stage's steps, on InstallImpl).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/data/client_update_info.h"
#include "common/data/config_table.h"
#include "impl/install_impl.h"
#include "global_config.h"
#include "platform/net/teemo/teemo.h"

class GlobalConfig;

// How long a run waits on another at most (setting "/download/peer_wait_ms", default 10
// minutes): a pause a peer ordered, and another run's part of the same archive (over all the
// attempts of a component).
constexpr int64_t kDefaultPeerWaitMs = 600000;
int64_t PeerWaitMs();

class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify);
  ~Install() override;

  // The whole run: 0 on success, else the exit code BadExit returned.
  int Run() override;
  void Stop() override;
  void Pause() override;
  void Resume() override;

  int DownloadStage();
  int InstallStage();
  // The engine holds a component list (fetched, or from the cache in an install-only run) with at
  // least one component after the filter; a list the filter empties fails with exit code 6.
  bool RequestCompInfo();
  // The list from the "OTable.db" cache (with "sdk-product") or from the backend; a list the
  // backend gave is cached (with "sdk-product"). A run that read or wrote the cached row drops it
  // when it fails because of the list, or is stopped before the archives are fetched
  // (DropCachedList).
  std::optional<data::ClientUpdateInfo> FetchCompInfo();
  // Every archive is in the download folder with the right MD5; wrong ones are deleted.
  bool CheckComponentCache();

  // ---- the download step ----
  void EnterRequestState();
  bool Download();
  bool DoDownload(const std::wstring& archive_path, const data::Component& component);
  teemo::Result DownloadWithRetry(const std::wstring& archive_path, const data::Component& component);
  // The stall watchdog, called for each speed report of the kit; true asks for a restart.
  bool SpeedBasedRetryStrategy(int64_t speed, std::atomic<double>& stall_bonus);
  void OnDownloadProgress(int64_t total, int64_t downloaded, const data::Component& component,
                          const std::atomic<double>& stall_bonus);
  // percent: 0 to 100 of the component.
  void OnProgress(double percent, uint64_t size, int32_t type);
  void OnDownloadComplete();

  // The component filter (unless "full-install"): whether a component of `type` stays.
  static bool KeepComponentType(int32_t type, const GlobalConfig& config);

  uint64_t total_size() const { return total_size_; }
  uint64_t downloaded_size() const { return downloaded_size_; }
  bool list_from_cache() const { return list_from_cache_; }

  // The watchdog's process-wide counters back to 0 (tests).
  static void ResetWatchdogForTesting();
  // Called with the downloader right after the engine creates it (tests shorten report rates).
  static void SetDownloaderSetupForTesting(std::function<void(teemo::Teemo&)> setup);

 private:
  // Asks a download-only installer of the same channel to stop and waits for the query's end.
  void StopDownloadOnlyInstaller();
  // The downloader while it exists (null before the first download).
  std::shared_ptr<teemo::Teemo> Downloader() const;
  // Waits while the control word is 1 (pause), at most until the pause is overdue (EndOverduePause);
  // returns the control word then in force.
  int32_t WaitWhilePaused();
  // A pause is ordered by a peer (the SDK), which may end without resuming: one held longer
  // than the peer wait ("/download/peer_wait_ms") ends, the run goes on (the transfer resumed,
  // a line logged). True when it ended one.
  bool EndOverduePause();
  // Puts or lifts the user's pause hold on the current transfer as the control word says (a
  // pause holds it; run and stop lift it). Called with the pause mutex held, so the transfer
  // follows the control word's changes in their order. The stall watchdog's short pause is a hold
  // of its own: neither undoes the other.
  void HoldTransferLocked();
  // Ends the run through BadExit; a failure never leaves exit code 0, so `fallback_code` is set
  // first when no step set a code.
  int Fail(std::string_view reason, int32_t fallback_code);
  // Removes the channel's cached list when this run read or wrote it and failed because of it
  // (MD5, an invalid or emptied list) or was stopped before the archives were all fetched.
  void DropCachedList();

  uint64_t total_size_ = 0;
  uint64_t downloaded_size_ = 0;
  bool list_from_cache_ = false;
  bool list_cached_ = false;  // this run wrote the list it fetched into the cache
  // A pause is in force that the peer has not been told of yet.
  std::atomic<bool> paused_notice_{false};
  int64_t paused_since_ns_ = 0;  // guarded by the pause mutex: when the pause in force began
  // The series of the current component ended because another run held its part longer than the
  // peer wait allows: no fallback download goes over that run's archive.
  bool part_held_by_peer_ = false;
  oem::OemTable oem_table_;
  mutable std::mutex downloader_mutex_;  // guards the pointer only, never held while calling the kit
  std::shared_ptr<teemo::Teemo> downloader_;
};
