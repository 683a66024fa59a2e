/*
 * Drives the installer's main window from its first card to its close. Exec creates the hidden
 * window and either finishes at once when the product is already installed, or shows the start
 * card (or, in install-at-once mode, goes straight to installing) and blocks until the window is
 * destroyed. User clicks arrive through OnNotify and move the window between the four cards with
 * SwitchCard. Engine progress (OnInstallStatus) and the store's per-app records (OnAppStatus)
 * share one progress bar, split by progress_share_. The complete card ends the run through
 * FinishAndClose.
 */
#include "ui/install_window.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/util/logger.h"
#include "global_config.h"
#include "platform/desktop/resources.h"
#include "platform/base/clock.h"
#include "platform/process/process.h"
#include "platform/base/text.h"
#include "report/report_events.h"
#include "tool/launch_market.h"
#include "ui/feedback_box.h"

namespace {

constexpr int kWidth = 664;
constexpr int kHeight = 480;
constexpr int kCustomHeight = 580;
constexpr int kCustomReinstallHeight = 528;
constexpr auto kCarouselInterval = std::chrono::milliseconds(5000);
constexpr auto kStoreWatchInterval = std::chrono::milliseconds(5000);
constexpr ui::Argb kErrorColor = 0xFFFF0055;
constexpr ui::Argb kEnabledTextColor = 0xFFFFFFFF;
constexpr ui::Argb kDisabledTextColor = 0xFFA9A9A9;

// Indexed by the integer value of ComponentType. Entry 1 is also the fallback for any index
// outside these seven names.
constexpr const char* kComponentTypeNames[] = {"Other",          "栈果仓组件",   "虚拟化组件",   "Android子系统",
                                               "啾聊小程序组件", "云游戏组件", "Mivo小程序组件"};

// The value is formatted with two decimals, so 37.5 shows as "37.50%", followed by the component
// name.
std::string DownloadText(double value, const std::string& name) {
  return fmt::format("{:.2f}% 正在下载{}，请稍候...", value, name);
}

// Takes the 0 or 1 that StartInstall's `selected` lambda returns; 1 gives "enable" and 0 gives
// "disable".
const char* Setup(bool on) { return on ? "enable" : "disable"; }

// The pushed image reuses the hot image. A button the skin does not have is skipped.
void SetButtonImages(ui::Button* button, const char* normal, const char* hot) {
  if (button == nullptr) return;
  button->SetNormalImage(normal);
  button->SetHotImage(hot);
  button->SetPushedImage(hot);
}

}  // namespace

// A missing type takes ComponentType::Application's index. An index below 0 or past the last name
// uses the name at index 1 instead of reading out of range.
std::string ComponentDisplayName(std::optional<ComponentType> type) {
  const int32_t index = static_cast<int32_t>(type.value_or(ComponentType::Application));
  if (index < 0 || index >= static_cast<int32_t>(std::size(kComponentTypeNames))) return kComponentTypeNames[1];
  return kComponentTypeNames[index];
}

// install_mode 1 skips the start card (see Exec). A nonzero install_priority gives the engine's
// own progress 18% of the bar and leaves the other 82% for the store's app download (see
// OnAppStatus); otherwise the engine fills the whole bar.
InstallWindow::InstallWindow() {
  const InstallConfig& install_config = GlobalConfig::Instance().install_config;
  install_at_once_ = install_config.install_mode.value_or(0) == 1;
  progress_share_ = install_config.install_priority.value_or(0) != 0 ? 0.18 : 1.0;
}

InstallWindow::~InstallWindow() = default;

// Every control is looked up by its name in the skin and may be null, so later code checks each
// pointer before use. The carousel buttons are named carousel_0_btn to carousel_3_btn, one for
// each slot of carousel_btns_.
void InstallWindow::InitWindow() {
  BindCommonControls();
  display_card_ = Find<ui::Container>("display_card");
  mini_btn_ = Find<ui::Button>("mini_btn");
  main_display_card_ = Find<ui::Container>("main_display_card");
  main_logo_card_ = Find<ui::Container>("main_logo_card");
  app_logo_card_ = Find<ui::Container>("app_logo_card");
  app_install_name_label_ = Find<ui::Label>("app_install_name_label");
  app_install_tips_label_ = Find<ui::Label>("app_install_tips_label");
  installing_display_card_ = Find<ui::Container>("installing_display_card");
  for (size_t i = 0; i < carousel_btns_.size(); ++i) {
    carousel_btns_[i] = Find<ui::Button>(fmt::format("carousel_{}_btn", i));
  }
  expand_btn_ = Find<ui::Button>("expand_btn");
  expand_label_ = Find<ui::Button>("expand_label");
  custom_install_card_ = Find<ui::Container>("custom_install_card");
  browse_label_ = Find<ui::Label>("browse_label");
  browse_layout_ = Find<ui::Container>("browse_layout");
  install_path_edit_ = Find<ui::Edit>("install_path_edit");
  browse_btn_ = Find<ui::Button>("browse_btn");
  start_menu_option_ = Find<ui::Option>("start_menu_option");
  desktop_link_option_ = Find<ui::Option>("desktop_link_option");
  auto_start_option_ = Find<ui::Option>("auto_start_option");
  feedback_icon_ = Find<ui::Button>("feedback_icon");
  feedback_label_ = Find<ui::Button>("feedback_label");

  if (ui::Control* tag = FindControl("title_tag_label")) tag->SetVisible(false);
  if (ui::Control* tag = FindControl("main_logo_tag_label")) tag->SetVisible(false);
  if (mini_btn_) mini_btn_->SetPadding(ui::Insets{340, 16, 0, 0});

  // The options start from the install config. An unset or 0 value leaves an option unselected;
  // any other value selects it.
  const GlobalConfig& config = GlobalConfig::Instance();
  if (install_path_edit_) install_path_edit_->SetText(platform::ToUtf8(config.install_dir));
  if (start_menu_option_) start_menu_option_->Select(config.install_config.create_start_menu_link.value_or(0) != 0);
  if (desktop_link_option_) desktop_link_option_->Select(config.install_config.create_desktop_link.value_or(0) != 0);
  if (auto_start_option_) auto_start_option_->Select(config.install_config.auto_start_market.value_or(0) != 0);
}

// HandleInstallMessage only marks this message handled, so the post has no effect beyond its place
// in the window's message queue.
void InstallWindow::WaitResourcesReady() {
  // Called on the window thread once InitWindow is long done; the message keeps the old order.
  (void)Post(WM_RESOURCES_READY);
}

void InstallWindow::Exec() {
  // If the window cannot be created, Exec returns without showing anything and without touching
  // run_note.
  if (!CreateHiddenWindow("install window create fail")) return;

  // An already installed product goes straight to the complete card. ShowCompleteCard ends in
  // Stop, so the run loop below returns once that close is processed.
  if (IsInstalledNormally()) {
    QLOG("quorvas already install");
    (void)NoteNoStage();
    ShowCompleteCard();
    // The close that finishing posted tears the hidden window down here, on its own thread.
    ui::RunUntilDestroyed(*this);
    return;
  }

  // The start-card impression is reported even in install-at-once mode, with that mode as its
  // flag.
  SetCurrentCard(kStartCard, install_at_once_);
  report::ReportInstallStartCardImpression(true, install_at_once_);
  // Steady-clock time in nanoseconds, used by StartInstall to report how long the window was open
  // before install began.
  window_open_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::SteadyNow().time_since_epoch()).count();
  StartBackgroundWork();
  // Both background starts happen before the branch, so the carousel download runs in either mode.
  StartCarouselDownload();

  if (install_at_once_) {
    // In install-at-once mode, StartInstall switches straight to the installing card and starts
    // the engine, so the start-card controls below are never set up.
    StartInstall();
  } else {
    UpdateStartCardLogo(kStartCard);
    // The button follows the consent option as it is shown (selected under "auto-authorize").
    SetMainButtonStyle(authorize_option_ != nullptr && authorize_option_->IsSelected());
    if (install_start_card_) install_start_card_->SetVisible(true);
    if (custom_install_card_) custom_install_card_->SetVisible(false);
  }
  ForceForegroundWindow(*this);
  ui::RunUntilDestroyed(*this);
  // Closed before the install was asked for: the run ends with 0, but says it did nothing.
  GlobalConfig& config = GlobalConfig::Instance();
  // The note is written only when nothing else ended the run with a code or a note. A window
  // closed after StartInstall never gets it, because engine_started_ is set there.
  if (!engine_started_ && config.exit_code == kExitSuccess && config.run_note.empty()) {
    config.run_note = "the window was closed before the install began";
  }
}

void InstallWindow::HandleInstallMessage(ui::Message& m, bool& handled) {
  switch (m.id) {
    case WM_INSTALL_STATUS:
      // The pointer form of any_cast yields null for a payload of another type. That status is
      // then dropped, but the message is still marked handled.
      if (const auto* status = std::any_cast<InstallStatus>(&m.payload)) OnInstallStatus(*status);
      handled = true;
      break;
    case WM_APP_STATUS:
      if (const auto* status = std::any_cast<AppStatus>(&m.payload)) OnAppStatus(*status);
      handled = true;
      break;
    case WM_RESOURCES_READY:
      handled = true;
      break;
    default:
      handled = false;
      break;
  }
}

void InstallWindow::ShowDownloadProgress(double value, const std::string& name) {
  // The clamped value feeds both the text and the bar. The bar takes the integer part, so 37.9
  // shows as 37.
  value = ClampPercent(value);
  if (installing_precent_label_) installing_precent_label_->SetText(DownloadText(value, name));
  if (installing_progress_) installing_progress_->SetValue(static_cast<int>(value));
}

void InstallWindow::GiveCloseButtonBack() {
  if (close_btn_) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
  }
  close_disabled_ = false;
}

// Case 3 scales the engine's percent by progress_share_. With a share of 0.18, an engine value of
// 50 shows as 9%. Case 6 fills the bar to the engine's whole share (18 or 100). Codes not listed
// change nothing.
void InstallWindow::OnInstallStatus(const InstallStatus& status) {
  GlobalConfig& config = GlobalConfig::Instance();
  const std::string name = ComponentDisplayName(status.type);
  switch (status.state) {
    case 3:
      ShowDownloadProgress(status.progress.value_or(0) * progress_share_, name);
      break;
    case 5:
      SetCloseDisabled(true);
      break;
    case 6:
      if (installing_precent_label_) {
        installing_precent_label_->SetText(fmt::format("正在{}{}，请稍候...", action_word_, name));
      }
      if (installing_progress_) installing_progress_->SetValue(static_cast<int>(progress_share_ * 100));
      break;
    case 7:
      GiveCloseButtonBack();
      break;
    case 8:
      GiveCloseButtonBack();
      // Only a store pull-up with install_priority exactly 1 keeps the window open. It hands over
      // to the store and waits for the store's records or its exit. Any other setting goes to the
      // complete card at once.
      if (IsAppPullupInstall(config) && config.install_config.install_priority.value_or(0) == 1) {
        (void)LaunchMarket::InstallAndNotice();
        StartStoreExitWatch();
      } else {
        SwitchCard(current_card_, kCompleteCard, false);
      }
      break;
    case 100:
    case 101: {
      GiveCloseButtonBack();
      const int32_t code = config.exit_code;
      // Exit codes 1, 2 and 6 select the network text; every other code selects the general
      // failure text. Both are shown in kErrorColor.
      const bool network = code == 1 || code == 2 || code == 6;
      if (installing_precent_label_) {
        installing_precent_label_->SetText(network ? "网络下载失败，请检查网络后重新安装" : "安装失败，请重试");
        installing_precent_label_->SetTextColor(kErrorColor);
      }
      report::ReportInstallError();
      break;
    }
    default:
      break;
  }
}

void InstallWindow::OnAppStatus(const AppStatus& status) {
  GlobalConfig& config = GlobalConfig::Instance();
  // Records about another app are not ours; the end of the store itself concerns every app.
  if (status.state != "quorvas_store_exit" && status.app_id != config.AppId()) return;
  const std::string name = status.is_installing_engine ? std::string("虚拟化组件") : display_name_;
  const std::string& state = status.state;
  if (state == "app_downloading") {
    // Records whose progress is not a fraction are ignored.
    const std::optional<double> p = ParseFraction(status.progress);
    if (!p) return;  // not a fraction: the last shown value stands
    // The app's fraction fills the part of the bar above the engine's share. With a share of 0.18,
    // 0.5 gives 0.5 × 82 + 18 = 59. With a share of 1.0, every fraction maps to 100.
    ShowDownloadProgress(*p * (1 - progress_share_) * 100 + progress_share_ * 100, name);
  } else if (state == "app_download_complete") {
    // AppType 1 shows the engine-start text instead of the 100% download text.
    if (config.AppType() == 1) {
      if (installing_precent_label_) installing_precent_label_->SetText("正在启动虚拟化组件，请稍候...");
    } else if (installing_precent_label_) {
      installing_precent_label_->SetText(DownloadText(100.0, name));
    }
  } else if (state == "app_install_start" || state == "app_installing") {
    if (installing_precent_label_) {
      installing_precent_label_->SetText(fmt::format("正在{}{}，请稍候...", action_word_, name));
    }
  } else if (state == "app_install_complete") {
    SwitchCard(current_card_, kCompleteCard, false);
  } else if (state == "app_download_error" || state == "app_install_error") {
    // Resetting install_priority is done before SwitchCard reaches ShowCompleteCard, and
    // FinishAndClose reads the config after that.
    config.install_config.install_priority = 0;
    SwitchCard(current_card_, kCompleteCard, false);
  } else if (state == "app_download_pause" || state == "app_download_removed" || state == "quorvas_store_exit") {
    (void)Close(1);
  }
}

void InstallWindow::OnNotify(ui::Notification& n) {
  if (n.sender == nullptr) return;
  ui::Control* sender = n.sender;
  if (n.type == ui::NotifyType::Timer) {
    // Only the carousel timer on installing_card_ is handled; any other timer is ignored. Each
    // tick asks for the image after the current index.
    if (sender == installing_card_ && n.param == kCarouselTimerId) ShowCarouselImage(carousel_index_ + 1);
    return;
  }
  // Clicks handled by HandleCommonClick are not checked against this window's own controls.
  if (HandleCommonClick(sender)) return;
  if (sender == mini_btn_) {
    report::Params params;
    report::ReportClick(current_card_, "mini_btn", params);
    ShowWindow(ui::Show::Minimized);
  } else if (sender == expand_btn_ || sender == expand_label_) {
    report::Params params;
    report::ReportClick(kStartCard, "expand_btn", params);
    // The expand button toggles between the start card and the custom card. On any other card it
    // asks for the start card; SwitchCard has no transition for that pair, so only the current
    // card name changes.
    SwitchCard(current_card_, current_card_ == kStartCard ? kCustomCard : kStartCard, false);
  } else if (sender == browse_btn_) {
    OnClickButtonBrowse();
  } else if (sender == start_menu_option_ || sender == desktop_link_option_ || sender == auto_start_option_) {
    // The static_cast is valid because the sender matched one of the three Option pointers.
    OnOptionClick(*static_cast<ui::Option*>(sender));
  } else if (sender == feedback_icon_ || sender == feedback_label_) {
    const std::string element = sender == feedback_icon_ ? "feedback_icon" : "feedback_label";
    (void)ShowFeedbackTipBox(Id(), current_card_, GroupCfg());
    report::Params params;
    report::ReportClick(kInstallingCard, element, params);
  } else {
    // Any other sender is compared with each carousel button, and a match shows that button's
    // image.
    for (size_t i = 0; i < carousel_btns_.size(); ++i) {
      if (sender == carousel_btns_[i]) ShowCarouselImage(static_cast<unsigned>(i));
    }
  }
}

// Only the five pairs below change any controls. Any other pair, for example start to complete,
// only records `to` as the current card. Asking for the current card does nothing at all.
void InstallWindow::SwitchCard(const std::string& from, const std::string& to, bool legacy) {
  if (from == to) return;
  auto show = [](ui::Control* c, bool visible) {
    if (c) c->SetVisible(visible);
  };
  // Entering the installing card shows the first image, then starts the carousel timer, which
  // fires every 5000 ms.
  auto enter_installing = [&] {
    show(main_display_card_, false);
    show(install_start_card_, false);
    show(installing_display_card_, true);
    show(installing_card_, true);
    ShowFirstCarouselImage();
    if (installing_card_) SetTimer(*installing_card_, kCarouselTimerId, kCarouselInterval);
  };
  if (from == kStartCard && to == kCustomCard) {
    // A reinstall hides the folder controls and uses the shorter height: 528 instead of 580.
    if (IsReinstall()) {
      show(browse_label_, false);
      show(browse_layout_, false);
      ResizeClient(kWidth, kCustomReinstallHeight);
    } else {
      ResizeClient(kWidth, kCustomHeight);
    }
    if (main_card_) main_card_->SetBkImage("img/bkg_custom_install.png");
    SetButtonImages(expand_btn_, "img/expand_up_btn_normal.png", "img/expand_up_btn_hover.png");
    show(custom_install_card_, true);
    report::ReportCustomInstallCardImpression(true);
  } else if (from == kCustomCard && to == kStartCard) {
    ResizeClient(kWidth, kHeight);
    if (main_card_) main_card_->SetBkImage("img/bkg_main.png");
    SetButtonImages(expand_btn_, "img/expand_down_btn_normal.png", "img/expand_down_btn_hover.png");
    show(install_start_card_, true);
    show(custom_install_card_, false);
    report::ReportCustomInstallCardImpression(false);
  } else if (from == kStartCard && to == kInstallingCard) {
    enter_installing();
    report::ReportInstallStartCardImpression(false, legacy);
    report::ReportInstallingCardImpression(true);
  } else if (from == kCustomCard && to == kInstallingCard) {
    // Leaving the custom card first restores the 664 × 480 size and the main background before the
    // installing controls are shown.
    ResizeClient(kWidth, kHeight);
    if (main_card_) main_card_->SetBkImage("img/bkg_main.png");
    show(custom_install_card_, false);
    enter_installing();
    report::ReportInstallStartCardImpression(false, legacy);
    report::ReportCustomInstallCardImpression(false);
    report::ReportInstallingCardImpression(true);
  } else if (from == kInstallingCard && to == kCompleteCard) {
    // The carousel timer is stopped before the complete card, which then finishes and closes the
    // window.
    if (installing_card_) KillTimer(*installing_card_, kCarouselTimerId);
    report::ReportInstallingCardImpression(false);
    ShowCompleteCard();
  }
  SetCurrentCard(to, false);
}

void InstallWindow::StartInstall() {
  // The card is switched before the controls are read. This is safe because SwitchCard only hides
  // the option controls and does not clear them.
  SwitchCard(current_card_, kInstallingCard, install_at_once_);
  GlobalConfig& config = GlobalConfig::Instance();
  // The folder and the three options are written to the config before the engine starts, so the
  // engine sees the user's choices.
  if (install_path_edit_) config.install_dir = platform::FromUtf8(install_path_edit_->Text());
  auto selected = [](ui::Option* option) { return option != nullptr && option->IsSelected() ? 1 : 0; };
  config.install_config.create_desktop_link = selected(desktop_link_option_);
  config.install_config.create_start_menu_link = selected(start_menu_option_);
  config.install_config.auto_start_market = selected(auto_start_option_);

  // engine_started_ makes a second StartInstall skip the engine start. The click and stage reports
  // below are still sent each time.
  if (!engine_started_) {
    engine_started_ = true;
    StartEngineOrFinish();
  }

  report::Params params{{"setup_create_start_menu_link", Setup(selected(start_menu_option_))},
                        {"setup_create_desktop_link", Setup(selected(desktop_link_option_))},
                        {"setup_auto_start_market", Setup(selected(auto_start_option_))}};
  report::ReportClick(kStartCard, "install_btn", params);
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(platform::SteadyNow().time_since_epoch()).count();
  // Elapsed milliseconds since Exec: (now_ns − window_open_ns_) / 1,000,000, so 2.5 s gives 2500.
  report::ReportInstallerStage(4, false, 0, static_cast<int32_t>((now_ns - window_open_ns_) / 1000000));
}

void InstallWindow::UpdateStartCardLogo(const std::string&) {
  const GlobalConfig& config = GlobalConfig::Instance();
  // A missing source_trace compares as "", so any pull-up install without the "VuzodAde" trace
  // shows the app logo and name. The card parameter is ignored.
  if (IsAppPullupInstall(config) && config.install_config.source_trace.value_or("") != "VuzodAde") {
    if (main_logo_card_) main_logo_card_->SetVisible(false);
    if (app_logo_card_) app_logo_card_->SetVisible(true);
    if (app_install_name_label_) app_install_name_label_->SetText(display_name_);
    if (app_install_tips_label_) {
      app_install_tips_label_->SetText(fmt::format("安装{}，在电脑端使用{}", "vu栈果仓", display_name_));
    }
  } else {
    if (main_logo_card_) main_logo_card_->SetVisible(true);
    if (app_logo_card_) app_logo_card_->SetVisible(false);
  }
}

void InstallWindow::SetMainButtonStyle(bool enabled) {
  // The button exists only on the start and custom cards; on any other card the call does nothing.
  if (current_card_ != kStartCard && current_card_ != kCustomCard) return;
  if (install_btn_ == nullptr) return;
  const GlobalConfig& config = GlobalConfig::Instance();
  const bool app_style = IsAppPullupInstall(config) && config.install_config.source_trace.value_or("") != "VuzodAde";
  install_btn_->SetEnabled(enabled);
  if (app_style) {
    if (enabled) {
      SetButtonImages(install_btn_, "img/main_app_btn_normal.png", "img/main_app_btn_hover.png");
    } else {
      SetButtonImages(install_btn_, "img/main_app_btn_disable.png", "img/main_app_btn_disable.png");
    }
    // The app-style button images leave 25 pixels on the left of the text.
    install_btn_->SetTextPadding(ui::Insets{25, 0, 0, 0});
  } else if (enabled) {
    SetButtonImages(install_btn_, "img/main_btn_normal.png", "img/main_btn_hover.png");
  } else {
    SetButtonImages(install_btn_, "img/main_btn_disable.png", "img/main_btn_disable.png");
  }
  install_btn_->SetTextColor(enabled ? kEnabledTextColor : kDisabledTextColor);
}

// Records the complete card and writes the desktop-link mark. It then finishes straight away, with
// no wait for a click on the complete card.
void InstallWindow::ShowCompleteCard() {
  SetCurrentCard(kCompleteCard, true);
  report::ReportInstallCompleteCardImpression(true, true);
  WriteDesktopLinkMark();
  FinishAndClose();
}

void InstallWindow::FinishAndClose() {
  report::Params params;
  report::ReportClickLegacy(kCompleteCard, "complete_btn", true, params);
  // The store is launched after install only when pullup_type is set to a nonzero value.
  if (GlobalConfig::Instance().install_config.pullup_type.value_or(0) != 0) LaunchStoreAfterInstall();
  Stop();
}

// The watch thread holds the window handle and a raw pointer to this window. The pointer is used
// only inside a task posted through the handle, and that task runs on the window thread while the
// window lives.
void InstallWindow::StartStoreExitWatch() {
  ui::WindowHandle handle = Handle();
  InstallWindow* self = this;
  auto body = [handle, self] {
    // The first process check comes about 10 s after start: a 5000 ms pause, then one interval of
    // 5000 ms. After that the check repeats every interval, and the thread quits when the window
    // is gone.
    platform::SleepMs(5000);
    do {
      platform::GetClock().Sleep(kStoreWatchInterval);
      if (!handle.Alive()) return;
    } while (!platform::FindProcessIds(L"QuorvasStore.exe").empty());
    // The card change happens on the window thread; the task runs only while the window lives.
    (void)handle.PostTask([self] {
      GlobalConfig::Instance().install_config.install_priority = 0;
      self->SwitchCard(self->current_card(), kCompleteCard, false);
    });
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    // Without the watch the window still closes through the store's own records or the user.
    QLOG("store exit watch start fail");
  }
}
