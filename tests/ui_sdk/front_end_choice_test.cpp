// The boot's choice of front end, its fall-back without a display, and what a second installer
// shows and brings to the front.
#include <gtest/gtest.h>

#include "boot/front_end_choice.h"

namespace {

// Checks the pure choices the boot makes before it shows anything. With install mode 2 and no
// reinstall, ChooseFrontEnd always gives silent; a reinstall in mode 2 follows the install UI. In
// every other mode, install UI 1 gives the SDK window and 0 or 2 give the main window. WithDisplay
// turns any kind into silent when no display is present. The class and notice for an installer
// that is already running depend on the product name.
TEST(FrontEndChoice, ByModeReinstallAndInstallUi) {
  const struct {
    int install_mode;
    bool reinstall;
    int install_ui;
    FrontEndKind kind;
  } cases[] = {
      {2, false, 0, FrontEndKind::kSilent},      {2, false, 1, FrontEndKind::kSilent},
      {2, true, 0, FrontEndKind::kMainWindow},   {2, true, 1, FrontEndKind::kSdkWindow},
      {0, false, 1, FrontEndKind::kSdkWindow},   {1, false, 1, FrontEndKind::kSdkWindow},
      {0, false, 0, FrontEndKind::kMainWindow},  {1, true, 2, FrontEndKind::kMainWindow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseFrontEnd(c.install_mode, c.reinstall, c.install_ui), c.kind)
        << c.install_mode << " " << c.reinstall << " " << c.install_ui;
  }
}

TEST(FrontEndChoice, NoDisplayRunsSilently) {
  for (FrontEndKind kind : {FrontEndKind::kSilent, FrontEndKind::kSdkWindow, FrontEndKind::kMainWindow}) {
    EXPECT_EQ(WithDisplay(kind, false), FrontEndKind::kSilent);
    EXPECT_EQ(WithDisplay(kind, true), kind);
  }
}

TEST(FrontEndChoice, SecondInstallerNoticeAndWindowClass) {
  EXPECT_EQ(RunningInstallerWindowClass("AppKeep"), "quorvas_install_sdk");
  EXPECT_EQ(AnotherInstallerNoticeFor("AppKeep").title, "提示");
  EXPECT_EQ(AnotherInstallerNoticeFor("AppKeep").text, "检测到栈果仓引擎已在运行中，请稍候");
  // An empty, lower-case, trailing-space or shortened name falls back to the generic class and
  // notice, so only an exact, case-sensitive match picks the SDK pair.
  for (const char* other : {"", "appkeep", "AppKeep ", "AppKee"}) {
    EXPECT_EQ(RunningInstallerWindowClass(other), "quorvas_install") << other;
    EXPECT_EQ(AnotherInstallerNoticeFor(other).title, "下载提示") << other;
    EXPECT_EQ(AnotherInstallerNoticeFor(other).text, "检测到有另一安装进程运行中。") << other;
  }
}

}  // namespace
