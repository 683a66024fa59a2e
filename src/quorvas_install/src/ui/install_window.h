// InstallWindow: the installer's ordinary window (664 x 480, class "quorvas_install"). The user
// agrees to the terms, may open the custom options (folder and links, install_options.cpp),
// presses the install button and follows the download and install progress over a carousel of
// pictures (carousel.h); the window completes the install (links, store start) and closes. For an
// app pull-up install with priority it goes on showing the store's download of that app from the
// store's AppStatus records, and closes when the store reports the app, fails, or ends.
//
// Threads: Exec runs on the main thread, which is the window thread; every control change below
// happens there. Engine statuses and store records arrive only as posted messages (InstallUI).
// The carousel download, the group-config fetch and the store-exit watch are threads started by
// Exec that hold only the window's handle and hand their results to the window thread as posted
// tasks.
//
//   auto window = InstallWrapper::Create<InstallWindow>();
//   window->SetEngine(std::make_unique<Install>(window));
//   window->Exec();
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/desktop/folder_picker.h"
#include "ui/install_ui.h"

inline constexpr char kInstallWindowClass[] = "quorvas_install";
inline constexpr unsigned kCarouselTimerId = 1;

inline constexpr char kStartCard[] = "install_start_card";
inline constexpr char kCustomCard[] = "custom_install_card";
inline constexpr char kInstallingCard[] = "installing_card";
inline constexpr char kCompleteCard[] = "install_complete_card";

// The display text of a component type; a status without a type (or an unknown one) uses 1.
std::string ComponentDisplayName(std::optional<ComponentType> type);

class InstallWindow : public InstallUI {
 public:
  InstallWindow();
  ~InstallWindow() override;

  // ---- kit side ----
  std::string_view ClassName() const override { return kInstallWindowClass; }
  std::string_view SkinFile() const override { return "quorva_install_ui.xml"; }
  void InitWindow() override;
  void WaitResourcesReady() override;
  void SetMainButtonStyle(bool enabled) override;
  void HandleInstallMessage(ui::Message& m, bool& handled) override;
  void OnNotify(ui::Notification& n) override;

  // ---- wrapper side ----
  void OnInstallStatus(const InstallStatus& status) override;
  void OnAppStatus(const AppStatus& status) override;
  // Main thread: returns when the window is destroyed, or at once when the product is installed.
  void Exec() override;

  void SwitchCard(const std::string& from, const std::string& to, bool legacy);
  void StartInstall() override;
  void ShowCompleteCard();
  void FinishAndClose();
  void UpdateStartCardLogo(const std::string& card);

  // Install options and folder choice (install_options.cpp).
  void OnOptionClick(ui::Option& option);
  void OnClickButtonBrowse();
  // Runs the folder picker owned by this window; nothing when the window ended before it answered.
  std::optional<platform::FolderPickResult> PickFolderBlocked(const std::string& title,
                                                              const std::filesystem::path& shown);

  // Carousel (carousel.cpp).
  void ShowFirstCarouselImage();
  void ShowCarouselImage(unsigned n);

  double progress_share() const { return progress_share_; }

 private:
  void StartCarouselDownload();
  void StartStoreExitWatch();
  void GiveCloseButtonBack();
  void ShowDownloadProgress(double value, const std::string& name);

  ui::Container* display_card_ = nullptr;
  ui::Button* mini_btn_ = nullptr;
  ui::Container* main_display_card_ = nullptr;
  ui::Container* main_logo_card_ = nullptr;
  ui::Container* app_logo_card_ = nullptr;
  ui::Label* app_install_name_label_ = nullptr;
  ui::Label* app_install_tips_label_ = nullptr;
  ui::Container* installing_display_card_ = nullptr;
  std::array<ui::Button*, 4> carousel_btns_{};
  ui::Button* expand_btn_ = nullptr;
  ui::Button* expand_label_ = nullptr;
  ui::Container* custom_install_card_ = nullptr;
  ui::Label* browse_label_ = nullptr;
  ui::Container* browse_layout_ = nullptr;
  ui::Edit* install_path_edit_ = nullptr;
  ui::Button* browse_btn_ = nullptr;
  ui::Option* start_menu_option_ = nullptr;
  ui::Option* desktop_link_option_ = nullptr;
  ui::Option* auto_start_option_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  unsigned carousel_index_ = 0;
  bool engine_started_ = false;
};
