// The install engine's run: its stages in order, the component list, and the control (stop, pause,
// resume) of a run in progress. The download step is in install_download.cpp, the install
// stage's steps in install_stage.cpp.
#include "impl/install.h"

#include <future>
#include <string_view>
#include <utility>

#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_send.h"
#include "common/report/reporter.h"
#include "common/util/logger.h"
#include "global_config.h"
#include "platform/base/clock.h"
#include "platform/base/deadline.h"
#include "platform/files/settings.h"
#include "platform/net/tls.h"
#include "report/report_events.h"
#include "tool/client_update_fetcher.h"
#include "tool/oem.h"

namespace {

constexpr uint64_t kStopDownloadQueryTimeoutMs = 5000;
// How often a held pause looks at its age.
constexpr int64_t kPauseCheckMs = 200;
constexpr const char* kOemName = "zvk";

void ReportWithCommonParams(const std::string& name) {
  report::Params params;
  report::FillCommonParams(params);
  quorvas_report::Reporter::Instance().Report(name, params);
}

uint64_t ChannelId(const GlobalConfig& config) { return config.install_config.channel_id.value_or(2000); }

}  // namespace

int64_t PeerWaitMs() { return platform::WholeSetting("/download/peer_wait_ms").value_or(kDefaultPeerWaitMs); }

// ---- construction ----

Install::Install(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {
  platform::EnsureCurlGlobalInit();
}

Install::~Install() {
  std::shared_ptr<teemo::Teemo> downloader;
  {
    std::lock_guard<std::mutex> lock(downloader_mutex_);
    downloader = std::move(downloader_);
  }
  downloader.reset();  // stops a transfer that still runs and waits for its end
}

std::shared_ptr<teemo::Teemo> Install::Downloader() const {
  std::lock_guard<std::mutex> lock(downloader_mutex_);
  return downloader_;
}

int32_t Install::WaitWhilePaused() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(pause_mutex_);
      // The pause's age is read on the injectable clock; the slice only bounds how late it is seen.
      if (pause_cv_.wait_for(lock, std::chrono::milliseconds(kPauseCheckMs), [this] { return control_ != 1; })) {
        return control_;
      }
    }
    (void)EndOverduePause();
  }
}

bool Install::EndOverduePause() {
  const int64_t limit_ns = platform::NsOfMs(PeerWaitMs());
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    if (control_ != 1 || SteadyNowNs() - paused_since_ns_ < limit_ns) return false;
    control_ = 0;
    paused_notice_.store(false);
    pause_cv_.notify_all();
    HoldTransferLocked();
  }
  QLOG("the download was held paused for longer than {} ms: the pause ends, the download goes on", PeerWaitMs());
  return true;
}

void Install::HoldTransferLocked() {
  // Under the pause mutex, so the transfer's user hold follows the control word in the order of
  // its changes: a pause that comes as another resume (or the pause's bound) ends is never undone
  // by that resume. The kit's calls return at once and never call back.
  const std::shared_ptr<teemo::Teemo> downloader = Downloader();
  if (!downloader) return;
  if (control_ == 1) {
    downloader->pause(teemo::PauseHold::kUser);
  } else {
    downloader->resume(teemo::PauseHold::kUser);
  }
}

int Install::Fail(std::string_view reason, int32_t fallback_code) {
  GlobalConfig& config = GlobalConfig::Instance();
  if (config.exit_code == 0) config.exit_code = fallback_code;
  DropCachedList();
  return BadExit(reason);
}

void Install::DropCachedList() {
  // A cached list is dropped only when the run failed because of it (an archive that does not
  // match it, a list that is invalid or keeps no component for the run), or when a stop came
  // before its archives were all fetched (the list would stand for archives that are not there).
  // Any other failure, a stop of the install stage among them, keeps it: its archives are there
  // and checked, and the next install-only run takes them.
  if (!list_from_cache_ && !list_cached_) return;
  const int32_t code = GlobalConfig::Instance().exit_code;
  const bool list_at_fault = code == kExitMd5Mismatch || code == kExitInvalidComponentList;
  const bool stopped = ControlWord() == 2 || code == kExitCancelled;
  const bool archives_fetched = state_.load() >= 4;
  if (!list_at_fault && !(stopped && !archives_fetched)) return;
  const uint64_t channel = ChannelId(GlobalConfig::Instance());
  oem_table_.Delete(oem::OemTable::CacheKey(channel));
  QLOG("the cached component list of channel {} is dropped: {}", channel,
       list_at_fault ? "the run failed with it" : "the run stopped before its archives were fetched");
  list_cached_ = false;
}

// ---- control ----

void Install::Stop() {
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    control_ = 2;
    pause_cv_.notify_all();
  }
  {
    // Every run's end stops its engine too; only a stop that finds the run going is worth a line.
    std::lock_guard<std::mutex> lock(run_end_mutex_);
    if (state_.load() != 0 && !IsRunEnded()) QLOG("stop requested, the run stops at its next stop point");
  }
  std::shared_ptr<teemo::Teemo> downloader = Downloader();
  if (!downloader) return;
  if (downloader->state() != teemo::TransferState::kIdle) downloader->stop();
  std::shared_future<teemo::Result> transfer = downloader->future();
  if (transfer.valid()) transfer.wait();
}

void Install::Pause() {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  if (control_ == 2) return;  // a stop stays
  if (control_ != 1) {
    paused_since_ns_ = SteadyNowNs();
    // Told to the peer once, by the first progress report of the transfer held paused (also one
    // that the stall watchdog holds paused at this moment).
    paused_notice_.store(true);
  }
  control_ = 1;
  HoldTransferLocked();
}

void Install::Resume() {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  if (control_ == 2) return;  // a stop stays
  control_ = 0;
  paused_notice_.store(false);
  pause_cv_.notify_all();
  HoldTransferLocked();
}

// ---- the run ----

int Install::Run() {
  NotifyStart();
  const int32_t action = GlobalConfig::Instance().install_action;
  if (action == 0 || action == 1) {
    if (const int r = DownloadStage(); r != 0) return r;
    if (action == 1) {
      NotifyComplete();
      return 0;
    }
  }
  if (action == 0 || action == 2) {
    if (const int r = InstallStage(); r != 0) return r;
  }
  NotifyComplete();
  return 0;
}

int Install::DownloadStage() {
  EnterRequestState();
  if (!RequestCompInfo()) return Fail("request compinfo fail", kExitClientUpdateFailed);
  ReportWithCommonParams("installer_download_start");
  QLOG("request compinfo success");
  GlobalConfig& config = GlobalConfig::Instance();
  if (config.install_action == 0 && !config.sdk_product.empty()) StopDownloadOnlyInstaller();
  if (CheckComponentCache() || Download()) {
    QLOG("download success");
    OnDownloadComplete();
    return 0;
  }
  return Fail("download fail", kExitDownloadFailed);
}

void Install::StopDownloadOnlyInstaller() {
  QueryStopDownload query;
  query.channel_id = GlobalConfig::Instance().install_config.channel_id;
  // A download-only run listens in the Global scope when elevated and in its user's own scope
  // when not: the query goes to both at once, so it reaches the run in whichever it listens (a
  // scope without a listener answers at once that the query was not sent).
  std::future<std::optional<nlohmann::json>> global =
      ipc::IpcQuerier::Query(ipc::ClientType::InstallerDownloader, ipc::QueryId::StopDownload, query,
                             kStopDownloadQueryTimeoutMs, true);
  std::future<std::optional<nlohmann::json>> local =
      ipc::IpcQuerier::Query(ipc::ClientType::InstallerDownloader, ipc::QueryId::StopDownload, query,
                             kStopDownloadQueryTimeoutMs, false);
  global.wait();
  local.wait();
  // Neither an answer nor its absence changes the run.
  (void)global.get();
  (void)local.get();
}

int Install::InstallStage() {
  NotifyInstallStart();
  if (!RequestCompInfo()) return Fail("request compinfo fail", kExitNoCachedComponentList);
  if (!SetPreRegistry()) return Fail("set pre registery fail", kExitRegistryFailed);
  QLOG("set pre registery success");
  if (!ReleaseUnzipTool()) return Fail("release 7za fail", kExitWriteUnzipToolFailed);
  if (!InstallComps()) return Fail("install comps fail", kExitExtractFailed);
  QLOG("install comps success");
  // The records, then the links, then the done mark (the product's Version) last: a run that
  // ends anywhere before the mark leaves an unfinished install, which the next run completes.
  if (!SetPostRegistry()) return Fail("set post registery fail", kExitRegistryFailed);
  QLOG("set post registery success");
  if (!WriteUninstallEntryForVersion()) return Fail("write uninstall entry fail", kExitRegistryFailed);
  if (!SetAutoStartSwitch()) return Fail("set auto-start switch fail", kExitRegistryFailed);
  GlobalConfig& config = GlobalConfig::Instance();
  if (list_from_cache_) oem_table_.Delete(oem::OemTable::CacheKey(ChannelId(config)));
  oem::GetOemChannelFlags();
  if (!oem::UpdateOemCounter(kOemName)) {
    RecordFailed("OemCounter");
    return Fail("update oem counter fail", kExitRegistryFailed);
  }
  std::string failed_record;
  const bool links_recorded = shortcut::CreateRunStoreLinks(&failed_record);
  links_made_.store(true);
  if (!links_recorded) {
    RecordFailed(failed_record.c_str());
    return Fail("record the store links fail", kExitRegistryFailed);
  }
  NotifyInstallEnd();
  if (!RecordInstalled()) return Fail("record the product's version fail", kExitRegistryFailed);
  return 0;
}

bool Install::KeepComponentType(int32_t type, const GlobalConfig& config) {
  switch (type) {
    case 1:  // Application
      return true;
    case 2:  // QuorvasBox
    case 3:  // Image
      return config.engine_type == 1;
    case 4:  // ZmpfRuntime
      return config.engine_type == 2 || config.install_config.client_type.value_or(-1) == 4;
    default:
      return false;
  }
}

bool Install::RequestCompInfo() {
  if (!components_.empty()) return true;
  GlobalConfig& config = GlobalConfig::Instance();
  std::optional<data::ClientUpdateInfo> info;
  const int32_t current = state_.load();
  if (current == 2) {
    info = FetchCompInfo();
  } else if (current == 5 && !config.sdk_product.empty()) {
    info = oem_table_.GetClientUpdateInfo(ChannelId(config));
    if (info) list_from_cache_ = true;
  }
  if (!info) return false;
  config.install_config.quorvas_main_version = info->version;
  config.SetExperimentId(info->exp_id && !info->exp_id->empty() ? *info->exp_id : std::string("Empty"));
  std::vector<data::Component> components = info->components;
  if (!config.full_install) {
    std::erase_if(components,
                  [&config](const data::Component& c) { return !KeepComponentType(c.type, config); });
  }
  if (components.empty()) {
    // Nothing of the list is for this kind of run: no download and no install could make the
    // product, so the list is as unusable as an empty one.
    QLOG("component list holds no component for this run ({} listed, engine type {}, client type {})",
         info->components.size(), config.engine_type, config.install_config.client_type.value_or(-1));
    if (config.exit_code == 0) config.exit_code = kExitInvalidComponentList;
    return false;
  }
  const std::optional<uint64_t> total = data::TotalSize(components);
  if (!total) {
    QLOG("component list sizes add up past the size bound");
    if (config.exit_code == 0) config.exit_code = kExitInvalidComponentList;
    return false;
  }
  components_ = std::move(components);
  total_size_ = *total;
  return true;
}

std::optional<data::ClientUpdateInfo> Install::FetchCompInfo() {
  GlobalConfig& config = GlobalConfig::Instance();
  std::optional<data::ClientUpdateInfo> info;
  if (!config.sdk_product.empty()) info = oem_table_.GetClientUpdateInfo(ChannelId(config));
  if (info) {
    list_from_cache_ = true;
    return info;
  }
  info = RequestClientUpdateInfo([this] { return ControlWord() == 2; });
  if (!config.sdk_product.empty() && info) {
    oem_table_.SetClientUpdateInfo(ChannelId(config), *info);
    list_cached_ = true;
  }
  return info;
}

// ---- the list request ----

void Install::EnterRequestState() {
  state_.store(2);
  SendStateWord("INIT");
  request_start_ns_ = SteadyNowNs();
  ReportWithCommonParams("installer_request_start");
}
