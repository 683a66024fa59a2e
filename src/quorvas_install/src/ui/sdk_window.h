// The SDK install window ("quorvas_install_sdk"): the compact window the product's SDK starts for
// an app install ("install-ui" 1). One start card asks whether to install (or run) the target app
// and its engine; one installing card follows the engine and then the store's reports on that app.
// It tells the SDK peer its own state (80005: "start_install" with the window id, "end_install",
// "cancel_install").
//
// Threads: built and run on the main thread, which becomes its window thread; the engine thread and
// the IPC handler threads only post copies of their records (through InstallUI). The app detail
// and icon are fetched on a worker that posts its result; the store-exit watch is a window timer. Every control update and every state send happens on the window thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "impl/install_interface.h"
#include "ui/install_ui.h"
#include "ui/sdk_app_detail.h"

class SdkWindow : public InstallUI {
 public:
  // Posted by the app-detail worker with an AppDetailResult.
  static constexpr unsigned kMsgAppDetail = 0x414;

  SdkWindow();
  ~SdkWindow() override;

  std::string_view ClassName() const override { return "quorvas_install_sdk"; }
  std::string_view SkinFile() const override { return "quorva_install_sdk_ui.xml"; }
  void InitWindow() override;

  void Exec() override;
  void OnInstallStatus(const InstallStatus& status) override;
  void OnAppStatus(const AppStatus& status) override;
  // On an IPC handler thread: posts a copy to the window.
  void NotifyInstallerParamsChange(const InstallerParamsChange& params) override;
  // On the window thread.
  void OnInstallerParamsChange(const InstallerParamsChange& params) override;

 protected:
  void SetMainButtonStyle(bool enabled) override;
  void HandleInstallMessage(ui::Message& message, bool& handled) override;
  void OnNotify(ui::Notification& n) override;

 private:
  void FetchAppDetail();
  void ApplyAppDetail(const AppDetailResult& result);
  void SetStartCardText();
  void SetInstallingCardText();
  void SetCardText();
  void StartInstall() override;
  void EndInstall(bool success);
  void SetErrorText();
  void SendState(const char* state);
  void WatchStoreExit();
  void OnStoreWatchTimer();

  ui::Label* title_label_ = nullptr;
  ui::Label* content_label_ = nullptr;
  ui::Label* app_label_ = nullptr;
  ui::Label* app_name_label_ = nullptr;
  ui::Button* cancel_btn_ = nullptr;
  std::string icon_path_;  // host path of the downloaded icon; empty: the skin's image
  bool download_seen_ = false;
  bool end_sent_ = false;  // "end_install" was sent
  bool install_started_ = false;
  bool store_watch_started_ = false;
};
