/*
 * Drives the compact SDK install window. A start card asks whether to install or run the app, and
 * an installing card follows the engine's InstallStatus records and then the store's AppStatus
 * reports. Exec creates the hidden window, starts background work and the detail worker, and runs
 * the message loop. Worker, engine and IPC threads post messages, which HandleInstallMessage
 * dispatches on the window thread. display_name_, action_word_ and icon_path_ feed both cards: the
 * constructor seeds them from GlobalConfig, ApplyAppDetail replaces them, and SetCardText redraws
 * the card that install_started_ selects. Closing is locked while a download or install runs and
 * given back on completion, on error, or when a timer sees the store process end.
 */
#include "ui/sdk_window.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "platform/base/clock.h"
#include "platform/desktop/resources.h"
#include "platform/files/root.h"
#include "report/report_events.h"
#include "ui/installer_state.h"

namespace {

constexpr char kDefaultDisplayName[] = "vu栈果仓";
constexpr char kActionInstall[] = "安装";
constexpr char kActionRun[] = "运行";
constexpr char kStartCard[] = "install_start_card";
constexpr char kInstallingCard[] = "installing_card";
// Filled with a percent at two decimals and a name, so 42.5 gives "42.50%" at the start.
constexpr char kDownloadingText[] = "{:.2f}% 正在下载{}，请稍候...";
constexpr char kWorkingText[] = "正在{}{}，请稍候...";
constexpr char kErrorText[] = "安装失败，请重新尝试下载";
constexpr ui::Argb kErrorColor = 0xFFFF0055;
constexpr wchar_t kStoreImage[] = L"QuorvasStore.exe";
// The store watch polls once a second; the id is passed to SetTimer and matched again in OnNotify.
constexpr auto kStoreWatchInterval = std::chrono::milliseconds(1000);
constexpr unsigned kStoreWatchTimerId = 101011;

// The trailing return covers a value outside the listed enumerators.
const char* ComponentName(ComponentType type) {
  switch (type) {
    case ComponentType::Data: return "Other";
    case ComponentType::Application: return "栈果仓组件";
    case ComponentType::QuorvasBox: return "虚拟化组件";
    case ComponentType::Image: return "Android子系统";
    case ComponentType::ZmpfRuntime: return "啾聊小程序组件";
    case ComponentType::ZADover: return "云游戏组件";
    case ComponentType::MivoApplet: return "Mivo小程序组件";
  }
  return "Other";
}

// Types 2 and 3 get the run word; every other type, including the default 0, gets the install
// word.
std::string ActionWordFor(int32_t app_type) {
  return app_type == 2 || app_type == 3 ? kActionRun : kActionInstall;
}

// Steady-clock nanoseconds, used to measure how long the start card was open.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::SteadyNow().time_since_epoch())
      .count();
}

}  // namespace

SdkWindow::SdkWindow() {
  const bool installed = IsInstalled();
  const bool installed_normally = IsInstalledNormally();
  GlobalConfig& config = GlobalConfig::Instance();
  // install_config is read under the lock because ApplyAppDetail and OnInstallerParamsChange write
  // it from the window thread while other threads may read it.
  std::lock_guard<std::mutex> lock(config.mutex);
  const InstallConfig& ic = config.install_config;
  // The start card is passed straight into install when the product is already installed normally
  // or install_mode is 1.
  install_at_once_ = installed_normally || ic.install_mode.value_or(0) == 1;
  action_word_ = ActionWordFor(ic.app_type.value_or(0));
  const std::string name = ic.display_name.value_or("");
  display_name_ = name.empty() ? kDefaultDisplayName : name;
  // With install_priority 1 on a fresh install, the engine fills 60% of the bar and the store's
  // app download the remaining 40%. For example, engine 50% shows 30, and app 50% shows
  // 0.5*0.4*100 + 60 = 80. Otherwise the engine fills the whole bar.
  progress_share_ = (!installed && ic.install_priority.value_or(0) == 1) ? 0.6 : 1.0;
}

SdkWindow::~SdkWindow() = default;

void SdkWindow::InitWindow() {
  // Every Find may return null for a control the skin lacks, so each later use checks the pointer.
  BindCommonControls();
  title_label_ = Find<ui::Label>("title_label");
  content_label_ = Find<ui::Label>("content_label");
  app_label_ = Find<ui::Label>("app_label");
  app_name_label_ = Find<ui::Label>("app_name_label");
  cancel_btn_ = Find<ui::Button>("cancel_btn");
  SetStartCardText();
}

void SdkWindow::Exec() {
  // Nothing runs when the window cannot be created.
  if (!CreateHiddenWindow("sdk window create fail")) return;
  SetCurrentCard(kStartCard, install_at_once_);
  report::ReportSdkInstallStartCardImpression(true, install_at_once_);
  // Taken before StartInstall, which reports the elapsed milliseconds since this point.
  window_open_ns_ = SteadyNs();
  StartBackgroundWork();
  // The detail worker starts before any auto start, so its result may arrive on either card;
  // SetCardText covers both.
  FetchAppDetail();
  if (install_at_once_) StartInstall();
  ForceForegroundWindow(*this);
  ui::RunUntilDestroyed(*this);
  // A quit while the last setup ran lets the run complete after the window went, its "complete"
  // never shown: the SDK peer still hears that the install ended (the engine made the links).
  if (std::shared_ptr<InstallImpl> run_engine = engine(); !end_sent_ && run_engine && run_engine->state() == 8) {
    SendState(kStateEndInstall);
    RegistryMark(L"zidaz.sdk.mark").Set();
  }
}

void SdkWindow::FetchAppDetail() {
  const std::string app_id = GlobalConfig::Instance().AppId();
  const ui::WindowHandle handle = Handle();
  // Only the handle is captured, not this, so a late result never touches the SdkWindow. A false
  // return (id skipped or no thread) is ignored, and the constructor's defaults stay.
  StartAppDetailWorker(app_id, [handle](AppDetailResult result) { handle.Post(kMsgAppDetail, std::move(result)); });
}

void SdkWindow::ApplyAppDetail(const AppDetailResult& result) {
  GlobalConfig& config = GlobalConfig::Instance();
  {
    std::lock_guard<std::mutex> lock(config.mutex);
    // A result for an app id that has since been replaced is stale.
    if (config.install_config.app_id.value_or("") != result.app_id) return;
    // Written back under the lock so later readers of install_config see the fetched name and
    // type.
    config.install_config.display_name = result.display_name;
    config.install_config.app_type = result.app_type;
  }
  display_name_ = result.display_name;
  action_word_ = ActionWordFor(result.app_type);
  // The Windows path text is turned into a host path for the kit; an empty path leaves the skin's
  // image because the card setters skip an empty icon_path_.
  icon_path_ = result.icon_path.empty() ? std::string() : platform::HostPath(result.icon_path).string();
  SetTitle(display_name_);
  SetCardText();
}

void SdkWindow::SetCardText() {
  if (install_started_) {
    SetInstallingCardText();
  } else {
    SetStartCardText();
  }
}

void SdkWindow::SetStartCardText() {
  QLOG("SetStartCardText start.");
  const std::string app_id = GlobalConfig::Instance().AppId();
  if (title_label_) title_label_->SetText(fmt::format("是否{}【{}】", action_word_, display_name_));
  if (content_label_) {
    // With no app id, the content line presents the product itself; otherwise it names the app and
    // the product as its engine provider.
    content_label_->SetText(app_id.empty()
                                ? fmt::format("{}提供移动应用引擎服务，支持在电脑上使用手机软件", display_name_)
                                : fmt::format("电脑上运行【{}】需由{}提供移动应用引擎服务", display_name_,
                                              kDefaultDisplayName));
  }
  if (app_name_label_) app_name_label_->SetText(display_name_);
  // Only a non-empty icon replaces the image, so a failed icon leaves the current one in place.
  if (app_label_ && !icon_path_.empty()) app_label_->SetBkImage(icon_path_);
  if (install_btn_) install_btn_->SetText(action_word_);
}

void SdkWindow::SetInstallingCardText() {
  QLOG("SetInstallingCardText start.");
  if (title_label_) title_label_->SetText(fmt::format("【{}】{}中", display_name_, action_word_));
  if (content_label_) content_label_->SetText(fmt::format("移动应用引擎服务由{}提供", kDefaultDisplayName));
  if (app_name_label_) app_name_label_->SetText(display_name_);
  if (app_label_ && !icon_path_.empty()) app_label_->SetBkImage(icon_path_);
}

void SdkWindow::SetMainButtonStyle(bool enabled) {
  if (!install_btn_) return;
  install_btn_->SetEnabled(enabled);
  // When disabled, normal, hover and pushed all use the same image, so the button shows no hover
  // change.
  const char* normal = enabled ? "img/sdk_confirm_btn_normal.png" : "img/sdk_confirm_btn_disable.png";
  const char* hot = enabled ? "img/sdk_confirm_btn_hover.png" : "img/sdk_confirm_btn_disable.png";
  install_btn_->SetNormalImage(normal);
  install_btn_->SetHotImage(hot);
  install_btn_->SetPushedImage(hot);
  install_btn_->SetTextColor(enabled ? 0xFFFFFFFF : 0xFFA9A9A9);
  // The text is reapplied on every style change, so it follows action_word_ after ApplyAppDetail.
  install_btn_->SetText(action_word_);
}

void SdkWindow::HandleInstallMessage(ui::Message& message, bool& handled) {
  // handled is cleared only for an unlisted id, so the caller can process any other message.
  handled = true;
  if (message.id == WM_INSTALL_STATUS) {
    // Pointer any_cast yields null for a payload of another type, so a mismatched payload is
    // dropped instead of throwing.
    if (const auto* status = std::any_cast<InstallStatus>(&message.payload)) OnInstallStatus(*status);
  } else if (message.id == WM_APP_STATUS) {
    if (const auto* status = std::any_cast<AppStatus>(&message.payload)) OnAppStatus(*status);
  } else if (message.id == WM_INSTALLER_PARAMS_CHANGE) {
    if (const auto* params = std::any_cast<InstallerParamsChange>(&message.payload)) OnInstallerParamsChange(*params);
  } else if (message.id == kMsgAppDetail) {
    if (const auto* result = std::any_cast<AppDetailResult>(&message.payload)) ApplyAppDetail(*result);
  } else {
    handled = false;
  }
}

void SdkWindow::NotifyInstallerParamsChange(const InstallerParamsChange& params) {
  (void)Post(WM_INSTALLER_PARAMS_CHANGE, params);
}

void SdkWindow::OnNotify(ui::Notification& n) {
  // Store-watch ticks are matched before the click filter below, which would otherwise drop them.
  if (n.type == ui::NotifyType::Timer && n.sender == main_card_ && n.param == kStoreWatchTimerId) {
    OnStoreWatchTimer();
    return;
  }
  if (n.type != ui::NotifyType::Click || !n.sender) return;
  ui::Control* sender = n.sender;
  // Clicks handled by the common controls take priority over the cancel button.
  if (HandleCommonClick(sender)) return;
  if (sender == cancel_btn_) {
    // Disabled at once, so a second click cannot send a second cancel before Stop.
    cancel_btn_->SetEnabled(false);
    SendState(kStateCancelInstall);
    report::Params params;
    report::ReportClick(kStartCard, "cancel_btn", params);
    Stop();
  }
}

void SdkWindow::StartInstall() {
  // Guards against a second start, e.g. the auto start from Exec followed by a click.
  if (install_started_) return;
  report::Params click_params;
  report::ReportClickLegacy(kStartCard, "install_btn", install_at_once_, click_params);
  report::ReportSdkInstallStartCardImpression(false, install_at_once_);
  // The elapsed nanoseconds divided by 1e6 give milliseconds, e.g. 2,500,000,000 ns reports 2500.
  report::ReportInstallerStage(4, false, 0, static_cast<int32_t>((SteadyNs() - window_open_ns_) / 1000000));
  SetCurrentCard(kInstallingCard, false);
  SetInstallingCardText();
  if (install_start_card_) install_start_card_->SetVisible(false);
  if (installing_card_) installing_card_->SetVisible(true);
  report::ReportInstallingCloseImpression(true);
  // Set after the installing card is drawn; from here on, SetCardText redraws the installing card.
  install_started_ = true;
  // Already installed normally: no start state is sent and no engine runs; the store is simply
  // launched.
  if (IsInstalledNormally()) {
    // A link an earlier run asked for and could not make is made now.
    if (GlobalConfig::Instance().install_action != 1) WriteDesktopLinkMark();
    LaunchStoreAfterInstall();
    return;
  }
  SendState(kStateStartInstall);
  StartEngineOrFinish();
}

void SdkWindow::OnInstallStatus(const InstallStatus& status) {
  // A missing type is named as Application and a missing progress counts as 0 before clamping.
  const char* name = ComponentName(status.type.value_or(ComponentType::Application));
  const double progress = ClampPercent(status.progress.value_or(0.0));
  auto close_back = [this] {
    if (close_btn_) {
      close_btn_->SetVisible(true);
      close_btn_->SetEnabled(true);
    }
    close_disabled_ = false;
  };
  switch (status.state) {
    case 3: {
      // Engine progress is scaled by progress_share_, e.g. 50 with share 0.6 shows 30.
      const double value = progress * progress_share_;
      if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(kDownloadingText, value, name));
      if (installing_progress_) installing_progress_->SetValue(static_cast<int>(value));
      download_seen_ = true;
      break;
    }
    case 5:
      SetCloseDisabled(true);
      break;
    case 6:
      if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(kWorkingText, action_word_, name));
      // Only when no state-3 report came does state 6 move the bar, so a bar already set by
      // download reports stays where it is.
      if (!download_seen_ && installing_progress_) {
        installing_progress_->SetValue(static_cast<int>(progress * progress_share_));
      }
      break;
    case 7:
      close_back();
      break;
    case 8:
      close_back();
      // Success here also launches the store through EndInstall.
      EndInstall(true);
      break;
    case 100:
    case 101:
      close_back();
      SetErrorText();
      report::ReportInstallError();
      break;
    default:
      break;
  }
}

void SdkWindow::OnAppStatus(const AppStatus& status) {
  std::string app_id;
  int32_t config_app_type = 0;
  {
    GlobalConfig& config = GlobalConfig::Instance();
    std::lock_guard<std::mutex> lock(config.mutex);
    // Id and type are copied under the lock and used after it is released.
    app_id = config.install_config.app_id.value_or("");
    config_app_type = config.install_config.app_type.value_or(0);
  }
  // Reports for another app, or arriving while no app id is set, are ignored.
  if (app_id.empty() || status.app_id != app_id) return;
  std::string name = display_name_;
  if (status.is_installing_engine) {
    // Engine-install reports need an app type; types 2 and 3 pick one fixed component name, and
    // every other type picks the other.
    if (!status.app_type) return;
    name = (*status.app_type == 2 || *status.app_type == 3) ? "啾聊小程序组件" : "虚拟化组件";
  }
  const std::string& state = status.state;
  if (state == "app_downloading") {
    const std::optional<double> p = ParseFraction(status.progress);
    // A progress that does not parse drops the whole report.
    if (!p) return;
    SetCloseDisabled(true);
    WatchStoreExit();
    // The store's fraction fills the part of the bar the engine left, e.g. 0.25 with share 0.6
    // gives 10 + 60 = 70.
    const double value = *p * (1 - progress_share_) * 100 + progress_share_ * 100;
    if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(kDownloadingText, value, name));
    if (installing_progress_) installing_progress_->SetValue(static_cast<int>(value));
  } else if (state == "app_download_complete") {
    SetCloseDisabled(true);
    WatchStoreExit();
    if (installing_precent_label_) {
      installing_precent_label_->SetText(config_app_type == 1 ? std::string("正在启动虚拟化组件，请稍候...")
                                                              : fmt::format(kWorkingText, action_word_, name));
    }
    // For the ZQXApp engine, a completed download ends the install at 100% without launching the
    // store.
    if (status.engine_name.value_or("") == "ZQXApp") {
      if (installing_progress_) installing_progress_->SetValue(100);
      EndInstall(false);
    }
  } else if (state == "app_install_start" || state == "app_installing") {
    SetCloseDisabled(true);
    WatchStoreExit();
    if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(kWorkingText, action_word_, name));
    if (installing_progress_) installing_progress_->SetValue(100);
  } else if (state == "app_install_complete") {
    // Completion unlocks closing and stops the run; the window goes away through Stop.
    SetCloseDisabled(false);
    report::ReportInstallingCloseImpression(false);
    Stop();
  } else if (state == "app_download_error") {
    // A download error hands the close button back directly and shows the error text.
    if (close_btn_) {
      close_btn_->SetVisible(true);
      close_btn_->SetEnabled(true);
    }
    close_disabled_ = false;
    SetErrorText();
  } else if (state == "app_download_pause" || state == "app_download_removed" || state == "quorvas_store_exit") {
    // Pause, removal or store exit unlock closing through SetCloseDisabled and show the error
    // text.
    SetCloseDisabled(false);
    SetErrorText();
  }
}

void SdkWindow::OnInstallerParamsChange(const InstallerParamsChange& params) {
  QLOG("OnInstallerParamsChange start.");
  // show is optional; when present, it shows or hides the window.
  if (params.show) ShowWindow(*params.show ? ui::Show::Normal : ui::Show::Hide);
  // The app id and protocol below are applied only while the window is hidden.
  if (IsVisible()) return;
  if (!params.app_id.empty()) {
    GlobalConfig::Instance().SetAppId(params.app_id);
    // A new id restarts the detail worker, and ApplyAppDetail drops any result still in flight for
    // the old id; meanwhile the card is redrawn with the current name.
    FetchAppDetail();
    SetCardText();
  }
  if (!params.pseudo_protocol.empty()) {
    GlobalConfig& config = GlobalConfig::Instance();
    std::lock_guard<std::mutex> lock(config.mutex);
    config.install_config.client_pseudo_protocol = params.pseudo_protocol;
  }
}

void SdkWindow::SetErrorText() {
  if (!installing_precent_label_) return;
  installing_precent_label_->SetText(kErrorText);
  installing_precent_label_->SetTextColor(kErrorColor);
}

void SdkWindow::EndInstall(bool success) {
  // Set first, so the check after Exec's loop does not send a second "end_install".
  end_sent_ = true;
  SendState(kStateEndInstall);
  RegistryMark(L"zidaz.sdk.mark").Set();
  // Only an engine success launches the store; the ZQXApp path passes false.
  if (success) LaunchStoreAfterInstall();
  // WriteDesktopLinkMark itself skips links the engine already made.
  WriteDesktopLinkMark();
  int32_t priority = 0;
  {
    GlobalConfig& config = GlobalConfig::Instance();
    std::lock_guard<std::mutex> lock(config.mutex);
    priority = config.install_config.install_priority.value_or(0);
  }
  // With install_priority 1 the window stays, since the store's AppStatus reports follow and Stop
  // it at "app_install_complete".
  if (priority != 1) {
    report::ReportInstallingCloseImpression(false);
    // The store's download report may have locked closing just before; the window's own end must
    // not be vetoed by that lock, or the hidden window would stay for good.
    SetCloseDisabled(false);
    Stop();
  }
}

void SdkWindow::SendState(const char* state) {
  QLOG("send state:{}", state);
  // The record carries the state and the SDK product; the window id is filled in only for the
  // start state.
  InstallerState record{state, GlobalConfig::Instance().sdk_product, std::nullopt};
  // The window id is an X11 XID (below 2^29) or a headless serial: it fits the signed 32 bits.
  if (std::string_view(state) == kStateStartInstall) record.hwnd = static_cast<int32_t>(Id());
  const InstallerStateSent sent = SendInstallerState(record);
  // Two channels are tried; a failure on either is only logged and does not stop the window.
  if (!sent.global) QLOG("send ipc to pczvksdk failed. is uac mode:true");
  if (!sent.local) QLOG("send ipc to pczvksdk uac failed.is uac mode:false");
}

void SdkWindow::WatchStoreExit() {
  // The store reports on the app while the window waits with closing disabled; if the store ends
  // without saying so, its end gives the close button back. Checked on a window timer.
  if (store_watch_started_ || !main_card_) return;
  // Started once per window; without main_card_ no timer is set.
  store_watch_started_ = true;
  SetTimer(*main_card_, kStoreWatchTimerId, kStoreWatchInterval);
}

void SdkWindow::OnStoreWatchTimer() {
  // While the store image is found running, nothing changes; the first tick that finds it gone
  // stops the timer and gives closing back.
  if (util::IsProcessRunning(kStoreImage) != 0) return;
  KillTimer(*main_card_, kStoreWatchTimerId);
  QLOG("store process ended, closing allowed again");
  if (close_btn_) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
  }
  close_disabled_ = false;
}
