/*
 * Holds the shared parts of the install engines: the app-state notice sent to the SDK peer, the
 * start toast, and the state steps that every engine calls. Each Notify method stores a state
 * number. Most then send a status word and an analytics event, and all end by telling the front
 * end through Tell. The final states go through EnterFinalState, which wakes WaitRunEndUntil. A
 * notice is serialized to JSON, written in its mapped form to the install-state table, and then
 * sent over IPC in two scopes. The progress throttle is a single process-wide atomic that every
 * engine shares.
 */
#include "impl/install_impl.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/report/report_params.h"
#include "common/data/install_state_table.h"
#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_send.h"
#include "common/report/reporter.h"
#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "platform/base/clock.h"
#include "product_records.h"
#include "platform/desktop/toast.h"
#include "report/report_events.h"

namespace {

using nlohmann::json;

constexpr wchar_t kDisplayName[] = L"vu栈果仓";
// 5,000,000 ticks × 100 ns = 0.5 s, compared against differences of SteadyNowTicks.
constexpr int64_t kNoticeIntervalTicks = 5000000;  // 500 ms in 100 ns ticks
// Marks that the throttle clock has not started yet. ProgressNoticeDue and the test reset both
// check for it or set it.
constexpr int64_t kNoticeUnset = std::numeric_limits<int64_t>::min();

// A namespace-scope atomic, so all engines and threads in the process share one throttle.
std::atomic<int64_t> g_last_notice_ticks{kNoticeUnset};

template <typename T>
void PutOptional(json& j, const char* key, const std::optional<T>& value) {
  // An unset optional leaves the key out rather than writing null.
  if (value) j[key] = *value;
}

void ReportWithCommonParams(const std::string& name) {
  report::Params params;
  report::FillCommonParams(params);
  quorvas_report::Reporter::Instance().Report(name, params);
}

// Toast callbacks: nothing to do.
class WinToastHandler : public WinToastLib::IWinToastHandler {
 public:
  void toastActivated() const override {}
  void toastActivated(int) const override {}
  void toastDismissed(WinToastDismissalReason) const override {}
  void toastFailed() const override {}
};

}  // namespace

// Nanoseconds since the injected clock's epoch, so tests that move that clock move these times
// too.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::SteadyNow().time_since_epoch()).count();
}

// Integer division truncates: 1,234,567 ns gives 12,345 ticks.
int64_t SteadyNowTicks() { return SteadyNowNs() / 100; }

// ---- app-state notifications ----

void to_json(json& j, const ProgressInfo& info) {
  // Resets `j` to an empty object, so nothing from an earlier value survives.
  j = json::object();
  j["percent"] = info.percent;
  j["completed_length"] = info.completed_length;
  j["total_length"] = info.total_length;
  j["download_speed"] = info.download_speed;
}

void to_json(json& j, const AppletReportInfo& info) {
  j = json::object();
  PutOptional(j, "from_source", info.from_source);
  PutOptional(j, "zqxgamead_id", info.zqxgamead_id);
  PutOptional(j, "zqxgamead_pos_id", info.zqxgamead_pos_id);
  PutOptional(j, "zqxgamead_scene_id", info.zqxgamead_scene_id);
  PutOptional(j, "zqxgamead_card_id", info.zqxgamead_card_id);
  PutOptional(j, "is_zqxgamead", info.is_zqxgamead);
  PutOptional(j, "appname", info.appname);
}

// Required fields always appear. gameType and installing_market default to set values in the
// struct, so they appear unless they were reset.
void to_json(json& j, const AppStateNotification& n) {
  j = json::object();
  j["pkgname"] = n.pkgname;
  j["actualPkgname"] = n.actualPkgname;
  j["percent"] = n.percent;
  j["status"] = n.status;
  j["completedLength"] = n.completedLength;
  j["totalLength"] = n.totalLength;
  j["downloadSpeed"] = n.downloadSpeed;
  j["engineProgress"] = n.engineProgress;
  PutOptional(j, "engine_name", n.engine_name);
  PutOptional(j, "gameType", n.gameType);
  PutOptional(j, "installing_market", n.installing_market);
  PutOptional(j, "last_modify_utc_ms", n.last_modify_utc_ms);
  PutOptional(j, "source", n.source);
  PutOptional(j, "code", n.code);
  PutOptional(j, "notify_source", n.notify_source);
  PutOptional(j, "recommend_id", n.recommend_id);
  PutOptional(j, "progress_info", n.progress_info);
  PutOptional(j, "first_launch", n.first_launch);
  PutOptional(j, "applet_report_info", n.applet_report_info);
  PutOptional(j, "from_source", n.from_source);
}

std::string FormatStatePercent(float percent) {
  // A zero percent is sent as the empty string, not "0.000000".
  if (percent == 0.0f) return std::string();
  char buffer[64];
  // to_chars ignores the locale. Fixed notation with precision 6 turns 42.5f into "42.500000".
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), static_cast<double>(percent), std::chars_format::fixed, 6);
  // On a conversion error the empty string is returned as well.
  if (result.ec != std::errc()) return std::string();
  return std::string(buffer, result.ptr);
}

std::optional<AppStateNotification> MapInstallState(const AppStateNotification& notification) {
  static const char* const kInstalled[] = {"Installed", "NeedUpdate", "BeginLaunch", "CompleteLaunch",
                                           "LaunchError"};
  static const char* const kPaused[] = {"paused",       "active",     "error",          "complete",
                                        "BeginInstall", "InstallError", "Installing", "BeginUninstall",
                                        "UnInstalling", "UnInstallError"};
  // Compares the std::string status by content with each C string.
  const auto is = [&](const char* word) { return notification.status == word; };
  const char* stored = nullptr;
  // "BeginLaunch" is stored as "Installed", "Installing" as "paused", and "removed" matches
  // neither list, so it returns nullopt.
  if (std::any_of(std::begin(kInstalled), std::end(kInstalled), is)) {
    stored = "Installed";
  } else if (std::any_of(std::begin(kPaused), std::end(kPaused), is)) {
    stored = "paused";
  } else {
    return std::nullopt;
  }
  // Copies the whole notice, so only the status differs from what is sent.
  AppStateNotification mapped = notification;
  mapped.status = stored;
  return mapped;
}

void PublishAppState(const AppStateNotification& notification) {
  // Only mapped words reach the table. Unmapped words such as "removed" skip storage but are still
  // sent below.
  if (std::optional<AppStateNotification> mapped = MapInstallState(notification)) {
    InstallStateTable table;
    table.SetInstallState(*mapped);
  }
  json data;
  // If the JSON conversion throws, the send is dropped. The table write above has already taken
  // place.
  try {
    data = notification;
  } catch (const std::exception&) {
    return;
  }
  ipc::IpcPacketPtr packet = ipc::MakePacket(ipc::ClientType::VuzodAde, kMsgAppStateNotify, data, false);
  // The same packet is sent twice, once per scope flag: true first, then false.
  ipc::Send(packet, true);
  ipc::Send(packet, false);
}

void SendAppStateNotification(const std::string& status, bool download_only, const std::string& source,
                              const std::string& package, const std::string& recommend_id, float percent,
                              const std::string& completed_length, const std::string& total_length) {
  AppStateNotification notification;
  // A download-only run reports under a package name built from the fixed prefix and the source,
  // not the app's own package.
  notification.pkgname = download_only ? "com.vuzodade.install." + source : package;
  notification.status = status;
  notification.completedLength = completed_length;
  notification.totalLength = total_length;
  notification.source = source;
  notification.recommend_id = recommend_id;
  notification.installing_market = true;
  notification.notify_source = 2;
  notification.percent = FormatStatePercent(percent);
  PublishAppState(notification);
}

const SharedContext& GetSharedContext() {
  // A function-local static, built once on first use, with thread-safe initialization under C++11.
  static const SharedContext context;
  return context;
}

// ---- toast ----

namespace system_toast {

void ShowToast(const std::wstring& title, const std::wstring& text) {
  // The lambda runs once per process. A failed initialize is remembered, so later calls log and
  // return without trying again.
  static const bool initialized = [] {
    WinToastLib::WinToast* kit = WinToastLib::WinToast::instance();
    const std::wstring name = std::wstring(kDisplayName) + L"安装器";
    kit->setAppName(name);
    kit->setAppUserModelId(name);
    return kit->initialize();
  }();
  if (!initialized) {
    QLOG("WinToast::initialize fail");
    return;
  }
  WinToastLib::WinToastTemplate toast(WinToastLib::WinToastTemplate::Text02);
  toast.setTextField(title, WinToastLib::WinToastTemplate::FirstLine);
  toast.setTextField(text, WinToastLib::WinToastTemplate::SecondLine);
  toast.setDuration(WinToastLib::WinToastTemplate::Long);
  toast.setAudioOption(WinToastLib::WinToastTemplate::Default);
  // Allocated once and never freed, so the handler passed to showToast stays valid for callbacks
  // that arrive after the call returns.
  static WinToastHandler* handler = new WinToastHandler();  // outlives every toast
  // showToast returns a negative id on failure. It does not wait for the user.
  if (WinToastLib::WinToast::instance()->showToast(toast, handler) < 0) QLOG("showToast fail");
}

}  // namespace system_toast

// ---- InstallImpl ----

InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify)
    : notify_(std::move(notify)), unzip_tool_path_(MultiInst::FindTempDir(2) + L"\\7za.dll") {}

InstallImpl::~InstallImpl() = default;

bool InstallImpl::IsRunEnded() const {
  const int32_t s = state_.load();
  return s == 8 || s == 100 || s == 101;
}

bool InstallImpl::WaitRunEndUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
  // The deadline is measured on the injected clock; the condition is waited on in short slices so
  // that a clock moved by a test is noticed too.
  constexpr std::chrono::steady_clock::duration kSlice = std::chrono::milliseconds(20);
  while (!IsRunEnded()) {
    const auto now = platform::SteadyNow();
    // When the deadline has passed, the state is checked once more, so a final state entered right
    // at the deadline still counts.
    if (now >= deadline) return IsRunEnded();
    // Each wait lasts at most 20 ms. Spurious or early wakeups are harmless because the loop
    // checks the state again.
    run_end_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
  return true;
}

int32_t InstallImpl::ControlWord() {
  // control_ is a plain int, so it is read under the same mutex its writers hold.
  std::lock_guard<std::mutex> lock(pause_mutex_);
  return control_;
}

void InstallImpl::Tell(const InstallStatus& status) {
  // A run the front end has given up (its outcome decided) tells it nothing more: a late "complete"
  // must not start the store after the stop.
  if (GlobalConfig::Instance().exit_code.decided()) return;
  // Locking the weak_ptr makes Tell a no-op once the front end is gone, and keeps the front end
  // alive for the length of the call.
  if (std::shared_ptr<IInstallNotify> notify = notify_.lock()) notify->NotifyInstallStatus(status);
}

void InstallImpl::EnterFinalState(int32_t state) {
  // Storing under the mutex the waiters hold while checking IsRunEnded prevents a wakeup from
  // being lost between their check and their wait.
  std::lock_guard<std::mutex> lock(run_end_mutex_);
  state_.store(state);
  run_end_cv_.notify_all();
}

void InstallImpl::SendStateWord(const std::string& word, float percent, const std::string& completed_length,
                                const std::string& total_length) {
  GlobalConfig& config = GlobalConfig::Instance();
  // An install_action of 1 selects the download-only package name.
  SendAppStateNotification(word, config.install_action == 1, config.sdk_product,
                           config.AppId(), config.rid, percent, completed_length,
                           total_length);
}

bool InstallImpl::ProgressNoticeDue() {
  const int64_t now = SteadyNowTicks();
  int64_t last = g_last_notice_ticks.load();
  // On the first call, the compare-exchange records the start time, and the reload picks up
  // whichever thread won. The difference is then below the interval, so the call answers false.
  if (last == kNoticeUnset) {
    g_last_notice_ticks.compare_exchange_strong(last, now);
    last = g_last_notice_ticks.load();
  }
  // With last = 10,000,000: now = 14,000,000 gives a gap of 4,000,000, so false. now = 15,000,000
  // gives 5,000,000, so true.
  if (now - last < kNoticeIntervalTicks) return false;
  g_last_notice_ticks.store(now);
  return true;
}

void InstallImpl::ResetProgressNoticeThrottleForTesting() { g_last_notice_ticks.store(kNoticeUnset); }

void InstallImpl::NotifyStart() {
  QLOG("NotifyStart");
  state_.store(1);
  GlobalConfig& config = GlobalConfig::Instance();
  // The start that NotifyComplete and BadExit subtract from to get install_duration in ticks.
  config.install_start = SteadyNowTicks();
  if (config.show_install_tips) {
    const std::wstring name = kDisplayName;
    system_toast::ShowToast(name + L"开始下载", name + L"将为您在电脑上启动手机软件，请稍候");
  }
  Tell(InstallStatus{1, std::nullopt, std::nullopt, std::nullopt});
}

void InstallImpl::NotifyInstallStart() {
  QLOG("NotifyInstallStart");
  // The start of the stage, which NotifyInstallEnd turns into milliseconds.
  install_stage_start_ns_ = SteadyNowNs();
  state_.store(5);
  SendStateWord("BeginInstall");
  ReportWithCommonParams("installer_install_start");
  Tell(InstallStatus{5, std::nullopt, std::nullopt, std::nullopt});
}

void InstallImpl::NotifyInstalling(size_t index, int32_t type) {
  QLOG("NotifyInstalling");
  state_.store(6);
  SendStateWord("Installing");
  if (type == 2) ReportWithCommonParams("engine_install");
  const size_t count = components_.size();
  // An empty list cannot be installing anything; it counts as done rather than dividing by 0.
  const double progress = count ? static_cast<double>(index + 1) / static_cast<double>(count) * 100.0 : 100.0;
  Tell(InstallStatus{6, static_cast<ComponentType>(type), progress, static_cast<uint64_t>(count)});
}

void InstallImpl::NotifyInstallEnd() {
  QLOG("NotifyInstallEnd");
  state_.store(7);
  SendStateWord("Installed");
  // Nanoseconds divided by 1,000,000 give milliseconds: 2,500,000,000 ns becomes 2500.
  report::ReportInstallComplete(static_cast<int32_t>((SteadyNowNs() - install_stage_start_ns_) / 1000000));
  Tell(InstallStatus{7, std::nullopt, std::nullopt, std::nullopt});
}

void InstallImpl::NotifyComplete() {
  QLOG("NotifyComplete");
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_duration = SteadyNowTicks() - config.install_start;
  // The final state is entered before Tell, so waiters wake even when Tell sends nothing.
  EnterFinalState(8);
  Tell(InstallStatus{8, std::nullopt, std::nullopt, std::nullopt});
}

void InstallImpl::NotifyError() {
  QLOG("NotifyError");
  const int32_t current = state_.load();
  // The state is read before EnterFinalState overwrites it. States below 5 (before the install
  // stage) send "error", later ones send "InstallError".
  SendStateWord(current < 5 ? "error" : "InstallError");
  report::ReportStageError(current);
  EnterFinalState(100);
  Tell(InstallStatus{100, std::nullopt, std::nullopt, std::nullopt});
}

void InstallImpl::NotifyCancel() {
  QLOG("NotifyCancel");
  SendStateWord("removed");
  // The state is read before it becomes 101, so the report names the stage that was cancelled.
  report::ReportStageCancel(state_.load());
  EnterFinalState(101);
  Tell(InstallStatus{101, std::nullopt, std::nullopt, std::nullopt});
}

int InstallImpl::BadExit(std::string_view message) {
  QLOG("{}", message);
  // Only what this run made is taken away: the product's key trees when this install made them.
  std::string kept_because;
  // When it refuses, MayRemoveProductKeys writes its reason into kept_because.
  if (product_records::MayRemoveProductKeys(&kept_because)) {
    param::WithdrawMachineStates();
    const std::wstring product_key = MultiInst::GetRegKey(0);
    win_util::RegDeleteTree(HKEY_LOCAL_MACHINE, product_key);
    win_util::RegDeleteTree(HKEY_CURRENT_USER, product_key);
  } else {
    QLOG("the product's records are kept: {}", kept_because);
  }
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_duration = SteadyNowTicks() - config.install_start;
  // Only the cancelled code takes the cancel path. Every other exit code ends as an error.
  if (config.exit_code == kExitCancelled) {
    NotifyCancel();
  } else {
    NotifyError();
  }
  return config.exit_code;
}
