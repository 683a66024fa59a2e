#include "ui/install_ui.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/util/logger.h"
#include "common/util/process_util.h"
#include "platform/desktop/resources.h"
#include "platform/base/text.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "report/report_events.h"
#include "ui/message_box.h"

namespace {

constexpr auto kCloseTimerPerComponent = std::chrono::milliseconds(20000);

void OpenPage(const char* url) {
  (void)util::ShellExecuteAndWait(platform::FromUtf8(url), L"", false, L"", util::SW_SHOWNORMAL, 0);
}

}  // namespace

std::string DefaultDisplayName() {
  const std::string name = GlobalConfig::Instance().install_config.display_name.value_or("");
  return name.empty() ? std::string("vu栈果仓") : name;
}

std::optional<double> ParseFraction(std::string_view text) {
  double value = 0;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value);
  if (text.empty() || ec != std::errc() || end != last) return std::nullopt;
  if (!std::isfinite(value) || value < 0 || value > 1) return std::nullopt;
  return value;
}

double ClampPercent(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 100.0) : 0.0; }

InstallUI::InstallUI() : display_name_(DefaultDisplayName()) {}

InstallUI::~InstallUI() = default;

MivoGroupCfg InstallUI::GroupCfg() const {
  std::lock_guard<std::mutex> lock(group_cfg_mutex_);
  return group_cfg_;
}

void InstallUI::SetGroupCfg(MivoGroupCfg cfg) {
  std::lock_guard<std::mutex> lock(group_cfg_mutex_);
  group_cfg_ = std::move(cfg);
}

bool InstallUI::OnWindowThreadNow() const { return std::this_thread::get_id() == window_thread_; }

void InstallUI::OnWindowThread(std::function<void()> task) {
  if (OnWindowThreadNow()) {
    task();
  } else {
    (void)PostTask(std::move(task));
  }
}

void InstallUI::StartBackgroundWork() {
  if (background_started_) return;
  background_started_ = true;
  // The thread holds only the window handle: a late answer after the window is gone is dropped.
  ui::WindowHandle handle = Handle();
  InstallUI* self = this;
  try {
    std::thread([handle, self] {
      MivoGroupCfg cfg = FetchMivoGroupCfg("");
      // The task runs on the window thread only while the window lives, and the window lives no
      // longer than its front end.
      (void)handle.PostTask([self, cfg = std::move(cfg)]() mutable {
        self->SetGroupCfg(std::move(cfg));
        self->WaitResourcesReady();
      });
    }).detach();
  } catch (const std::system_error&) {
    QLOG("group config thread start fail");
  }
}

void InstallUI::NotifyInstallStatus(const InstallStatus& status) { (void)Post(WM_INSTALL_STATUS, status); }

void InstallUI::NotifyAppStatus(const AppStatus& status) { (void)Post(WM_APP_STATUS, status); }

void InstallUI::HandleCustomMessage(ui::Message& m, bool& handled) { HandleInstallMessage(m, handled); }

void InstallUI::OnClose(bool& handled) {
  // Once stopped, the window always closes, even while its close button is disabled (a stop
  // over IPC during the install stage).
  if (finished()) {
    handled = false;
    return;
  }
  if (close_disabled_) {
    handled = true;
    return;
  }
  report::Params params;
  report::ReportClick(current_card_, "close_btn", params);
  if (ShowQuitConfirm(current_card_)) {
    Stop();
    handled = false;
  } else {
    // A stop that came while the box was open (over IPC, or the install's end) still closes.
    handled = !finished();
  }
}

void InstallUI::OnDisplayLost() {
  // The run ends through the same stop as a closed window; the engine keeps what the next run
  // completes (downloads resume, an install stops between components).
  Stop();
  GlobalConfig& config = GlobalConfig::Instance();
  if (config.run_ended_by_itself.load()) {
    QLOG("the installer window's display was lost after the run had ended; the run keeps its result");
    return;
  }
  // A run stopped here (or never started) ends with a code of its own; one given up or failed
  // keeps the code it has.
  const int32_t code = config.exit_code;
  if (code == kExitSuccess || code == kExitCancelled) config.exit_code = kExitDisplayLost;
  QLOG("the installer window's display was lost, the run ends with exit code {}", config.exit_code.load());
}

bool InstallUI::ShowQuitConfirm(const std::string& source_card) {
  const InstallConfig& install_config = GlobalConfig::Instance().install_config;
  const std::string name = install_config.install_priority.value_or(0) != 0
                               ? install_config.display_name.value_or("")
                               : std::string("vu栈果仓");
  const std::string content = fmt::format("确定要退出安装{}程序吗？", name);
  return ShowTinyMessageBox(Id(), "quit_install_card", source_card, "退出安装", content, GroupCfg(), "退出",
                            "取消") == kBoxResultConfirm;
}

void InstallUI::Stop() {
  OnWindowThread([this] { ShowWindow(ui::Show::Hide); });
  StopEngineOnce();
  // The single-instance mutex goes only with the run: a new installer started now must not write
  // its records while this run still heads for its stop point, whose failure cleanup would remove
  // them. A run given up on keeps the mutex until it ends or the process ends.
  if (RunHasEnded()) {
    GlobalConfig& config = GlobalConfig::Instance();
    if (config.install_action == 1) {
      (void)util::ReleaseGlobalMutex(
          fmt::format("{}-{}", "QuorvasInstaller.exe", config.install_config.channel_id.value_or(0)),
          win_util::IsElevated());
    } else {
      (void)util::ReleaseGlobalMutex("QuorvasInstaller.exe", true);
    }
  }
  OnWindowThread([this] { report::ReportCardImpression(report::CardRecord{current_card_, current_legacy_}); });
  (void)Close(1);
}

void InstallUI::BindCommonControls() {
  main_card_ = Find<ui::Container>("main_card");
  close_btn_ = Find<ui::Button>("close_btn");
  install_start_card_ = Find<ui::Container>("install_start_card");
  install_btn_ = Find<ui::Button>("install_btn");
  authorize_option_ = Find<ui::Option>("authorize_option");
  agreement_label_ = Find<ui::Button>("agreement_label");
  policy_label_ = Find<ui::Button>("policy_label");
  installing_card_ = Find<ui::Container>("installing_card");
  installing_precent_label_ = Find<ui::Label>("installing_precent_label");
  installing_progress_ = Find<ui::Progress>("installing_progress");

  if (GlobalConfig::Instance().install_config.auto_authorize.value_or(0) != 0) {
    if (authorize_option_) authorize_option_->Select(true);
    SetMainButtonStyle(true);
  }
  if (IsReinstall()) {
    if (installing_precent_label_) {
      installing_precent_label_->SetText(fmt::format("{:.2f}% 正在下载{}，请稍候...", 50.0, ""));
    }
    if (installing_progress_) installing_progress_->SetValue(50);
  }
}

void InstallUI::Notify(ui::Notification& n) {
  OnNotify(n);
  if (n.type == ui::NotifyType::Timer && n.sender != nullptr && n.sender == close_btn_ &&
      n.param == kCloseButtonTimerId) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
    close_disabled_ = false;
    KillTimer(*close_btn_, kCloseButtonTimerId);
  }
}

void InstallUI::SetCloseDisabled(bool disabled) {
  if (close_btn_) {
    close_btn_->SetVisible(!disabled);
    close_btn_->SetEnabled(!disabled);
  }
  close_disabled_ = disabled;
  if (disabled && !close_timer_armed_) {
    std::chrono::milliseconds interval = kCloseTimerPerComponent;
    if (std::shared_ptr<InstallImpl> run_engine = engine()) {
      interval = kCloseTimerPerComponent * static_cast<int64_t>(run_engine->components().size());
    }
    if (close_btn_) SetTimer(*close_btn_, kCloseButtonTimerId, interval);
    close_timer_armed_ = true;
  }
}

void InstallUI::OnAuthorizeOptionClick() {
  // The click comes before the option toggles itself.
  const bool selected = authorize_option_ == nullptr || !authorize_option_->IsSelected();
  GlobalConfig::Instance().authorized = selected;
  SetMainButtonStyle(selected);
  report::Params params{{"setup", selected ? "enable" : "disable"}};
  report::ReportClick("install_start_card", "authorize_option", params);
}

void InstallUI::OpenTermsLink() {
  report::Params params;
  report::ReportClick("install_start_card", "terms_label", params);
  OpenPage(kTermsUrl);
}

void InstallUI::OpenPrivacyLink() {
  report::Params params;
  report::ReportClick("install_start_card", "terms_label", params);
  OpenPage(kPrivacyUrl);
}

void ForceForegroundWindow(ui::SkinWindow& window) { ui::ForceForeground(window); }

bool InstallUI::HandleCommonClick(ui::Control* sender) {
  if (sender == close_btn_) {
    (void)Close(1);
  } else if (sender == install_btn_) {
    install_btn_->SetEnabled(false);
    StartInstall();
  } else if (sender == authorize_option_) {
    OnAuthorizeOptionClick();
  } else if (sender == agreement_label_) {
    OpenTermsLink();
  } else if (sender == policy_label_) {
    OpenPrivacyLink();
  } else {
    return false;
  }
  return true;
}

void InstallUI::StartEngineOrFinish() {
  switch (StartRunOrSetExitCode()) {
    case StartResult::kStarted:
      break;
    case StartResult::kAlreadyStopped:
      OnInstallStatus(InstallStatus{101, std::nullopt, std::nullopt, std::nullopt});
      break;
    case StartResult::kNoEngine:
    case StartResult::kNoThread:
      OnInstallStatus(InstallStatus{100, std::nullopt, std::nullopt, std::nullopt});
      break;
  }
}

bool InstallUI::CreateHiddenWindow(const char* failure_log) {
  BindWindowThread();
  ui::CreateParams params;
  params.title = display_name_;
  params.visible = false;
  if (!ui::SkinWindow::Create(params)) {
    GlobalConfig& config = GlobalConfig::Instance();
    QLOG("{}", failure_log);
    if (config.exit_code == kExitSuccess) config.exit_code = kExitEngineStartFailed;
    report::ReportInstallError();
    StopEngineOnce();
    return false;
  }
  SetIcon(platform::kResourceIcon);
  CenterWindow();
  return true;
}
