/*
 * Supports the window tests. A global environment prepares the headless kit and the skin once per
 * process. UiTest::SetUp gives each test known settings and configuration, and StartWindow runs
 * the window's Exec on its own thread with a ScriptEngine that replays statuses the test queues.
 * The remaining helpers read back the report log, the opened URLs and the listener packets. The
 * engine's Run loop and the test thread share a mutex-guarded queue, while the window thread and
 * the test thread meet only through posted tasks and the exec_returned_ flag. StartWindow must
 * come before Status, Settle, OnWindow, DotImage and EndWindow, because each of them dereferences
 * window_.
 */
#include "ui_frontend/ui_test_util.h"

#include <fstream>

#include "common/util/product_env.h"
#include "global_config.h"
#include "platform/desktop/resources.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "platform/desktop/ui/skin.h"
#include "platform/desktop/ui/window.h"
#include "support/process_log.h"

namespace ui_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The kit once per process: headless, with the skin the installer embeds.
class KitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("DISPLAY");  // nothing here may reach a display
    quorvas_test::ProcessLogFile();
    ui::UseHeadlessBackend();
    // The skin zip comes from the test binary's own resources, so a build without the embedded
    // resource fails here once instead of in every test.
    auto zip = platform::FindResource(platform::SelfModule(), platform::kResourceSkinZip, platform::kResourceTypeZip);
    ASSERT_TRUE(zip.has_value());
    ASSERT_TRUE(ui::Skin::SetResourceZip(*zip));
  }
};
::testing::Environment* const kKitEnv = ::testing::AddGlobalTestEnvironment(new KitEnvironment);

// The log sits under the current root, so each test's root starts with no log. SetUp points
// /report/log_file at this same path.
fs::path ReportFile() { return platform::Root() / "report.jsonl"; }

}  // namespace

// Reads the log as one JSON value per line. A missing file gives an empty vector, and a line that
// does not parse, such as a truncated one, is skipped instead of throwing.
std::vector<json> Reports() {
  std::vector<json> out;
  std::ifstream in(ReportFile());
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a parse error yields a discarded value, not a throw.
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

std::vector<json> ReportsNamed(const std::string& name) {
  std::vector<json> out;
  for (json& r : Reports()) {
    // An event without a name compares as the empty string.
    if (r.value("name", "") == name) out.push_back(r);
  }
  return out;
}

int CountReports(const std::string& name, const std::map<std::string, std::string>& params) {
  int count = 0;
  for (const json& r : ReportsNamed(name)) {
    const json& p = r["params"];
    bool all = true;
    // Every pair must be present and equal to a JSON string, so a numeric 1 in the log does not
    // match "1". An empty params map counts every event of the name.
    for (const auto& [k, v] : params) all = all && p.contains(k) && p[k] == v;
    count += all ? 1 : 0;
  }
  return count;
}

// The check runs before the clock is read, so a check that is already true succeeds even with a
// zero limit. After each failed check the deadline is tested, then the loop sleeps 5 ms.
bool WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void WriteScript(const fs::path& path, const std::string& body) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// ---- engine ----

ScriptEngine::ScriptEngine(std::weak_ptr<IInstallNotify> notify, std::shared_ptr<EngineRecord> record,
                           size_t components)
    : InstallImpl(std::move(notify)), record_(std::move(record)) {
  // Sizes the base's component list to the count the test asks for. StartWindow passes 2 unless
  // told otherwise.
  components_.resize(components);
}

// Statuses are popped one at a time under the lock, then stored and told outside it, so Tell never
// runs with mutex_ held. A state of 8, 100 or 101 ends the run with 0. A Stop ends it with 102
// after entering 101.
int ScriptEngine::Run() {
  record_->run_started = true;
  for (;;) {
    InstallStatus status;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Reached only when stop_ is set and the queue is drained. Statuses queued before a Stop are
      // therefore still told first.
      if (queue_.empty()) break;
      status = queue_.front();
      queue_.pop_front();
    }
    state_.store(status.state);
    Tell(status);
    if (status.state == 8 || status.state == 100 || status.state == 101) {
      EnterFinalState(status.state);
      record_->run_returned = true;
      return 0;
    }
  }
  EnterFinalState(101);
  record_->run_returned = true;
  return 102;
}

// The count rises before the lock on every call, including calls made after Run has returned.
void ScriptEngine::Stop() {
  record_->stop_calls++;
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  cv_.notify_all();
}

// Statuses emitted after Run has returned stay queued and are never told.
void ScriptEngine::Emit(const InstallStatus& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(status);
  cv_.notify_all();
}

// ---- fixture ----

void UiTest::SetUp() {
  MultiInst::Init(L"Quorvas");
  ResetInstallStateForTesting();
  InstallWrapper::ResetStopGuardForTesting();
  platform::SetSetting("/report/log_file", ReportFile().string());
  // Backend requests of the group-config fetch fail at once.
  platform::SetSetting("/backend/production", "http://127.0.0.1:9");
  platform::SetSetting("/backend/test", "http://127.0.0.1:9");
  // The opener script appends its first argument as one line to this file, which OpenedUrls reads
  // back.
  opened_file_ = root_.path() / "opened.txt";
  const fs::path opener = root_.path() / "url-opener.sh";
  WriteScript(opener, "printf '%s\\n' \"$1\" >> '" + opened_file_.string() + "'");
  // The setting takes the script path in the window-side form, encoded as UTF-8.
  platform::SetSetting("/shell/url_opener", platform::ToUtf8(platform::WinPath(opener)));

  GlobalConfig& config = GlobalConfig::Instance();
  // Resetting to a default InstallConfig first drops any field a previous test set on the
  // singleton, for example install_priority or app_id.
  config.install_config = InstallConfig{};
  config.install_config.channel_id = 2000;
  config.install_config.pullup_type = 0;
  config.install_config.create_desktop_link = 0;
  config.install_config.create_start_menu_link = 0;
  config.install_config.auto_start_market = 0;
  config.exit_code.ResetForTesting();
  config.sdk_product = "AppKeep";
  config.install_action = 0;
  config.install_ui = 0;
  config.authorized = false;
  config.desktop_link_changed = false;
  config.carousel.clear();
  config.ssd_drive = 0;
  config.ssd_drives.clear();
  config.install_dir = L"C:\\Program Files\\Halcyte\\Quorvas";
}

void UiTest::TearDown() {
  // Waits up to the default 10 s. If Exec still has not returned, the thread is detached instead
  // of joined so teardown cannot hang, and the thread's own shared_ptr copy keeps the window
  // alive.
  if (window_ && !exec_returned_) {
    window_->Stop();
    WaitExecEnd();
  }
  if (exec_thread_.joinable()) {
    if (exec_returned_) {
      exec_thread_.join();
    } else {
      exec_thread_.detach();
    }
  }
  window_.reset();
  GlobalConfig::Instance().exit_code.ResetForTesting();
}

void UiTest::StartWindow(size_t components, bool wait_for_window) {
  window_ = InstallWrapper::Create<InstallWindow>();
  auto engine = std::make_unique<ScriptEngine>(window_, record_, components);
  // A raw pointer into the engine the window now owns. It is valid only while window_ holds that
  // engine.
  engine_ = engine.get();
  window_->SetEngine(std::move(engine));
  // The thread takes its own reference, so resetting window_ never destroys the window under a
  // running Exec.
  std::shared_ptr<InstallWindow> w = window_;
  exec_thread_ = std::thread([this, w] {
    w->Exec();
    exec_returned_ = true;
  });
  if (wait_for_window) {
    // A fatal assertion here returns from StartWindow early, and the test continues unless the
    // caller checks.
    ASSERT_TRUE(driver_.WaitForWindow(kInstallWindowClass, 5s));
  }
}

bool UiTest::WaitExecEnd(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!exec_returned_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // The flag is read once more after the loop, so a return right at the deadline still counts.
  return exec_returned_;
}

// Unlike TearDown, this asserts that Exec ends and always joins. It then clears exec_returned_,
// the stop guard and the exit code so a following StartWindow starts like a fresh test. record_
// and the report log are left as they are.
void UiTest::EndWindow() {
  if (window_ && !exec_returned_) window_->Stop();
  ASSERT_TRUE(WaitExecEnd());
  exec_thread_.join();
  window_.reset();
  exec_returned_ = false;
  InstallWrapper::ResetStopGuardForTesting();
  GlobalConfig::Instance().exit_code.ResetForTesting();
}

void UiTest::Status(int32_t state, std::optional<double> progress, std::optional<ComponentType> type) {
  // Goes through the window's notify entry instead of the engine queue, so it works before the
  // engine's Run has started.
  window_->NotifyInstallStatus(InstallStatus{state, type, progress, std::nullopt});
}

void UiTest::Settle() {
  // Posted after everything the test thread posted before, so it runs after them.
  std::atomic<bool> done{false};
  // The PostTask result is ignored, and after 5 s Settle returns silently whether or not the task
  // ran.
  window_->PostTask([&done] { done = true; });
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
}

std::string UiTest::DotImage(unsigned k) {
  std::string image;
  OnWindow([&] {
    // For k = 2 this looks up carousel_2_btn. When no such button exists, the image stays an empty
    // string.
    if (ui::Button* dot = window_->Find<ui::Button>("carousel_" + std::to_string(k) + "_btn")) image = dot->NormalImage();
  });
  return image;
}

std::vector<std::string> UiTest::OpenedUrls() {
  std::vector<std::string> out;
  std::ifstream in(opened_file_);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// ---- listener ----

Listener::Listener(const std::string& scope)
    : child_((quorvas_test::BinDir() / "quorvas-ipc").string(), {"listen", "VuzodAde", "--scope", scope}) {}

// Waits up to 5 s for the child to report ready.
bool Listener::Ready() { return child_.WaitReady(5s); }

std::optional<json> Listener::Next(std::chrono::milliseconds limit) {
  std::optional<std::string> line = child_.ReadLine(limit);
  if (!line) return std::nullopt;
  json j = json::parse(*line, nullptr, false);
  // A line that is not JSON gives nullopt, just like a timeout, and that line is consumed.
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace ui_test
