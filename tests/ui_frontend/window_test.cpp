// The window base and the main install window, headless with the real skin: statuses and store
// records to label, colour and bar; cards and sizes; the quit box; the close button's timer; the
// consent option; the failed engine start; the store records of other apps.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "ui/message_box.h"
#include "ui_frontend/ui_test_util.h"

namespace {

using namespace ui_test;
// Short alias used with the driver for the main window's class.
constexpr const char* kMain = kInstallWindowClass;
// The two failure labels the status table expects. Which one shows depends on the exit code set
// before the failing status.
constexpr const char* kNetworkText = "网络下载失败，请检查网络后重新安装";
constexpr const char* kRetryText = "安装失败，请重试";

class WindowTest : public UiTest {
 protected:
  // From the start card to the installing card, as the user does.
  void BeginInstall() {
    // The install button stays disabled until the consent option is selected, so this click must
    // come first.
    ASSERT_TRUE(driver_.Click(kMain, "authorize_option"));
    ASSERT_TRUE(driver_.Click(kMain, "install_btn"));
    // Run starts on the engine thread only after the install click, so its flag marks that the
    // installing card is live.
    ASSERT_TRUE(WaitUntil([this] { return record_->run_started.load(); }));
  }
  // Polls the control's text through the driver for up to the default 5 s.
  bool WaitText(const std::string& control, const std::string& text) {
    return WaitUntil([&] { return Text(control) == text; });
  }
};

// A finished install: the application's version and programs, and the product's own "Version".
void MakeInstalled(bool reduced) {
  // Writes the version values the installed checks read, under the current-user key of the
  // application component and the local-machine key of component 0.
  const std::wstring app_key = MultiInst::GetRegKey(ComponentType::Application);
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, app_key, L"Version", L"5.1.0.3"));
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), L"Version", L"5.1.0.3"));
  // The reduced form adds BrandCode 10 and client type 0 and leaves out the dll. The test for
  // reinstall relies on it to make IsReinstall true, while the full form makes IsInstalled true
  // and IsReinstall false.
  if (reduced) {
    ASSERT_TRUE(win_util::RegWriteQword(HKEY_CURRENT_USER, app_key, L"BrandCode", 10));
    ASSERT_TRUE(MultiInst::SetClientType(0));
  }
  const std::wstring folder = MultiInst::GetComponentVersionDir(ComponentType::Application);
  std::vector<const wchar_t*> names = {L"\\QuorvasStore.exe", L"\\Quorvas.exe"};
  if (!reduced) names.push_back(L"\\store_ui_dll.dll");
  // The launcher and uninstaller go into the component folder, and the programs go into its
  // version folder.
  for (const wchar_t* name : {L"\\QuorvasLauncher.exe", L"\\Uninstall.exe"}) {
    const std::filesystem::path host = platform::HostPath(MultiInst::GetComponentDir(ComponentType::Application) + name);
    std::filesystem::create_directories(host.parent_path());
    // One byte is enough; only the file's existence is needed.
    std::ofstream(host) << "x";
  }
  for (const wchar_t* name : names) {
    std::filesystem::path host = platform::HostPath(folder + name);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << "x";
  }
  // Clears cached install state so later checks see the values and files just written.
  ResetInstallStateForTesting();
}

TEST_F(WindowTest, EngineStatesReachTheWindowInOrderAndCompleteClosesIt) {
  StartWindow();
  EXPECT_TRUE(driver_.Visible(kMain, "install_start_card"));
  EXPECT_FALSE(driver_.Enabled(kMain, "install_btn"));
  BeginInstall();
  EXPECT_TRUE(driver_.Visible(kMain, "installing_card"));
  EXPECT_FALSE(driver_.Visible(kMain, "install_start_card"));
  // Forty statuses with progress 1 to 40 are queued at once. The label and bar must show the last
  // one, 40.
  for (int p = 1; p <= 40; ++p) engine_->Emit(InstallStatus{3, ComponentType::Application, double(p), std::nullopt});
  ASSERT_TRUE(WaitText("installing_precent_label", "40.00% 正在下载栈果仓组件，请稍候..."));
  EXPECT_EQ(driver_.Value(kMain, "installing_progress"), 40);
  engine_->Emit(InstallStatus{5, std::nullopt, std::nullopt, std::nullopt});
  engine_->Emit(InstallStatus{6, ComponentType::QuorvasBox, 50.0, std::nullopt});
  ASSERT_TRUE(WaitText("installing_precent_label", "正在安装虚拟化组件，请稍候..."));
  EXPECT_FALSE(driver_.Visible(kMain, "close_btn"));
  // The bar reads 100 after states 5 and 6 even though the last status carried 50.
  EXPECT_EQ(driver_.Value(kMain, "installing_progress"), 100);
  engine_->Emit(InstallStatus{7, std::nullopt, std::nullopt, std::nullopt});
  // State 8 is one of the engine's final states, so Run returns and Exec follows it to the end.
  engine_->Emit(InstallStatus{8, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(WaitExecEnd());
  // The completion impression and click each appear exactly once, together with one install click
  // reporting the desktop link as disabled, since SetUp sets create_desktop_link to 0.
  EXPECT_EQ(CountReports("qx_imp", {{"card_id", "install_complete_card"}, {"element_id", "complete_btn"}, {"legacy", "1"}}),
            1);
  EXPECT_EQ(CountReports("qx_clck", {{"card_id", "install_complete_card"}, {"element_id", "complete_btn"}}), 1);
  EXPECT_EQ(CountReports("qx_clck", {{"card_id", "install_start_card"},
                                     {"element_id", "install_btn"},
                                     {"setup_create_desktop_link", "disable"}}),
            1);
  EXPECT_EQ(ReportsNamed("installer_stage").size(), 1u);
}

TEST_F(WindowTest, InstallStatusTable) {
  // One case per window. The priority is set before StartWindow and the exit code after it.
  struct Case {
    int32_t priority;
    int32_t state;
    std::optional<double> progress;
    std::optional<ComponentType> type;
    int32_t exit_code;
    std::string label;
    // When bar is -1, the bar value is not checked for that case.
    int bar;  // -1: not checked
    // A colour of 0 marks a case that is not a failure, so the colour, close button and error
    // report are not checked.
    ui::Argb colour;
  };
  const ui::Argb kRed = 0xFFFF0055;
  // With priority 1 the installer's progress fills only part of the bar: a download at 50 shows
  // 9.00 % and bar 9, and an install at 100 shows bar 18. With priority 0 the status progress
  // shows as is, and a missing progress shows 0.00 %.
  const Case cases[] = {
      {1, 3, 50.0, std::nullopt, 0, "9.00% 正在下载栈果仓组件，请稍候...", 9, 0},
      {0, 3, 37.5, ComponentType::QuorvasBox, 0, "37.50% 正在下载虚拟化组件，请稍候...", 37, 0},
      {0, 3, std::nullopt, ComponentType::ZADover, 0, "0.00% 正在下载云游戏组件，请稍候...", 0, 0},
      {1, 6, 100.0, std::nullopt, 0, "正在安装栈果仓组件，请稍候...", 18, 0},
      {0, 100, std::nullopt, std::nullopt, 6, kNetworkText, -1, kRed},
      {0, 100, std::nullopt, std::nullopt, 1, kNetworkText, -1, kRed},
      {0, 100, std::nullopt, std::nullopt, 5, kRetryText, -1, kRed},
      {0, 101, std::nullopt, std::nullopt, 7, kRetryText, -1, kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GlobalConfig::Instance().install_config.install_priority = c.priority;
    StartWindow();
    // The failure cases differ only here: exit codes 6 and 1 expect the network text, and 5 and 7
    // expect the retry text.
    GlobalConfig::Instance().exit_code = c.exit_code;
    Status(c.state, c.progress, c.type);
    ASSERT_TRUE(WaitText("installing_precent_label", c.label));
    if (c.bar >= 0) {
      EXPECT_EQ(driver_.Value(kMain, "installing_progress"), c.bar);
    }
    if (c.colour != 0) {
      EXPECT_EQ(driver_.TextColor(kMain, "installing_precent_label"), c.colour);
      EXPECT_TRUE(driver_.Visible(kMain, "close_btn"));
      // Expecting exactly one qx_error per case works only because each case's log is removed
      // below.
      EXPECT_EQ(ReportsNamed("qx_error").size(), 1u);
    }
    EndWindow();
    // EndWindow leaves the report log in place, so it is deleted here to keep each case's counts
    // its own.
    std::filesystem::remove(platform::Root() / "report.jsonl");
  }
}

TEST_F(WindowTest, StoreRecordsOfThisAppMoveTheBarAndOthersAreIgnored) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_config.install_priority = 1;
  config.install_config.app_id = "com.example.town";
  config.install_config.display_name = "云上小镇";
  StartWindow();
  BeginInstall();
  Status(3, 50.0);
  ASSERT_TRUE(WaitText("installing_precent_label", "9.00% 正在下载栈果仓组件，请稍候..."));
  AppStatus mine;
  mine.app_id = "com.example.town";
  mine.state = "app_downloading";
  mine.progress = "0.5";
  mine.is_installing_engine = false;
  window_->NotifyAppStatus(mine);
  // With the installer's part at 9, a store fraction of 0.5 moves the bar to 59, and the label
  // switches to the app's display name.
  ASSERT_TRUE(WaitText("installing_precent_label", "59.00% 正在下载云上小镇，请稍候..."));
  EXPECT_EQ(driver_.Value(kMain, "installing_progress"), 59);

  // Another app's records, and progress texts that are no fraction, change nothing.
  AppStatus other = mine;
  other.app_id = "com.example.other";
  other.progress = "0.9";
  window_->NotifyAppStatus(other);
  other.state = "app_install_complete";
  window_->NotifyAppStatus(other);
  // None of these texts is taken as a fraction: letters, trailing characters, empty text, nan, and
  // 7, which is above 1.
  for (const char* text : {"abc", "0.7x", "", "nan", "7"}) {
    AppStatus odd = mine;
    odd.progress = text;
    window_->NotifyAppStatus(odd);
  }
  // Settle makes sure every record above was handled before the label is read.
  Settle();
  EXPECT_EQ(Text("installing_precent_label"), "59.00% 正在下载云上小镇，请稍候...");
  // The other app's completion record did not close the window.
  EXPECT_TRUE(driver_.Exists(kMain));

  // The store's own end asks through the quit box.
  AppStatus store_exit;
  // The store's exit record carries no app id.
  store_exit.app_id = "";
  store_exit.state = "quorvas_store_exit";
  window_->NotifyAppStatus(store_exit);
  ASSERT_TRUE(driver_.WaitForWindow(kMessageBoxClass, 5s));
  EXPECT_EQ(driver_.Text(kMessageBoxClass, "content_label"), "确定要退出安装云上小镇程序吗？");
  // Cancelling the quit box leaves the install and the window in place.
  ASSERT_TRUE(driver_.Click(kMessageBoxClass, "cancel_btn"));
  Settle();
  EXPECT_TRUE(driver_.Exists(kMain));

  struct Step {
    const char* state;
    bool engine;
    int32_t app_type;
    const char* label;
  };
  const Step steps[] = {
      {"app_download_complete", false, 0, "100.00% 正在下载云上小镇，请稍候..."},
      {"app_download_complete", false, 1, "正在启动虚拟化组件，请稍候..."},
      {"app_install_start", false, 0, "正在安装云上小镇，请稍候..."},
      {"app_installing", true, 0, "正在安装虚拟化组件，请稍候..."},
      {"app_downloading", true, 0, "59.00% 正在下载虚拟化组件，请稍候..."},
  };
  for (const Step& step : steps) {
    // OnWindow waits for the write, so the record sent next is handled with the new app_type.
    OnWindow([&] { config.install_config.app_type = step.app_type; });  // the window thread reads it
    AppStatus record = mine;
    record.state = step.state;
    record.is_installing_engine = step.engine;
    window_->NotifyAppStatus(record);
    // EXPECT instead of ASSERT, so every step is checked and reported.
    EXPECT_TRUE(WaitText("installing_precent_label", step.label)) << step.label;
  }

  mine.state = "app_install_complete";
  // This app's completion record ends Exec.
  window_->NotifyAppStatus(mine);
  ASSERT_TRUE(WaitExecEnd());
}

// A stand-in store process: a copy of sleep named as the store.
class StoreStub {
 public:
  // Copies sleep into the folder under the store's name so a process lookup by that name finds it,
  // then runs the copy for 60 s in a forked child.
  explicit StoreStub(const std::filesystem::path& folder) {
    const std::filesystem::path exe = folder / "QuorvasStore.exe";
    std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
    pid_ = ::fork();
    // In the child, execl returns only on failure, and _exit then ends the child without running
    // the parent's exit handlers.
    if (pid_ == 0) {
      ::execl(exe.c_str(), "QuorvasStore.exe", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~StoreStub() { End(); }
  // Kills and reaps the child once. Setting pid_ to -1 makes later calls, including the
  // destructor's, do nothing.
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(WindowTest, AppPullUpWithPriorityWaitsForTheStore) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_config.install_priority = 1;
  config.install_config.app_id = "com.example.town";
  StoreStub store(root_.path());
  // The window checks for the store by process name, so the test waits until the stub is visible
  // in the process list.
  ASSERT_TRUE(WaitUntil([] { return !platform::FindProcessIds(L"QuorvasStore.exe").empty(); }));
  StartWindow();
  BeginInstall();
  engine_->Emit(InstallStatus{8, std::nullopt, std::nullopt, std::nullopt});
  // The engine run is over, yet Exec keeps going while the store process lives.
  ASSERT_TRUE(WaitUntil([this] { return record_->run_returned.load(); }));
  Settle();
  // The installer's part is done; the window stays for the store's download of the app.
  EXPECT_TRUE(driver_.Visible(kMain, "installing_card"));
  EXPECT_FALSE(exec_returned_);
  // The store's end, seen by the watch, completes and closes the window on its own thread.
  store.End();
  ASSERT_TRUE(WaitExecEnd());
  // Completion through the store watch also clears the install priority.
  EXPECT_EQ(config.install_config.install_priority, 0);
  EXPECT_EQ(CountReports("qx_imp", {{"card_id", "install_complete_card"}, {"element_id", "complete_btn"}}), 1);
}

TEST_F(WindowTest, QuitBoxRefusedKeepsTheInstallAndConfirmedStopsIt) {
  StartWindow();
  BeginInstall();
  ASSERT_TRUE(driver_.Click(kMain, "close_btn"));
  ASSERT_TRUE(driver_.WaitForWindow(kMessageBoxClass, 5s));
  EXPECT_EQ(driver_.Text(kMessageBoxClass, "content_label"), "确定要退出安装vu栈果仓程序吗？");
  // While the box is open, the main window refuses the click.
  EXPECT_FALSE(driver_.Click(kMain, "close_btn"));  // the owner takes no input meanwhile
  ASSERT_TRUE(driver_.Click(kMessageBoxClass, "cancel_btn"));
  Settle();
  EXPECT_TRUE(driver_.WindowVisible(kMain));
  // Cancelling never reaches the engine's Stop.
  EXPECT_EQ(record_->stop_calls, 0);

  ASSERT_TRUE(driver_.Click(kMain, "close_btn"));
  ASSERT_TRUE(driver_.WaitForWindow(kMessageBoxClass, 5s));
  // Confirming stops the engine once and lets Exec return.
  ASSERT_TRUE(driver_.Click(kMessageBoxClass, "confirm_btn"));
  ASSERT_TRUE(WaitExecEnd());
  EXPECT_EQ(record_->stop_calls, 1);
  EXPECT_TRUE(record_->run_returned);
  EXPECT_EQ(CountReports("qx_imp_end", {{"card_id", "installing_card"}, {"element_id", "feedback_icon"}}), 1);
  // A second stop (as over IPC) does not stop the engine again.
  window_->Stop();
  EXPECT_EQ(record_->stop_calls, 1);
}

TEST_F(WindowTest, AStopWhileTheQuitBoxIsOpenEndsBoth) {
  StartWindow();
  BeginInstall();
  ASSERT_TRUE(driver_.Click(kMain, "close_btn"));
  ASSERT_TRUE(driver_.WaitForWindow(kMessageBoxClass, 5s));
  // The stop comes from a thread other than the window thread, and it is joined before waiting so
  // it has been delivered.
  std::thread ipc([this] { window_->Stop(); });  // as a stop request over IPC
  ipc.join();
  ASSERT_TRUE(WaitExecEnd());
  EXPECT_EQ(record_->stop_calls, 1);
  EXPECT_FALSE(driver_.Exists(kMessageBoxClass));
  // The box ended unanswered: nothing was confirmed.
  EXPECT_EQ(CountReports("qx_clck", {{"card_id", "quit_install_card"}, {"element_id", "confirm_btn"}}), 0);
  // The box still logs its end impression, though it was never confirmed.
  EXPECT_EQ(CountReports("qx_imp_end", {{"card_id", "quit_install_card"}, {"element_id", "confirm_btn"}}), 1);
}

TEST_F(WindowTest, CloseIsRefusedWhileInstallingUntilTheTimerGivesTheButtonBack) {
  // Three components instead of the default two.
  StartWindow(3);
  BeginInstall();
  engine_->Emit(InstallStatus{5, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(WaitUntil([this] { return !driver_.Visible(kMain, "close_btn"); }));
  // Closing is refused while the close button is hidden: no quit box opens and the window stays.
  window_->Close(1);
  Settle();
  EXPECT_FALSE(driver_.Exists(kMessageBoxClass));
  EXPECT_TRUE(driver_.Exists(kMain));
  // On the driver's fake clock, the button stays hidden at 59 999 ms, and the next 1 ms, 60 000 ms
  // in all, brings it back.
  driver_.Advance(59999ms);
  EXPECT_FALSE(driver_.Visible(kMain, "close_btn"));
  driver_.Advance(1ms);
  EXPECT_TRUE(driver_.Visible(kMain, "close_btn"));
  EXPECT_TRUE(driver_.Enabled(kMain, "close_btn"));
  // A second install start does not arm the timer again.
  Status(5);
  Settle();
  EXPECT_FALSE(driver_.Visible(kMain, "close_btn"));
  driver_.Advance(120000ms);
  EXPECT_FALSE(driver_.Visible(kMain, "close_btn"));
}

TEST_F(WindowTest, ConsentOptionDrivesTheInstallButton) {
  StartWindow();
  EXPECT_FALSE(driver_.Selected(kMain, "authorize_option"));
  EXPECT_FALSE(driver_.Enabled(kMain, "install_btn"));
  ASSERT_TRUE(driver_.Click(kMain, "authorize_option"));
  EXPECT_TRUE(driver_.Enabled(kMain, "install_btn"));
  EXPECT_TRUE(GlobalConfig::Instance().authorized);
  EXPECT_EQ(CountReports("qx_clck", {{"element_id", "authorize_option"}, {"setup", "enable"}}), 1);
  // The first window must end so the auto-authorize setting takes effect on the next one.
  EndWindow();

  GlobalConfig::Instance().install_config.auto_authorize = 1;
  StartWindow();
  EXPECT_TRUE(driver_.Selected(kMain, "authorize_option"));
  EXPECT_TRUE(driver_.Enabled(kMain, "install_btn"));
}

TEST_F(WindowTest, ExpandOpensTheCustomCardAndClosesItAgain) {
  StartWindow();
  // Client height is 480 folded and 580 with the custom card open.
  EXPECT_EQ(driver_.ClientSize(kMain), (ui::Rect{0, 0, 664, 480}));
  ASSERT_TRUE(driver_.Click(kMain, "expand_btn"));
  EXPECT_EQ(driver_.ClientSize(kMain), (ui::Rect{0, 0, 664, 580}));
  EXPECT_TRUE(driver_.Visible(kMain, "custom_install_card"));
  EXPECT_TRUE(driver_.Visible(kMain, "install_start_card"));
  EXPECT_TRUE(driver_.Visible(kMain, "browse_layout"));
  EXPECT_EQ(driver_.BkImage(kMain, "main_card"), "img/bkg_custom_install.png");
  ASSERT_TRUE(driver_.Click(kMain, "expand_label"));
  EXPECT_EQ(driver_.ClientSize(kMain), (ui::Rect{0, 0, 664, 480}));
  EXPECT_FALSE(driver_.Visible(kMain, "custom_install_card"));
  EXPECT_EQ(driver_.BkImage(kMain, "main_card"), "img/bkg_main.png");
  // Both toggles, the button and the label, are reported with element expand_btn, giving 2.
  EXPECT_EQ(CountReports("qx_clck", {{"card_id", "install_start_card"}, {"element_id", "expand_btn"}}), 2);
}

TEST_F(WindowTest, ReinstallShowsHalfProgressAndHidesTheFolderRow) {
  MakeInstalled(true);
  ASSERT_TRUE(IsReinstall());
  StartWindow();
  // A reinstall opens at 50 % before any status arrives.
  EXPECT_EQ(Text("installing_precent_label"), "50.00% 正在下载，请稍候...");
  EXPECT_EQ(driver_.Value(kMain, "installing_progress"), 50);
  ASSERT_TRUE(driver_.Click(kMain, "expand_btn"));
  // The expanded height is 528 instead of 580 because the folder row is hidden.
  EXPECT_EQ(driver_.ClientSize(kMain), (ui::Rect{0, 0, 664, 528}));
  EXPECT_FALSE(driver_.Visible(kMain, "browse_layout"));
  EXPECT_FALSE(driver_.Visible(kMain, "browse_label"));
}

TEST_F(WindowTest, InstallModeOneStartsAtOnce) {
  GlobalConfig::Instance().install_config.install_mode = 1;
  StartWindow();
  // With install mode 1 the engine runs without the consent and install clicks.
  ASSERT_TRUE(WaitUntil([this] { return record_->run_started.load(); }));
  EXPECT_TRUE(driver_.Visible(kMain, "installing_card"));
  EXPECT_FALSE(driver_.Visible(kMain, "install_start_card"));
  EXPECT_EQ(CountReports("qx_imp_end", {{"card_id", "install_start_card"}, {"element_id", "install_btn"}, {"legacy", "1"}}),
            1);
}

TEST_F(WindowTest, InstalledProductCompletesWithoutALoop) {
  MakeInstalled(false);
  ASSERT_TRUE(IsInstalled());
  ASSERT_FALSE(IsReinstall());
  GlobalConfig::Instance().install_config.pullup_type = 1;
  platform::SetClock(nullptr);  // the store launch waits on real time
  // Not waiting for the window, since an installed product may finish before the driver sees the
  // window.
  StartWindow(2, false);
  ASSERT_TRUE(WaitExecEnd());
  // The engine never ran; completion came without it.
  EXPECT_FALSE(record_->run_started);
  EXPECT_EQ(CountReports("qx_imp", {{"card_id", "install_complete_card"}, {"element_id", "complete_btn"}, {"legacy", "1"}}),
            1);
  EXPECT_EQ(ReportsNamed("installer_launch_store").size(), 1u);
}

TEST_F(WindowTest, AnEngineThatCannotStartEndsWithCode12) {
  // Built like StartWindow but with no SetEngine call, so the install click has no engine to
  // start.
  window_ = InstallWrapper::Create<InstallWindow>();  // no engine
  std::shared_ptr<InstallWindow> w = window_;
  exec_thread_ = std::thread([this, w] {
    w->Exec();
    exec_returned_ = true;
  });
  ASSERT_TRUE(driver_.WaitForWindow(kMain, 5s));
  ASSERT_TRUE(driver_.Click(kMain, "authorize_option"));
  ASSERT_TRUE(driver_.Click(kMain, "install_btn"));
  EXPECT_EQ(Text("installing_precent_label"), kRetryText);
  // The exit code is kExitEngineStartFailed, and the error report carries it as the text 12.
  // TearDown then stops the window, because Exec has not returned.
  EXPECT_EQ(GlobalConfig::Instance().exit_code, kExitEngineStartFailed);
  EXPECT_TRUE(driver_.Visible(kMain, "close_btn"));
  EXPECT_EQ(CountReports("qx_error", {{"error_code", "12"}}), 1);
}

}  // namespace
