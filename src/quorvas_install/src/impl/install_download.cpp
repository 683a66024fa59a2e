// The download stage's own step: every component archive fetched into the download folder by the
// multi-slice downloader kit (attempts 2 s apart, the stall watchdog, the stall deadline and the
// deadline of the whole series, one WinHTTP GET when the kit gives up), proven by its MD5 and size
// (archive_check.h; one that fails is removed), and the download progress. The run that calls it is in install.cpp.
#include "impl/install.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/util/http.h"
#include "common/util/logger.h"
#include "global_config.h"
#include "impl/archive_check.h"
#include "platform/base/clock.h"
#include "platform/base/deadline.h"
#include "platform/files/safe_path.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"
#include "platform/net/tls.h"
#include "report/report_events.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDownloadTries = 15;
constexpr uint64_t kRetrySleepMs = 2000;
constexpr uint64_t kWatchdogPauseMs = 1000;
constexpr int kZeroTicksBeforePause = 30;
constexpr int kPausesBeforeRestart = 3;
// A component whose transfers receive nothing for this long (setting "/download/stall_deadline_ms")
// gets no further attempt of the downloader kit.
constexpr int64_t kDefaultStallDeadlineMs = 300000;
// How often the engine thread, waiting for a transfer, looks at the age of a pause.
constexpr int64_t kPauseCheckMs = 200;

// The stall watchdog, shared by every component and attempt of the process. Only the kit's
// transfer thread (one transfer at a time) touches it.
int g_zero_ticks = 0;
int g_pauses = 0;
int64_t g_last_speed = 0;

std::mutex g_setup_mutex;
std::function<void(teemo::Teemo&)> g_downloader_setup;

bool PathExists(const std::wstring& path) {
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(platform::HostPath(path), ec));
  return !ec && exists;
}

void RemovePath(const std::wstring& path) { (void)archive_check::Remove(path, nullptr); }

std::wstring ArchivePath(const GlobalConfig& config, const data::Component& component) {
  std::wstring dir = config.download_dir;
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir + platform::FromUtf8(component.name) + L".7z";
}

int32_t ElapsedMs(int64_t start_ns) { return static_cast<int32_t>((SteadyNowNs() - start_ns) / 1000000); }

// The archive size the component list declares, as the downloader takes it: it never fetches
// more than that plus its slack.
int64_t DeclaredSize(const data::Component& component) {
  return component.size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(component.size);
}

int64_t StallDeadlineMs() {
  return platform::WholeSetting("/download/stall_deadline_ms").value_or(kDefaultStallDeadlineMs);
}

// Adds to the stall bonus without a lock: the speed callback raises it while the progress
// callback reads it.
void AddToBonus(std::atomic<double>& bonus, double amount) {
  double current = bonus.load();
  while (!bonus.compare_exchange_weak(current, current + amount)) {
  }
}

}  // namespace

void Install::ResetWatchdogForTesting() {
  g_zero_ticks = 0;
  g_pauses = 0;
  g_last_speed = 0;
}

void Install::SetDownloaderSetupForTesting(std::function<void(teemo::Teemo&)> setup) {
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  g_downloader_setup = std::move(setup);
}

// ---- the archives ----

namespace {

// The download folder, opened by the safe walk; a refusal is logged with its cause when `create`
// (the download step's open, which then fails; the cache check before it only finds nothing).
platform::SafePlace OpenFolderForRun(const GlobalConfig& config, bool create) {
  platform::SafePlace dir = archive_check::OpenDownloadFolder(config.download_dir, create);
  if (create && !dir.ok() && dir.error != ENOENT) {
    QLOG("the download folder {} is not used: {} (it must be one only this user can write)",
         platform::ToUtf8(config.download_dir), dir.cause);
  }
  return dir;
}

}  // namespace

bool Install::CheckComponentCache() {
  const GlobalConfig& config = GlobalConfig::Instance();
  const platform::SafePlace dir = OpenFolderForRun(config, false);
  if (!dir.ok()) return false;  // missing: the download makes it; refused: the download fails
  const fs::path shown = platform::HostPath(config.download_dir);
  bool all_present = true;
  for (const data::Component& component : components_) {
    const std::string name = archive_check::ArchiveName(component);
    platform::archive::ArchiveFile file;
    bool refused = false;
    const archive_check::Verdict verdict = archive_check::OpenAndCheckAt(dir.fd.get(), name, shown, component, file, &refused);
    if (verdict.missing != 0) {
      all_present = false;
      continue;
    }
    if (!verdict.matches) {
      if (refused) QLOG("{} is not taken: {}; it is removed and fetched again", name, verdict.cause);
      std::string why;
      if (!archive_check::RemoveAt(dir.fd.get(), name, &why)) QLOG("{} cannot be removed: {}", name, why);
      all_present = false;
    } else {
      QLOG("{} already download md5 {}", name, verdict.local_md5);
      KeepCheckedArchive(component, std::move(file));
    }
  }
  return all_present;
}

// ---- the download step ----

bool Install::Download() {
  std::shared_ptr<teemo::Teemo> downloader;
  {
    std::lock_guard<std::mutex> lock(downloader_mutex_);
    if (!downloader_) {
      downloader_ = std::make_shared<teemo::Teemo>();
      // A stall is the watchdog's to handle (pause and resume, then restart), within the stall
      // deadline: the transport's own low-speed abort would end each attempt before it acts.
      downloader_->setLowSpeedAbort(0, std::chrono::seconds(0));
      std::lock_guard<std::mutex> setup_lock(g_setup_mutex);
      if (g_downloader_setup) g_downloader_setup(*downloader_);
    }
    downloader = downloader_;
  }
  if (downloader->state() == teemo::TransferState::kIdle) {
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    if (threads < 1) threads = 1;
    if (threads <= 100) downloader->setThreadNum(threads);
  }

  GlobalConfig& config = GlobalConfig::Instance();
  const platform::SafePlace dir = OpenFolderForRun(config, true);
  if (!dir.ok()) {
    if (dir.error == ENOENT) {
      QLOG("the download folder {} cannot be made: {}", platform::ToUtf8(config.download_dir), dir.cause);
    }
    config.exit_code = kExitDownloadFailed;
    config.detail_code_1 = dir.error;
    config.error_message = dir.cause;
    return false;
  }
  const fs::path shown = platform::HostPath(config.download_dir);
  for (const data::Component& component : components_) {
    download_start_ns_ = SteadyNowNs();
    report::ReportInstallerStage(1, true, component.type, 0);
    QLOG("start download {}", component.name);
    config.current_component = component.name;
    const std::wstring path = ArchivePath(config, component);
    const std::string name = archive_check::ArchiveName(component);
    // Only an archive this run checked (and that still stands at its name) counts as there; a
    // link, an unreadable or foreign file at the name is removed and the archive fetched.
    const auto kept = checked_archives_.find(component.name);
    if (kept != checked_archives_.end() && kept->second.file.StillAt(dir.fd.get(), name)) {
      OnProgress(100, component.size, component.type);
      downloaded_size_ += component.size;
      continue;
    }
    if (kept != checked_archives_.end()) checked_archives_.erase(kept);
    std::string why;
    if (!archive_check::RemoveAt(dir.fd.get(), name, &why)) {
      QLOG("download {} failed: {} cannot be replaced: {}", http::UrlForLog(component.url), platform::ToUtf8(path), why);
      config.exit_code = kExitDownloadFailed;
      config.error_message = component.url;
      return false;
    }
    if (!DoDownload(path, component)) return false;
    // The archive may be another run's, committed while this run waited for its part: it is
    // checked like one this run fetched, and kept when it matches.
    platform::archive::ArchiveFile landed;
    const archive_check::Verdict verdict =
        archive_check::OpenAndCheckAt(dir.fd.get(), name, shown, component, landed);
    if (!verdict.matches) {
      QLOG("compare md5 fail, local md5 {}, expect md5 {}", verdict.local_md5, component.md5);
      QLOG("download {} failed: the archive does not match the component list: {}", http::UrlForLog(component.url),
           verdict.cause);
      // No later step, of this run or of an install-only run after it, may take the file.
      std::string why;
      if (!archive_check::Remove(path, &why)) QLOG("the archive {} cannot be removed: {}", platform::ToUtf8(path), why);
      config.exit_code = kExitMd5Mismatch;
      config.detail_code_0 = PathExists(path) ? 1 : 0;
      config.error_message = component.url;
      config.error_message_1 = verdict.local_md5;
      return false;
    }
    // The descriptor checked here is the one the install stage extracts: one hash per archive.
    KeepCheckedArchive(component, std::move(landed));
    downloaded_size_ += component.size;
    report::ReportInstallerStage(1, false, component.type, ElapsedMs(download_start_ns_));
    QLOG("download success {}", component.name);
  }
  const std::string total = std::to_string(total_size_);
  SendStateWord("active", 100, total, total);
  config.current_component.clear();
  return true;
}

bool Install::DoDownload(const std::wstring& archive_path, const data::Component& component) {
  GlobalConfig& config = GlobalConfig::Instance();
  if (WaitWhilePaused() == 2) {
    config.exit_code = kExitCancelled;
    return false;
  }
  part_held_by_peer_ = false;
  // Parts of the fallback download that killed runs left beside the archive.
  http::SweepStaleParts(archive_path);
  const teemo::Result r = DownloadWithRetry(archive_path, component);
  if (r == teemo::kStopped) {
    config.exit_code = kExitCancelled;
    return false;
  }
  if (r != teemo::kSuccess && part_held_by_peer_) {
    // Another run writes this archive: a second download over it would only race that run.
    config.exit_code = kExitDownloadFailed;
    config.detail_code_0 = r;
    config.error_message = component.url;
    QLOG("download {} failed: another run has written {} for longer than {} ms", http::UrlForLog(component.url),
         platform::ToUtf8(archive_path), PeerWaitMs());
    return false;
  }
  if (r != teemo::kSuccess) {
    config.exit_code = kExitDownloadFailed;
    config.detail_code_0 = r;
    QLOG("curl download error, code: {}", static_cast<int>(r));
    if (r == teemo::kLargerThanDeclared) {
      // The server sends more than the list declares; another HTTP stack would get the same.
      QLOG("download larger than the declared size {}: {}", component.size, http::UrlForLog(component.url));
      return false;
    }
    if (r == teemo::kLocalWriteError) {
      // The disk refuses the archive; the second HTTP stack would write to the same disk.
      const std::shared_ptr<teemo::Teemo> downloader = Downloader();
      const int error = downloader ? downloader->lastFileError() : 0;
      QLOG("download write fail, {} ({}): {}", std::strerror(error), error, platform::ToUtf8(archive_path));
      config.detail_code_1 = error;
      return false;
    }
    if (PathExists(archive_path)) RemovePath(archive_path);
    // The second stack is held to the declared size too, and obeys a stop as the kit does.
    const http::Response response = http::WinHttpGet(
        component.url, archive_path,
        [this, &component](double percent) { OnProgress(percent, component.size, component.type); },
        std::nullopt, archive_check::LargestArchiveSize(component),
        http::DownloadRules{.stopped = [this] { return ControlWord() == 2; }});
    if (ControlWord() == 2) {
      QLOG("the download of {} was stopped", component.name);
      config.exit_code = kExitCancelled;
      return false;
    }
    if (http::Failed(response)) {
      config.detail_code_1 = response.write_error != 0 ? response.write_error : response.error_code;
      config.detail_code_2 = response.http_code;
      QLOG("winhttp download error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      if (response.write_error != 0) {
        QLOG("download write fail, {} ({}): {}", std::strerror(response.write_error),
             response.write_error, platform::ToUtf8(archive_path));
        if (PathExists(archive_path)) RemovePath(archive_path);
      }
      return false;
    }
    config.exit_code = 0;
    config.detail_code_0 = 0;
  }
  return WaitForFileLanded({archive_path});
}

teemo::Result Install::DownloadWithRetry(const std::wstring& archive_path, const data::Component& component) {
  std::shared_ptr<teemo::Teemo> downloader = Downloader();
  std::atomic<double> stall_bonus{0.0};
  std::atomic<bool> restart{false};
  std::atomic<int> result{teemo::kUnknownError};
  // The stall deadline runs on the injectable clock from the last report of received data; a
  // transfer the user holds paused does not stall.
  const int64_t stall_deadline_ns = platform::NsOfMs(StallDeadlineMs());
  std::atomic<int64_t> data_seen_ns{SteadyNowNs()};
  // The whole series has a deadline too (the one of every download to a file), since a server
  // that trickles never stalls: it counts the time the attempts run, less the time the user holds
  // the download paused.
  const int64_t series_deadline_ms = platform::GetTransportLimits().download_timeout_ms;
  const int64_t series_deadline_ns = platform::NsOfMs(series_deadline_ms);
  // Both are touched by the kit's transfer thread only.
  int64_t spent_ns = 0;
  int64_t last_tick_ns = 0;
  // A wait for another run's part of this archive counts as time held, not as a stall nor as
  // download time; all the waits of the series together are bounded by the peer wait. Touched by
  // the transfer thread only, read by this one after each attempt.
  int64_t peer_wait_left_ns = platform::NsOfMs(PeerWaitMs());
  int64_t peer_wait_began_ns = 0;
  bool peer_wait_ran_out = false;
  const auto on_peer_wait = [&data_seen_ns, &last_tick_ns, &peer_wait_left_ns, &peer_wait_began_ns,
                             &peer_wait_ran_out](teemo::PeerWait event) {
    const int64_t now = SteadyNowNs();
    if (event == teemo::PeerWait::kBegins) {
      peer_wait_began_ns = now;
      return;
    }
    peer_wait_left_ns -= std::max<int64_t>(0, now - peer_wait_began_ns);
    if (event == teemo::PeerWait::kRanOut) peer_wait_ran_out = true;
    data_seen_ns.store(now);
    last_tick_ns = now;
  };
  // Set once a deadline ends the series; only the first one logs and stops the kit. `why` is
  // written before the flag and read after the transfer's end.
  std::atomic<bool> gave_up{false};
  std::string gave_up_why;
  const auto give_up = [this, &gave_up, &gave_up_why](const std::string& why) {
    if (gave_up.exchange(true)) return;
    gave_up_why = why;
    QLOG("{}, the download gives up", why);
    if (const std::shared_ptr<teemo::Teemo> kit = Downloader()) kit->stop();
  };
  const std::string target = platform::ToUtf8(archive_path);
  const std::string shown_url = http::UrlForLog(component.url);
  // A failed try names the URL and its cause; a try that fails the same way again is only
  // counted, and the count is written when the series ends (before the caller's next line) or a
  // try ends otherwise.
  RepeatedLog failures;
  std::string last_failure;
  const auto log_try = [&failures, &last_failure](int attempt, teemo::Result r, const std::string& failure) {
    if (failure.empty() || failure != last_failure) {
      failures.Flush();
      QLOG("download {} times, result {}\n", attempt, static_cast<int>(r));
    }
    last_failure = failure;
    if (!failure.empty()) failures.Log("{}", failure);
  };
  teemo::Result last = teemo::kUnknownError;
  for (int attempt = 1; attempt <= kDownloadTries; ++attempt) {
    last_tick_ns = SteadyNowNs();
    // Another run writing the same archive is waited for (what is left of the series' wait), and
    // said so once per transfer.
    downloader->setPartLockWait(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(std::max<int64_t>(peer_wait_left_ns, 1000000))),
        [](const std::string& line) { QLOG("{}", line); }, on_peer_wait);
    std::shared_future<teemo::Result> transfer = downloader->start(
        component.url, target, DeclaredSize(component), [&result](teemo::Result r) { result.store(r); },
        [this, &component, &stall_bonus, &data_seen_ns, &last_tick_ns](int64_t total, int64_t downloaded) {
          if (ControlWord() == 1) {
            // Paused by the user: neither deadline runs.
            const int64_t now = SteadyNowNs();
            data_seen_ns.store(now);
            last_tick_ns = now;
          }
          OnDownloadProgress(total, downloaded, component, stall_bonus);
        },
        [this, &stall_bonus, &restart, &data_seen_ns, &spent_ns, &last_tick_ns, &give_up, stall_deadline_ns,
         series_deadline_ns, series_deadline_ms](int64_t speed) {
          const int64_t now = SteadyNowNs();
          if (ControlWord() != 1 && now > last_tick_ns) spent_ns += now - last_tick_ns;
          last_tick_ns = now;
          if (spent_ns >= series_deadline_ns) {
            give_up("the download took longer than " + std::to_string(series_deadline_ms) + " ms");
            return;
          }
          if (speed != 0) {
            data_seen_ns.store(now);
          } else if (now - data_seen_ns.load() >= stall_deadline_ns) {
            give_up("nothing received for " + std::to_string(stall_deadline_ns / 1000000) + " ms");
            return;
          }
          if (SpeedBasedRetryStrategy(speed, stall_bonus)) restart.store(true);
        });
    // A pause that came while no transfer ran holds this one; a stop then finds it here.
    {
      std::lock_guard<std::mutex> lock(pause_mutex_);
      HoldTransferLocked();
    }
    if (ControlWord() == 2) downloader->stop();
    // A pause held past its bound ends while the transfer waits in it.
    while (transfer.wait_for(std::chrono::milliseconds(kPauseCheckMs)) != std::future_status::ready) {
      (void)EndOverduePause();
    }
    last = static_cast<teemo::Result>(result.load());
    const bool restarted = restart.exchange(false);
    if (last == teemo::kSuccess || (last == teemo::kStopped && !restarted && !gave_up.load())) {
      log_try(attempt, last, {});
      return last;
    }
    std::string cause;
    if (gave_up.load()) {
      cause = gave_up_why;
    } else if (restarted) {
      cause = "the transfer stalled and was restarted";
    } else {
      cause = downloader->lastFailure();
    }
    log_try(attempt, last, fmt::format("download {} failed, result {}: {}", shown_url, static_cast<int>(last), cause));
    // No space, a file-size limit or a name the file system cannot hold, or a server that sends
    // more than the list declares: asking again cannot help.
    if (last == teemo::kLocalWriteError || last == teemo::kLargerThanDeclared) return last;
    if (peer_wait_ran_out) {
      // Another run held the part for the whole peer wait: the series ends without a further wait.
      part_held_by_peer_ = true;
      downloader->stop();
      return last;
    }
    if (gave_up.load()) {
      // Past a deadline: the series has failed (the stop was the deadline's, not the user's).
      last = teemo::kTimeout;
      downloader->stop();
      platform::SleepMs(kRetrySleepMs);
      return last;
    }
    // A series that ends with the watchdog's restart is a failed one, not a stop.
    if (last == teemo::kStopped) last = teemo::kTimeout;
    downloader->stop();
    platform::SleepMs(kRetrySleepMs);
    if (attempt == kDownloadTries) break;
    // A stop or pause that came during the sleep is obeyed before the next attempt.
    if (WaitWhilePaused() == 2) return teemo::kStopped;
  }
  return last;
}

bool Install::SpeedBasedRetryStrategy(int64_t speed, std::atomic<double>& stall_bonus) {
  if (speed != 0 || g_last_speed != 0) {
    g_zero_ticks = 0;
    g_last_speed = speed;
    return false;
  }
  ++g_zero_ticks;
  if (g_zero_ticks % 5 == 0) AddToBonus(stall_bonus, 1.0);
  if (g_zero_ticks <= kZeroTicksBeforePause) {
    g_last_speed = 0;
    return false;
  }
  ++g_pauses;
  std::shared_ptr<teemo::Teemo> downloader = Downloader();
  if (g_pauses > kPausesBeforeRestart) {
    QLOG("restart teemo");
    if (downloader) downloader->stop();
    g_pauses = 0;
    g_zero_ticks = 0;
    g_last_speed = 0;
    return true;
  }
  QLOG("resume teemo {} times", g_pauses);
  // A hold of the watchdog's own: a pause the user orders meanwhile outlasts its resume.
  if (downloader) downloader->pause(teemo::PauseHold::kStall);
  platform::SleepMs(kWatchdogPauseMs);
  if (downloader) downloader->resume(teemo::PauseHold::kStall);
  g_zero_ticks = 0;
  g_last_speed = 0;
  return false;
}

void Install::OnDownloadProgress(int64_t total, int64_t downloaded, const data::Component& component,
                                 const std::atomic<double>& stall_bonus) {
  std::shared_ptr<teemo::Teemo> downloader = Downloader();
  if (!downloader) return;
  const teemo::TransferState transfer_state = downloader->state();
  if (transfer_state == teemo::TransferState::kDownloading) {
    // A transfer that has not learned its size yet shows no share.
    const double share = total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0.0;
    double value = stall_bonus.load() + share;
    if (value > 98) value = share;
    OnProgress(value, component.size, component.type);
  } else if (transfer_state == teemo::TransferState::kPaused && paused_notice_.exchange(false)) {
    SendStateWord("paused");
  }
}

void Install::OnProgress(double percent, uint64_t size, int32_t type) {
  state_.store(3);
  if (!ProgressNoticeDue()) return;
  // Every share is clamped before it is cast: a percent out of [0, 100] (or not a number) never
  // counts more than the component or the list holds.
  const double share = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) / 100.0 : 0.0;
  const auto total = static_cast<double>(total_size_);
  const double done = std::min(share * static_cast<double>(size) + static_cast<double>(downloaded_size_), total);
  // A list whose sizes are all 0 has nothing to count: it shows 0.
  const double fraction = total_size_ > 0 ? std::clamp(done / total, 0.0, 1.0) : 0.0;
  SendStateWord("active", static_cast<float>(fraction), std::to_string(static_cast<uint64_t>(done)),
                std::to_string(total_size_));
  Tell(InstallStatus{3, static_cast<ComponentType>(type), fraction * 100.0, std::nullopt});
}

void Install::OnDownloadComplete() {
  state_.store(4);
  SendStateWord("complete");
  report::ReportDownloadComplete(ElapsedMs(request_start_ns_));
}
