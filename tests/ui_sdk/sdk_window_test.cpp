// The SDK install window, headless: what the user sees and what the SDK peer hears for the
// engine's states, the store's reports, the SDK peer's parameter changes and the user's clicks.
// The window runs its loop on a thread of its own; an engine on its own thread emits the states
// the test hands it; the SDK peer is a pair of real IPC receivers (Global and Local).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ipc/ipc_packet.h"
#include "common/util/product_env.h"
#include "common/util/win_util.h"
#include "global_config.h"
#include "impl/install_impl.h"
#include "platform/base/clock.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/desktop/resources.h"
#include "platform/files/root.h"
#include "platform/desktop/ui/skin.h"
#include "platform/desktop/ui/testing.h"
#include "platform/desktop/ui/window.h"
#include "stb_image_write.h"
#include "support/backend_process.h"
#include "support/test_root.h"
#include "ui/sdk_window.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Drives the SDK install window headlessly, with a scripted engine and a fake clock standing in
// for the install engine and for time. SetUp resets GlobalConfig, and each test then changes the
// fields it needs before Open(). Open() starts Exec on ui_thread_ and waits for the kSdk window
// class to appear. The tests then feed engine states through Emit, store reports through
// NotifyAppStatus or parameter records through NotifyInstallerParamsChange, and read labels,
// visibility and values back through the driver. SdkPeer collects the 80005 records and the report
// log collects named reports. One backend process serves the whole program and is ended by a
// global environment.
constexpr char kSdk[] = "quorvas_install_sdk";
constexpr char kAppDetailPath[] = "/pc_zvk_client/zidaz_get_app_detail";

// An engine whose run emits exactly the states the test hands it, from the engine thread.
class ScriptedEngine : public InstallImpl {
 public:
  explicit ScriptedEngine(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {
    components_.resize(1);  // the close button comes back 20000 ms after it was taken away
  }
  // Run hands each emitted status to the notify target in order. States 8, 100 and 101 enter the
  // final state first and end the run, returning 0 for 8 and 1 for the others. A Stop while the
  // queue is empty ends the run through final state 101 and returns 102.
  int Run() override {
    ran_ = true;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      // Reached only when stopped_ is set and nothing is queued, so statuses queued before Stop
      // are still delivered first.
      if (queue_.empty()) {
        lock.unlock();
        EnterFinalState(101);
        return 102;
      }
      InstallStatus status = queue_.front();
      queue_.pop_front();
      // The lock is released before Tell, so a handler that calls Emit or Stop does not block on
      // mutex_.
      lock.unlock();
      const bool final = status.state == 8 || status.state == 100 || status.state == 101;
      // EnterFinalState runs before Tell, so the window handles the last status while the engine
      // is already in its final state.
      if (final) EnterFinalState(status.state);
      Tell(status);
      if (final) return status.state == 8 ? 0 : 1;
    }
  }
  // Counts every call, repeats included, and then sets stopped_ under the lock to wake Run.
  void Stop() override {
    stops_++;
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Pause() override {}
  void Resume() override {}
  // Queues a status from the test thread; Run delivers it on the engine thread.
  void Emit(InstallStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(status);
    cv_.notify_all();
  }
  std::atomic<bool> ran_{false};
  std::atomic<int> stops_{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<InstallStatus> queue_;
  bool stopped_ = false;
};

// A status for the application component with optional progress; the last field stays empty.
InstallStatus Status(int32_t state, std::optional<double> progress = std::nullopt) {
  return InstallStatus{state, ComponentType::Application, progress, std::nullopt};
}

// A store report for app_id with the given state, progress text and engine name;
// is_installing_engine is always false here.
AppStatus Store(std::string app_id, std::string state, std::string progress = "", std::string engine = "") {
  AppStatus s;
  s.app_id = std::move(app_id);
  s.state = std::move(state);
  s.progress = std::move(progress);
  s.is_installing_engine = false;
  s.engine_name = std::move(engine);
  return s;
}

// Square PNG helper with every byte set to 0xC0.
std::string PngBytes(int side) {
  std::vector<unsigned char> pixels(static_cast<size_t>(side) * side * 4, 0xC0);
  std::string bytes;
  stbi_write_png_to_func(
      [](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
      &bytes, side, side, 4, pixels.data(), side * 4);
  return bytes;
}

// A scripted app-detail answer that describes one app.
json DetailScript(const std::string& pkg, const std::string& name, const std::string& icon_url, int type) {
  // Only downloader_icon carries the URL and icon is empty, so the icon test passes only if the
  // window takes its image from downloader_icon.
  const json detail = {{"pkg_name", pkg}, {"app_name", name}, {"icon", ""}, {"downloader_icon", icon_url},
                       {"game_type", type}};
  json apps = json::object();
  apps[pkg] = detail;
  const json answer = {{"code", 0}, {"data", {{"apps", apps}}}};
  json script = json::object();
  script[kAppDetailPath] = {{"body", answer.dump()}};
  return script;
}

// The SDK peer: receivers of "VuzodAde" in both scopes; states() are the 80005 records seen.
class SdkPeer {
 public:
  // Both receivers connect when the fixture is built, before any window opens, so records sent at
  // start are not missed. A failed connect is reported but does not stop the test.
  SdkPeer() : global_("VuzodAde", true), local_("VuzodAde", false) {
    EXPECT_TRUE(global_.ConnectReceiver());
    EXPECT_TRUE(local_.ConnectReceiver());
  }
  // The next 80005 record in that scope (its data parsed from the JSON string), or null.
  json Next(bool global, std::chrono::milliseconds limit = 3000ms) {
    // Polls in 100 ms receives until the deadline and skips messages that carry other ids.
    platform::IpcChannel& channel = global ? global_ : local_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto message = channel.Receive(100);
      if (!message) continue;
      const ipc::IpcPacket packet = ipc::ParsePacket(ipc::MessageText(message->data.data(), message->data.size()));
      if (packet.msg_id != 80005) continue;
      EXPECT_TRUE(packet.data.is_string());
      return json::parse(packet.data.get<std::string>());
    }
    // Null means that no 80005 record arrived in time; tests compare against nullptr to show that
    // nothing was sent.
    return nullptr;
  }

 private:
  platform::IpcChannel global_;
  platform::IpcChannel local_;
};

class SdkWindowTest : public quorvas_test::RootTest {
 protected:
  // Runs once per suite. It installs a headless UI backend unless one already exists, then loads
  // the skin zip embedded in the test module so the window's controls can be built.
  static void SetUpTestSuite() {
    if (!ui::HaveBackend()) ui::UseHeadlessBackend();
    const auto zip = platform::FindResource(platform::SelfModule(), platform::kResourceSkinZip,
                                            platform::kResourceTypeZip);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(ui::Skin::SetResourceZip(*zip));
  }
  // One backend for the program, ended with it (a leaked child would outlive the test run).
  static quorvas_test::BackendProcess& Backend() {
    // Created on first use with configure_platform false, so that SetUp points the platform at it
    // before each test.
    if (!shared_backend) {
      quorvas_test::BackendProcess::Options options;
      options.configure_platform = false;
      shared_backend = std::make_unique<quorvas_test::BackendProcess>(options);
    }
    return *shared_backend;
  }
  static inline std::unique_ptr<quorvas_test::BackendProcess> shared_backend;

 public:
  // Called from the global environment's TearDown, so the backend child ends with the program.
  static void EndBackend() { shared_backend.reset(); }

 protected:

  // Each test starts from an empty script, reset install state and stop guard, and its own report
  // log named through the environment variable. The default install config has pullup type 0,
  // install UI 1 and the SDK product set.
  void SetUp() override {
    ASSERT_TRUE(Backend().ok());
    Backend().ConfigurePlatform();  // no request of this suite leaves the machine
    Backend().WriteScript(json::object());
    MultiInst::Init(L"Quorvas");
    ResetInstallStateForTesting();
    InstallWrapper::ResetStopGuardForTesting();
    report_log_ = root_.path() / "reports.jsonl";
    ::setenv("QUORVAS_REPORT_LOG", report_log_.c_str(), 1);
    GlobalConfig& config = GlobalConfig::Instance();
    config.install_config = InstallConfig();
    config.install_config.pullup_type = 0;
    config.exit_code.ResetForTesting();
    config.install_ui = 1;
    config.sdk_product = "AppKeep";
  }
  // The fake clock moves ahead before Stop. The UI thread is joined before the window is released,
  // so Exec never runs on a destroyed window.
  void TearDown() override {
    if (window_) {
      driver_.Advance(std::chrono::minutes(10));  // gives a locked close button back
      window_->Stop();
      if (ui_thread_.joinable()) ui_thread_.join();
      window_.reset();
    }
    ::unsetenv("QUORVAS_REPORT_LOG");
  }

  // The engine takes the window as its notify target and then passes into the window's ownership;
  // engine_ keeps a raw pointer so tests can call Emit. The thread's lambda holds its own copy of
  // the shared pointer, which keeps the window alive while Exec runs.
  void Open() {
    window_ = InstallWrapper::Create<SdkWindow>();
    auto engine = std::make_unique<ScriptedEngine>(window_);
    engine_ = engine.get();
    window_->SetEngine(std::move(engine));
    ui_thread_ = std::thread([w = window_] { w->Exec(); });
    ASSERT_TRUE(driver_.WaitForWindow(kSdk, 5s));
  }
  // Waits until the window thread sees `check` hold.
  bool Until(std::function<bool()> check) { return driver_.WaitFor(std::move(check), 5s); }
  // Waits for the text instead of reading it once, because the window thread applies updates on
  // its own time.
  bool LabelIs(const std::string& control, const std::string& text) {
    return Until([&] { return driver_.Text(kSdk, control) == text; });
  }
  // Polled from the test thread: once the window is gone there is no window thread to ask.
  bool Closed() {
    // Gives the window five seconds to disappear, checking every 5 ms. The UI thread is joined
    // only after that, so a window that never closes fails the check instead of blocking the join.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (driver_.Exists(kSdk)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    ui_thread_.join();
    return true;
  }
  // The install button becomes enabled only after the authorize option is clicked, so the wait
  // proves the click took effect.
  void Authorize() {
    ASSERT_TRUE(driver_.Click(kSdk, "authorize_option"));
    ASSERT_TRUE(Until([&] { return driver_.Enabled(kSdk, "install_btn"); }));
  }
  // From an open window to the install click, as the user does.
  void StartInstall() {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Authorize());
    ASSERT_TRUE(driver_.Click(kSdk, "install_btn"));
  }
  // StartInstall, and the peer heard "start_install" in both scopes.
  void StartInstallHeard() {
    ASSERT_NO_FATAL_FAILURE(StartInstall());
    ASSERT_EQ(peer_.Next(true)["state"], "start_install");
    ASSERT_EQ(peer_.Next(false)["state"], "start_install");
  }
  // Reads Id() inside WaitFor, on the window thread, and retries until it is nonzero.
  ui::WindowId WindowIdOnItsThread() {
    ui::WindowId id = 0;
    driver_.WaitFor([&] { return (id = window_->Id()) != 0; }, 5s);
    return id;
  }
  // Keeps the raw lines of the report log whose name field equals name; a missing log yields none.
  std::vector<std::string> Reported(const std::string& name) {
    std::vector<std::string> lines;
    std::ifstream in(report_log_);
    std::string line;
    while (std::getline(in, line)) {
      if (json::parse(line, nullptr, false).value("name", "") == name) lines.push_back(line);
    }
    return lines;
  }

  // Members are built in this order, so the fake clock exists before the driver and the peer's
  // receivers before any window sends. They are destroyed in reverse order, so the window is
  // released before the peer.
  platform::ScopedFakeClock clock_;
  ui::testing::Driver driver_;
  SdkPeer peer_;
  std::shared_ptr<SdkWindow> window_;
  ScriptedEngine* engine_ = nullptr;
  std::thread ui_thread_;
  fs::path report_log_;
};

// Registered during static initialization; its TearDown runs after all tests and ends the shared
// backend.
class BackendEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { SdkWindowTest::EndBackend(); }
};
::testing::Environment* const kBackendEnv = ::testing::AddGlobalTestEnvironment(new BackendEnvironment);

// With app type 3 and a display name, the title and the button name the run action and the window
// title is the name. Install stays disabled until the user authorizes.
TEST_F(SdkWindowTest, RunAppTypeNamesTheActionInTitleAndButton) {
  GlobalConfig::Instance().install_config.app_type = 3;
  GlobalConfig::Instance().install_config.display_name = "星球";
  Open();
  EXPECT_EQ(driver_.Text(kSdk, "title_label"), "是否运行【星球】");
  EXPECT_EQ(driver_.Text(kSdk, "install_btn"), "运行");
  EXPECT_EQ(driver_.Title(kSdk), "星球");
  EXPECT_EQ(driver_.Text(kSdk, "content_label"), "星球提供移动应用引擎服务，支持在电脑上使用手机软件");
  EXPECT_FALSE(driver_.Enabled(kSdk, "install_btn"));
}

// The driver refuses a second click on the same button. The start record carries the window id as
// hwnd and must match exactly on both scopes. The installing card then replaces the start card,
// and the engine runs.
TEST_F(SdkWindowTest, InstallStartsOnceAndTellsThePeerTheWindowId) {
  Open();
  Authorize();
  EXPECT_EQ(driver_.Text(kSdk, "install_btn"), "安装");
  ASSERT_TRUE(driver_.Click(kSdk, "install_btn"));
  EXPECT_FALSE(driver_.Click(kSdk, "install_btn"));  // one click per button
  const ui::WindowId id = WindowIdOnItsThread();
  const json expected = {{"hwnd", static_cast<int32_t>(id)}, {"product_id", "AppKeep"}, {"state", "start_install"}};
  EXPECT_EQ(peer_.Next(true), expected);
  EXPECT_EQ(peer_.Next(false), expected);
  EXPECT_TRUE(Until([&] { return driver_.Visible(kSdk, "installing_card"); }));
  EXPECT_FALSE(driver_.Visible(kSdk, "install_start_card"));
  EXPECT_EQ(driver_.Text(kSdk, "title_label"), "【vu栈果仓】安装中");
  EXPECT_EQ(driver_.Text(kSdk, "content_label"), "移动应用引擎服务由vu栈果仓提供");
  EXPECT_TRUE(Until([&] { return engine_->ran_.load(); }));
}

// One case: the install priority, the progress the engine reports with state 3, and the label text
// and bar value expected.
struct ProgressCase {
  const char* name;
  int priority;
  double engine_progress;
  std::string label;
  int bar;
};

class SdkProgressTest : public SdkWindowTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(SdkProgressTest, DownloadShareOfTheBar) {
  const ProgressCase& c = GetParam();
  GlobalConfig::Instance().install_config.install_priority = c.priority;
  ASSERT_NO_FATAL_FAILURE(StartInstall());
  engine_->Emit(Status(3, c.engine_progress));
  EXPECT_TRUE(LabelIs("installing_precent_label", c.label));
  EXPECT_EQ(driver_.Value(kSdk, "installing_progress"), c.bar);
}

INSTANTIATE_TEST_SUITE_P(
    Shares, SdkProgressTest,
    ::testing::Values(ProgressCase{"PriorityOneHalf", 1, 50, "30.00% 正在下载栈果仓组件，请稍候...", 30},
                      ProgressCase{"PriorityOneTruncates", 1, 99.9, "59.94% 正在下载栈果仓组件，请稍候...", 59},
                      ProgressCase{"WholeBar", 0, 50, "50.00% 正在下载栈果仓组件，请稍候...", 50}),
    [](const ::testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

// With priority 1, engine state 8 sends end_install and sets the mark, but the window stays open.
// A store fraction of 0.5 then shows 80, which is 60 + 0.5 x 40, and the close button stays
// hidden. app_install_complete closes the window with exit code 0.
TEST_F(SdkWindowTest, PriorityOneFollowsTheStoreAfterTheEngine) {
  GlobalConfig::Instance().install_config.install_priority = 1;
  GlobalConfig::Instance().install_config.app_id = "com.vuzodade.install.game";
  ASSERT_NO_FATAL_FAILURE(StartInstallHeard());
  engine_->Emit(Status(3, 50));
  engine_->Emit(Status(8, 100));
  EXPECT_EQ(peer_.Next(true), json({{"product_id", "AppKeep"}, {"state", "end_install"}}));
  EXPECT_EQ(peer_.Next(false), json({{"product_id", "AppKeep"}, {"state", "end_install"}}));
  EXPECT_TRUE(Until([] { return RegistryMark(L"zidaz.sdk.mark").IsSet(); }));
  // The window stays for the store's reports on the app.
  window_->NotifyAppStatus(Store("com.vuzodade.install.game", "app_downloading", "0.5"));
  EXPECT_TRUE(LabelIs("installing_precent_label", "80.00% 正在下载vu栈果仓，请稍候..."));
  EXPECT_EQ(driver_.Value(kSdk, "installing_progress"), 80);
  EXPECT_FALSE(driver_.Visible(kSdk, "close_btn"));
  EXPECT_TRUE(driver_.Exists(kSdk));
  // Texts that are not a fraction in [0, 1] leave the shown value (records are applied in order,
  // before the driver's reads).
  for (const char* bad : {"half", "1e300", "-1e300", "1.5", "-0.25", "nan", "inf", "0.5 ", ""}) {
    window_->NotifyAppStatus(Store("com.vuzodade.install.game", "app_downloading", bad));
    EXPECT_EQ(driver_.Text(kSdk, "installing_precent_label"), "80.00% 正在下载vu栈果仓，请稍候...") << bad;
    EXPECT_EQ(driver_.Value(kSdk, "installing_progress"), 80) << bad;
  }
  // Exactly 1 is accepted and shows 100.
  window_->NotifyAppStatus(Store("com.vuzodade.install.game", "app_downloading", "1"));
  EXPECT_TRUE(LabelIs("installing_precent_label", "100.00% 正在下载vu栈果仓，请稍候..."));
  window_->NotifyAppStatus(Store("com.vuzodade.install.game", "app_install_complete"));
  EXPECT_TRUE(Closed());
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 0);
}

// Reports for another app, in every one of the four states, must change nothing. The window stays
// open, and the label never takes the error colour.
TEST_F(SdkWindowTest, StoreReportsOnAnotherAppChangeNothing) {
  GlobalConfig::Instance().install_config.app_id = "com.vuzodade.install.game";
  ASSERT_NO_FATAL_FAILURE(StartInstall());
  const std::string before = driver_.Text(kSdk, "installing_precent_label");
  for (const char* state : {"app_downloading", "app_download_error", "app_install_complete", "quorvas_store_exit"}) {
    window_->NotifyAppStatus(Store("com.other.app", state, "0.5", "ZQXApp"));
  }
  // A record for the configured app afterwards proves the others were applied (and ignored).
  window_->NotifyAppStatus(Store("com.vuzodade.install.game", "app_installing"));
  EXPECT_TRUE(LabelIs("installing_precent_label", "正在安装vu栈果仓，请稍候..."));
  EXPECT_NE(before, "");
  EXPECT_TRUE(driver_.Exists(kSdk));
  EXPECT_NE(driver_.TextColor(kSdk, "installing_precent_label"), 0xFFFF0055u);
}

// A download-complete report with the engine name set ends the install and closes the window, but
// no installer_launch_store report is written.
TEST_F(SdkWindowTest, ZqxAppDownloadEndsWithoutStoreLaunch) {
  GlobalConfig::Instance().install_config.app_id = "com.vuzodade.install.game";
  ASSERT_NO_FATAL_FAILURE(StartInstallHeard());
  window_->NotifyAppStatus(Store("com.vuzodade.install.game", "app_download_complete", "", "ZQXApp"));
  EXPECT_EQ(peer_.Next(true)["state"], "end_install");
  EXPECT_TRUE(Closed());
  EXPECT_TRUE(Reported("installer_launch_store").empty());
}

// State 6 shows the installing text, with the engine's 40 unscaled on the bar. State 8 then sends
// end_install to both scopes, closes the window, sets the mark and reports exactly one store
// launch.
TEST_F(SdkWindowTest, EngineCompletionEndsTheInstall) {
  ASSERT_NO_FATAL_FAILURE(StartInstallHeard());
  engine_->Emit(Status(6, 40));
  EXPECT_TRUE(LabelIs("installing_precent_label", "正在安装栈果仓组件，请稍候..."));
  EXPECT_EQ(driver_.Value(kSdk, "installing_progress"), 40);  // no download seen
  engine_->Emit(Status(8, 100));
  EXPECT_EQ(peer_.Next(true)["state"], "end_install");
  EXPECT_EQ(peer_.Next(false)["state"], "end_install");
  EXPECT_TRUE(Closed());
  EXPECT_TRUE(RegistryMark(L"zidaz.sdk.mark").IsSet());
  EXPECT_EQ(Reported("installer_launch_store").size(), 1u);
}

// State 5 hides the close button. State 100 then shows the failure text in the error colour and
// brings the close button back, enabled. No record reaches the peer within 300 ms, the window
// stays open and the mark stays unset.
TEST_F(SdkWindowTest, EngineFailureShowsTheErrorAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartInstallHeard());
  engine_->Emit(Status(5));
  EXPECT_TRUE(Until([&] { return !driver_.Visible(kSdk, "close_btn"); }));
  engine_->Emit(Status(100));
  EXPECT_TRUE(LabelIs("installing_precent_label", "安装失败，请重新尝试下载"));
  EXPECT_EQ(driver_.TextColor(kSdk, "installing_precent_label"), 0xFFFF0055u);
  EXPECT_TRUE(driver_.Visible(kSdk, "close_btn"));
  EXPECT_TRUE(driver_.Enabled(kSdk, "close_btn"));
  EXPECT_EQ(peer_.Next(true, 300ms), nullptr);
  EXPECT_TRUE(driver_.Exists(kSdk));
  EXPECT_FALSE(RegistryMark(L"zidaz.sdk.mark").IsSet());
}

// Cancelling before the install sends cancel_install to both scopes and closes the window; the
// engine never runs.
TEST_F(SdkWindowTest, CancelTellsBothScopesThenStops) {
  Open();
  ASSERT_TRUE(driver_.Click(kSdk, "cancel_btn"));
  const json expected = {{"product_id", "AppKeep"}, {"state", "cancel_install"}};
  EXPECT_EQ(peer_.Next(true), expected);
  EXPECT_EQ(peer_.Next(false), expected);
  EXPECT_TRUE(Closed());
  EXPECT_FALSE(engine_->ran_.load());
}

// A record with a new app id hides the window and rewrites both the content text and the
// configured app id. The second record, with an empty id and the flag set, makes the window
// visible again, and its protocol never reaches the config.
TEST_F(SdkWindowTest, HiddenWindowRefreshesItsTextsForANewAppId) {
  Open();
  EXPECT_EQ(driver_.Text(kSdk, "content_label"), "vu栈果仓提供移动应用引擎服务，支持在电脑上使用手机软件");
  window_->NotifyInstallerParamsChange({"com.vuzodade.install.new", "", false});
  EXPECT_TRUE(Until([&] { return !driver_.WindowVisible(kSdk); }));
  EXPECT_TRUE(LabelIs("content_label", "电脑上运行【vu栈果仓】需由vu栈果仓提供移动应用引擎服务"));
  EXPECT_EQ(GlobalConfig::Instance().install_config.app_id.value_or(""), "com.vuzodade.install.new");
  window_->NotifyInstallerParamsChange({"", "quorvas://open", true});
  EXPECT_TRUE(Until([&] { return driver_.WindowVisible(kSdk); }));
  // Visible again: the rest of the record is not applied.
  EXPECT_NE(GlobalConfig::Instance().install_config.client_pseudo_protocol.value_or(""), "quorvas://open");
}

// Version values in both registry hives, plus the four program files, make IsInstalled true. The
// window then goes straight to the installing card and reports a store launch. It sends no record
// within 500 ms and never runs the engine.
TEST_F(SdkWindowTest, InstalledProductLaunchesTheStoreWithoutEngine) {
  const std::wstring app_key = MultiInst::GetRegKey(ComponentType::Application);
  ASSERT_TRUE(win_util::RegWriteString(HKEY_CURRENT_USER, app_key, L"Version", L"5.1.0.3"));
  ASSERT_TRUE(win_util::RegWriteString(HKEY_LOCAL_MACHINE, MultiInst::GetRegKey(0), L"Version", L"5.1.0.3"));
  const std::wstring folder = MultiInst::GetComponentVersionDir(ComponentType::Application);
  const std::wstring app = MultiInst::GetComponentDir(ComponentType::Application);
  for (const std::wstring& program : {folder + L"\\QuorvasStore.exe", folder + L"\\Quorvas.exe",
                                      app + L"\\QuorvasLauncher.exe", app + L"\\Uninstall.exe"}) {
    const fs::path file = platform::HostPath(program);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "program";
  }
  // Called again once the files exist, so IsInstalled is worked out against them.
  ResetInstallStateForTesting();
  ASSERT_TRUE(IsInstalled());
  Open();
  EXPECT_TRUE(Until([&] { return driver_.Visible(kSdk, "installing_card"); }));
  EXPECT_FALSE(driver_.Visible(kSdk, "install_start_card"));
  EXPECT_EQ(peer_.Next(true, 500ms), nullptr);
  EXPECT_TRUE(Until([&] { return !Reported("installer_launch_store").empty(); }));
  EXPECT_FALSE(engine_->ran_.load());
}

// A fetched detail of type 2 switches the title, name label and button to the run wording. It also
// sets the window title and the configured display name, and sets the app image to the icon saved
// as <pkg>.png. A snapshot of the window is saved under the test root.
TEST_F(SdkWindowTest, FetchedNameAndIconReachTheWindow) {
  const std::string pkg = "com.sdkwin.window." + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  Backend().WriteFile("icons/window.png", PngBytes(64));
  Backend().WriteScript(DetailScript(pkg, "云端<游戏>", Backend().Url("/icons/window.png"), 2));
  GlobalConfig::Instance().install_config.app_id = pkg;
  Open();
  EXPECT_TRUE(LabelIs("title_label", "是否运行【云端<游戏>】"));
  EXPECT_EQ(driver_.Text(kSdk, "app_name_label"), "云端<游戏>");
  EXPECT_EQ(driver_.Text(kSdk, "install_btn"), "运行");
  EXPECT_EQ(driver_.Title(kSdk), "云端<游戏>");
  const fs::path icon = platform::HostPath(MultiInst::GetTempDir(2)) / (pkg + ".png");
  EXPECT_EQ(driver_.BkImage(kSdk, "app_label"), icon.string());
  EXPECT_EQ(GlobalConfig::Instance().install_config.display_name.value_or(""), "云端<游戏>");
  EXPECT_TRUE(driver_.Snapshot(kSdk, root_.path() / "sdk_start.png"));
}

// A non-JSON answer and an answer whose icon is HTML both keep the default app image, and the
// window still authorizes and cancels. Each case resets the stop guard and clears the display
// name. No file remains in the temporary resources directory at the end.
TEST_F(SdkWindowTest, BadDetailsLeaveTheDefaultsAndAUsableWindow) {
  Backend().WriteFile("icons/page.png", "<html>no</html>");
  const struct {
    std::string app_id;
    json script;
  } cases[] = {
      {"com.sdkwin.bad.json", {{"body", "<html>"}}},
      {"com.sdkwin.bad.icon",
       DetailScript("com.sdkwin.bad.icon", "X", Backend().Url("/icons/page.png"), 1)[kAppDetailPath]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_id);
    Backend().WriteScript({{kAppDetailPath, c.script}});
    InstallWrapper::ResetStopGuardForTesting();
    GlobalConfig::Instance().install_config.app_id = c.app_id;
    GlobalConfig::Instance().install_config.display_name.reset();
    const size_t asked = Backend().RequestLog().size();
    Open();
    // The request count must grow past its value from before Open, which shows that the window
    // asked the backend.
    ASSERT_GT(Backend().RequestLog(asked + 1).size(), asked);
    if (c.app_id == "com.sdkwin.bad.icon") {
      EXPECT_TRUE(LabelIs("app_name_label", "X"));  // the result came, without an icon
    }
    EXPECT_EQ(driver_.BkImage(kSdk, "app_label"), "img/sdk_zvk.png");
    Authorize();
    ASSERT_TRUE(driver_.Click(kSdk, "cancel_btn"));
    EXPECT_TRUE(Closed());
    // Released here because Closed already joined the thread, so TearDown finds no window after
    // the last case.
    window_.reset();
  }
  EXPECT_TRUE(fs::is_empty(platform::HostPath(MultiInst::GetTempDir(2))));
}

}  // namespace
