// InstallUI: the common base of the skinned installer windows (the main install window and the
// SDK window). It joins a kit window (ui::SkinWindow) with the front-end contract
// (InstallWrapper): engine statuses and store records arrive on any thread and are posted to the
// window thread as owned copies; the window thread alone applies them to the controls. It binds
// the controls both skins share, guards closing with the quit box, disables the close button
// while components are installed (with a timer that gives it back), fetches the support-group
// record in the background, and opens the terms and privacy pages.
//
// Threads:
//  - The window thread is the thread that runs the concrete window's Exec (it creates the window
//    and runs its loop). Every control, the current card and the close flags belong to it.
//  - NotifyInstallStatus / NotifyAppStatus / NotifyInstallerParamsChange: any thread; they post.
//    A post before the window exists or after it is gone is not delivered (the copy is freed).
//  - Stop: any thread. The engine stop (at most 3 s, once per process) runs on the caller's
//    thread; hiding, closing and the card report are done on the window thread. The
//    single-instance mutex is released after the engine stop, and only when the run has ended
//    (InstallWrapper::RunHasEnded); a run given up on keeps it until the process ends.
//  - Background threads (the group-config fetch) are started by StartBackgroundWork, which the
//    concrete Exec calls once the window exists. They hold only the window's handle, so they may
//    outlive the front end harmlessly; what they find reaches the window as a posted task.
//
// A concrete window implements ClassName, SkinFile, InitWindow (calling BindCommonControls
// first), HandleInstallMessage, OnNotify (handing clicks to HandleCommonClick first), StartInstall,
// OnInstallStatus, OnAppStatus and Exec.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/data/feedback_config_fetcher.h"
#include "impl/install_interface.h"
#include "platform/desktop/ui/control.h"
#include "platform/desktop/ui/window.h"
#include "ui/app_id_path.h"
#include "wrapper/install_wrapper.h"

// Window messages of the installer windows; the payload is an owned copy of the record.
inline constexpr unsigned WM_INSTALL_STATUS = 0x410;           // InstallStatus
inline constexpr unsigned WM_APP_STATUS = 0x411;               // AppStatus
inline constexpr unsigned WM_RESOURCES_READY = 0x412;          // none
inline constexpr unsigned WM_INSTALLER_PARAMS_CHANGE = 0x413;  // InstallerParamsChange

inline constexpr unsigned kCloseButtonTimerId = 101010;

// The window's display name: the install config's "display_name" when not empty, else "vu栈果仓".
std::string DefaultDisplayName();

// A fraction a peer sent as text ("0.5"): the whole text one number in [0, 1], else nothing (a
// value out of range would be scaled into a percent and cast to int).
std::optional<double> ParseFraction(std::string_view text);
// A percent as the window shows and casts it: within [0, 100], 0 for a value that is no number.
double ClampPercent(double value);

class InstallUI : public ui::SkinWindow, public InstallWrapper {
 public:
  ~InstallUI() override;

  // ---- kit side (window thread) ----
  void OnClose(bool& handled) override;
  // The window's display is gone: the run ends as a closed window does (Stop), and an install the
  // loss stopped ends with kExitDisplayLost; a run that had come to its own end keeps its code.
  void OnDisplayLost() override;
  void HandleCustomMessage(ui::Message& m, bool& handled) override;
  void Notify(ui::Notification& n) override;

  // Called on the window thread once the fetched support-group record has been stored.
  virtual void WaitResourcesReady() {}
  // Restyles the main button (enabled or not).
  virtual void SetMainButtonStyle(bool enabled) { (void)enabled; }
  // Applies the installer window messages; the payload is freed by the kit afterwards.
  virtual void HandleInstallMessage(ui::Message& m, bool& handled) = 0;
  virtual void OnNotify(ui::Notification& n) = 0;

  // ---- wrapper side ----
  void NotifyInstallStatus(const InstallStatus& status) override;  // any thread
  void NotifyAppStatus(const AppStatus& status) override;          // any thread
  void Stop() override;                                            // any thread

  // ---- shared steps (window thread) ----
  void BindCommonControls();
  void SetCloseDisabled(bool disabled);
  bool ShowQuitConfirm(const std::string& source_card);
  void OnAuthorizeOptionClick();
  void OpenTermsLink();
  void OpenPrivacyLink();
  // A click on a control BindCommonControls binds (close, install, authorize, terms and privacy
  // links) is handled here: true when `sender` was one of them. The install click disables the
  // button and calls StartInstall.
  bool HandleCommonClick(ui::Control* sender);

  // The support-group record as last stored (any thread).
  MivoGroupCfg GroupCfg() const;
  void SetGroupCfg(MivoGroupCfg cfg);

  const std::string& current_card() const { return current_card_; }
  bool close_disabled() const { return close_disabled_; }

 protected:
  InstallUI();

  // Binds the window thread and creates the window hidden, with icon 101, centred. Without a
  // window the run ends as a failed start (exit code 12, `failure_log` logged) and false is
  // answered, rather than waiting for a window that never comes.
  bool CreateHiddenWindow(const char* failure_log);
  // The concrete window's step for the install click.
  virtual void StartInstall() = 0;
  // Starts the engine thread. A run that cannot start ends as the window shows it: cancelled
  // (status 101) when a stop came first, else failed (status 100, exit code 12).
  void StartEngineOrFinish();
  // Starts the group-config fetch; called once by the concrete Exec after Create.
  void StartBackgroundWork();
  // Runs `task` now when called on the window thread, else posts it there.
  void OnWindowThread(std::function<void()> task);
  bool OnWindowThreadNow() const;
  void SetCurrentCard(std::string card, bool legacy) {
    current_card_ = std::move(card);
    current_legacy_ = legacy;
  }
  // Records the calling thread as the window thread (the concrete Exec, before Create).
  void BindWindowThread() { window_thread_ = std::this_thread::get_id(); }

  ui::Container* main_card_ = nullptr;
  ui::Button* close_btn_ = nullptr;
  ui::Container* install_start_card_ = nullptr;
  ui::Button* install_btn_ = nullptr;
  ui::Option* authorize_option_ = nullptr;
  ui::Button* agreement_label_ = nullptr;
  ui::Button* policy_label_ = nullptr;
  ui::Container* installing_card_ = nullptr;
  ui::Label* installing_precent_label_ = nullptr;
  ui::Progress* installing_progress_ = nullptr;

  std::string current_card_;
  bool current_legacy_ = false;
  std::string display_name_;
  double progress_share_ = 0;
  bool install_at_once_ = false;
  std::string action_word_ = "安装";
  bool close_disabled_ = false;
  bool close_timer_armed_ = false;
  int64_t window_open_ns_ = 0;

 private:
  mutable std::mutex group_cfg_mutex_;
  MivoGroupCfg group_cfg_;
  std::thread::id window_thread_;
  bool background_started_ = false;
};

// Shows the window and asks for it to become the active window.
void ForceForegroundWindow(ui::SkinWindow& window);

// The terms-of-service and privacy-policy pages.
inline constexpr char kTermsUrl[] = "https://legal.halcyte.example/quorvas/terms-of-service.html";
inline constexpr char kPrivacyUrl[] = "https://legal.halcyte.example/quorvas/privacy-policy.html";
