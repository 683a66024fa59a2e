// Which front end a run gets, decided once by the boot from the configuration and from whether a
// display can be opened. Pure; called on the main thread.
#pragma once

#include <string_view>

enum class FrontEndKind { kSilent, kSdkWindow, kMainWindow };

// "install_mode" 2 without a pending reinstall runs silently; otherwise "install-ui" 1 gives the
// SDK window, anything else the main window.
FrontEndKind ChooseFrontEnd(int install_mode, bool is_reinstall, int install_ui);

// A window kind falls back to the silent driver when no display can be opened.
FrontEndKind WithDisplay(FrontEndKind wanted, bool have_display);

// The class of the running installer's window that a second installer brings to the front:
// "quorvas_install_sdk" when "sdk-product" is "AppKeep" (exactly), else "quorvas_install".
std::string_view RunningInstallerWindowClass(std::string_view sdk_product);

// The notice box of a second installer: its title and text by "sdk-product".
struct AnotherInstallerNotice {
  std::string_view title;
  std::string_view text;
};
AnotherInstallerNotice AnotherInstallerNoticeFor(std::string_view sdk_product);
