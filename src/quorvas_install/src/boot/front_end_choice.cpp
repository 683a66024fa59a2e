/*
 * Makes the boot's pure decisions: which front end a run gets, and which notice and window class a
 * second installer uses, keyed on an exact product-name match.
 */
#include "boot/front_end_choice.h"

namespace {
constexpr std::string_view kAppKeep = "AppKeep";
}

FrontEndKind ChooseFrontEnd(int install_mode, bool is_reinstall, int install_ui) {
  // Example: install_mode 2 on a reinstall falls through, so install_ui 1 still gives the SDK
  // window.
  if (install_mode == 2 && !is_reinstall) return FrontEndKind::kSilent;
  return install_ui == 1 ? FrontEndKind::kSdkWindow : FrontEndKind::kMainWindow;
}

FrontEndKind WithDisplay(FrontEndKind wanted, bool have_display) {
  return have_display ? wanted : FrontEndKind::kSilent;
}

std::string_view RunningInstallerWindowClass(std::string_view sdk_product) {
  return sdk_product == kAppKeep ? "quorvas_install_sdk" : "quorvas_install";
}

AnotherInstallerNotice AnotherInstallerNoticeFor(std::string_view sdk_product) {
  if (sdk_product == kAppKeep) return {"提示", "检测到栈果仓引擎已在运行中，请稍候"};
  return {"下载提示", "检测到有另一安装进程运行中。"};
}
