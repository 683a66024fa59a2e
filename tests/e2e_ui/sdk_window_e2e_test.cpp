// End to end under Xvfb: the real QuorvasInstaller with its windows on a private X server, the
// real local backend (the demo product, the app detail and the app icon), quorvas-ipc as the SDK
// peer listening on "VuzodAde" in both scopes, and xdotool clicking at the control rectangles the
// window kit writes to its trace file (QUORVAS_UI_TRACE).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stb_image_write.h"
#include "support/backend_process.h"
#include "support/files.h"
#include "support/installer_process.h"
#include "support/process_log.h"
#include "support/test_root.h"
#include "support/xvfb.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using quorvas_test::BackendProcess;
using quorvas_test::BinDir;
using quorvas_test::ReadFile;
using quorvas_test::RunTool;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;
using quorvas_test::XvfbSession;

constexpr char kSdkClass[] = "quorvas_install_sdk";
constexpr char kBoxClass[] = "quorvas_install_messagebox";
constexpr char kAppId[] = "com.halcyte.e2e.garden";
constexpr char kAppName[] = "星际花园";

// A child process with its output in a file; killed and reaped when the object goes.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit code, or nothing when it has not ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!code_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

bool WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

std::vector<json> JsonLines(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    json value = json::parse(line, nullptr, false);
    if (!value.is_discarded()) lines.push_back(std::move(value));
  }
  return lines;
}

std::string PngBytes(int side) {
  std::vector<unsigned char> pixels(static_cast<size_t>(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      unsigned char* p = &pixels[(static_cast<size_t>(y) * side + x) * 4];
      p[0] = static_cast<unsigned char>(40 + 200 * x / side);
      p[1] = static_cast<unsigned char>(180 - 120 * y / side);
      p[2] = 220;
      p[3] = 255;
    }
  }
  std::string bytes;
  stbi_write_png_to_func(
      [](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
      &bytes, side, side, 4, pixels.data(), side * 4);
  return bytes;
}

struct Layout {
  uint32_t window = 0;
  int x = 0, y = 0;
  json controls;
};

class E2eUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVAS_START_XVFB_OR_SKIP(x_, /*wm=*/true);
    ASSERT_TRUE(backend_.ok());
    trace_ = scratch_.path() / "ui-trace.jsonl";
    ::setenv("QUORVAS_UI_TRACE", trace_.c_str(), 1);
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    reports_ = scratch_.path() / "reports.jsonl";
    ::setenv("QUORVAS_REPORT_LOG", reports_.c_str(), 1);
    shots_ = std::getenv("QUORVAS_SCREENSHOT_DIR") ? fs::path(std::getenv("QUORVAS_SCREENSHOT_DIR"))
                                                   : scratch_.path() / "shots";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    ::unsetenv("QUORVAS_UI_TRACE");
    ::unsetenv("QUORVAS_FAKE_LOG");
    ::unsetenv("QUORVAS_REPORT_LOG");
  }

  void ServeApp() {
    backend_.WriteFile("icons/garden.png", PngBytes(104));
    const json detail = {{"pkg_name", kAppId},
                         {"app_name", kAppName},
                         {"icon", backend_.Url("/icons/garden.png")},
                         {"downloader_icon", backend_.Url("/icons/garden.png")},
                         {"game_type", 1}};
    backend_.WriteFile("app_detail/" + std::string(kAppId) + ".json", detail.dump());
  }

  // The SDK peer: quorvas-ipc listening on "VuzodAde" in one scope.
  std::unique_ptr<Child> Listen(const std::string& scope) {
    const fs::path out = scratch_.path() / ("peer-" + scope + ".jsonl");
    auto child = std::make_unique<Child>(
        std::vector<std::string>{(BinDir() / "quorvas-ipc").string(), "listen", "VuzodAde", "--scope", scope,
                                 "--timeout-ms", "180000"},
        out);
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(out.string() + ".err").find("ready") != std::string::npos; }, 10s));
    return child;
  }
  // The 80005 records the peer of that scope has printed, their data parsed.
  std::vector<json> PeerStates(const std::string& scope) {
    std::vector<json> states;
    for (const json& packet : JsonLines(scratch_.path() / ("peer-" + scope + ".jsonl"))) {
      if (packet.value("msg_id", 0) != 80005 || !packet["data"].is_string()) continue;
      states.push_back(json::parse(packet["data"].get<std::string>(), nullptr, false));
    }
    return states;
  }
  bool PeerSaw(const std::string& scope, const std::string& state) {
    for (const json& s : PeerStates(scope)) {
      if (s.value("state", "") == state) return true;
    }
    return false;
  }

  std::unique_ptr<Child> StartInstaller(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> all = {(BinDir() / "QuorvasInstaller").string()};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Child>(all, scratch_.path() / (name + ".out"));
  }

  // The last layout the kit traced for a window of `cls` (with its id, when given).
  std::optional<Layout> LastLayout(const std::string& cls, uint32_t window = 0) {
    std::optional<Layout> last;
    for (const json& e : JsonLines(trace_)) {
      if (e.value("event", "") != "layout" || e.value("class", "") != cls) continue;
      if (window != 0 && e.value("window", 0u) != window) continue;
      last = Layout{e.value("window", 0u), e.value("x", 0), e.value("y", 0), e.value("controls", json::array())};
    }
    return last;
  }
  std::optional<Layout> WaitLayout(const std::string& cls, uint32_t window = 0) {
    std::optional<Layout> layout;
    WaitUntil([&] { return (layout = LastLayout(cls, window)).has_value(); });
    return layout;
  }
  int ClicksSeen(const std::string& cls, const std::string& control) {
    int n = 0;
    for (const json& e : JsonLines(trace_)) {
      if (e.value("event", "") == "click" && e.value("class", "") == cls && e.value("control", "") == control) ++n;
    }
    return n;
  }
  // Clicks the centre of a control as a user would, until the kit reports the click (a disabled
  // control takes none; the layout trace is not rewritten when only the enabled state changes).
  bool ClickControl(const std::string& cls, const std::string& control, uint32_t window = 0) {
    std::optional<Layout> layout;
    const json* target = nullptr;
    const bool shown = WaitUntil([&] {
      layout = LastLayout(cls, window);
      if (!layout) return false;
      for (const json& c : layout->controls) {
        if (c.value("name", "") == control && c.value("visible", false)) target = &c;
      }
      return target != nullptr;
    });
    if (!shown) {
      ADD_FAILURE() << control << " never shown; last layout: " << (layout ? layout->controls.dump() : "none");
      return false;
    }
    // Window coordinates: the window manager may have placed the window after its last layout.
    const std::string x = std::to_string(target->value("x", 0) + target->value("w", 0) / 2);
    const std::string y = std::to_string(target->value("y", 0) + target->value("h", 0) / 2);
    const int before = ClicksSeen(cls, control);
    // An option toggles on every click, so it is clicked once and given all the time; a button is
    // clicked again while it takes none (still disabled).
    const bool toggles = control.find("_option") != std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(RunTool({"xdotool", "mousemove", "--window", std::to_string(layout->window), x, y}).exit_code, 0);
      EXPECT_EQ(RunTool({"xdotool", "click", "1"}).exit_code, 0);
      if (WaitUntil([&] { return ClicksSeen(cls, control) > before; }, toggles ? 30s : 3s)) return true;
    }
    std::string clicks;
    for (const json& e : JsonLines(trace_)) {
      if (e.value("event", "") == "click") clicks += e.dump() + "\n";
    }
    Screenshot(layout->window, "failed_click_" + control + ".png");
    ADD_FAILURE() << control << " never took a click; clicks so far:\n" << clicks;
    return false;
  }
  void Screenshot(uint32_t window, const std::string& file) {
    const auto shot = RunTool({"import", "-window", std::to_string(window), (shots_ / file).string()});
    EXPECT_EQ(shot.exit_code, 0) << "import failed";
  }
  std::string Log() { return quorvas_test::InstallerLog(); }
  std::string Diagnostics(const std::string& name) {
    return "--- output ---\n" + ReadFile(scratch_.path() / (name + ".out")) + "\n--- log ---\n" + Log();
  }

  XvfbSession x_;
  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
  fs::path trace_;
  fs::path shots_;
  fs::path reports_;
};

TEST_F(E2eUiTest, SdkWindowShowsTheAppInstallsOnClickAndTellsThePeer) {
  ServeApp();
  auto global = Listen("global");
  auto local = Listen("local");
  auto installer = StartInstaller({"--install-ui=1", "--engine-type=1", "--pullup-type=0",
                                   std::string("--app-id=") + kAppId, "--sdk-product=AppKeep"},
                                  "sdk");
  ASSERT_TRUE(installer->started());
  const std::optional<Layout> first = WaitLayout(kSdkClass);
  ASSERT_TRUE(first) << Diagnostics("sdk");
  // The fetched name reaches the window (the worker posts it), then the icon beside it.
  ASSERT_TRUE(WaitUntil([&] { return Log().find(std::string("FetchAppDetail display_name:") + kAppName) != std::string::npos; }))
      << Diagnostics("sdk");
  std::this_thread::sleep_for(500ms);  // one more paint after the posted detail
  Screenshot(first->window, "sdk_start_card.png");
  const auto found = RunTool({"xdotool", "search", "--classname", kSdkClass});
  EXPECT_NE(found.output.find(std::to_string(first->window)), std::string::npos) << found.output;
  EXPECT_TRUE(PeerStates("global").empty());

  ASSERT_TRUE(ClickControl(kSdkClass, "authorize_option"));
  ASSERT_TRUE(ClickControl(kSdkClass, "install_btn"));
  ASSERT_TRUE(WaitUntil([&] { return PeerSaw("global", "start_install") && PeerSaw("local", "start_install"); }))
      << Diagnostics("sdk");
  for (const std::string scope : {"global", "local"}) {
    const json start = PeerStates(scope).front();
    EXPECT_EQ(start, json({{"hwnd", static_cast<int32_t>(first->window)}, {"product_id", "AppKeep"},
                           {"state", "start_install"}}))
        << scope;
  }
  const std::optional<int> code = installer->Wait(120s);
  ASSERT_TRUE(code) << Diagnostics("sdk");
  EXPECT_EQ(*code, 0) << Diagnostics("sdk");
  EXPECT_TRUE(WaitUntil([&] { return PeerSaw("global", "end_install") && PeerSaw("local", "end_install"); }, 10s));
  const std::vector<json> states = PeerStates("global");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1], json({{"product_id", "AppKeep"}, {"state", "end_install"}}));
  EXPECT_EQ(Log().find("FetchAppDetail get icon failed"), std::string::npos);
}

TEST_F(E2eUiTest, SecondInstallerShowsTheNoticeAndRaisesTheFirst) {
  auto first = StartInstaller({"--install-ui=1", "--engine-type=1", "--pullup-type=0", "--sdk-product=AppKeep"},
                              "first");
  const std::optional<Layout> first_layout = WaitLayout(kSdkClass);
  ASSERT_TRUE(first_layout) << Diagnostics("first");
  // Someone else takes the focus from the first installer's window.
  ASSERT_EQ(RunTool({"xdotool", "windowminimize", "--sync", std::to_string(first_layout->window)}).exit_code, 0);

  auto second = StartInstaller({"--install-ui=1", "--sdk-product=AppKeep"}, "second");
  const std::optional<Layout> box = WaitLayout(kBoxClass);
  ASSERT_TRUE(box) << Diagnostics("second");
  std::this_thread::sleep_for(300ms);
  Screenshot(box->window, "second_installer_notice.png");
  ASSERT_TRUE(ClickControl(kBoxClass, "confirm_btn"));
  const std::optional<int> code = second->Wait(30s);
  ASSERT_TRUE(code) << Diagnostics("second");
  EXPECT_EQ(*code, 0);
  // The first installer's window is shown again and active.
  EXPECT_TRUE(WaitUntil([&] {
    const auto active = RunTool({"xdotool", "getactivewindow"});
    return active.exit_code == 0 && active.output.find(std::to_string(first_layout->window)) != std::string::npos;
  }, 10s));
  bool reported_101 = false;
  for (const json& event : JsonLines(reports_)) {
    if (event.value("name", "") == "qx_error" && event["params"].value("error_code", "") == "101") reported_101 = true;
  }
  EXPECT_TRUE(reported_101) << ReadFile(reports_);
}

TEST_F(E2eUiTest, QuitDuringTheInstallCancelsIt) {
  // Slow downloads keep the engine busy while the user quits.
  backend_.WriteFaults({{"*", {{"rate", 20000}}}});
  auto global = Listen("global");
  auto local = Listen("local");
  auto installer = StartInstaller({"--install-ui=1", "--engine-type=1", "--pullup-type=0", "--sdk-product=AppKeep"},
                                  "quit");
  const std::optional<Layout> window = WaitLayout(kSdkClass);
  ASSERT_TRUE(window) << Diagnostics("quit");
  ASSERT_TRUE(ClickControl(kSdkClass, "authorize_option"));
  ASSERT_TRUE(ClickControl(kSdkClass, "install_btn"));
  ASSERT_TRUE(WaitUntil([&] { return PeerSaw("global", "start_install"); })) << Diagnostics("quit");
  ASSERT_TRUE(WaitUntil([&] { return Log().find("正在下载") != std::string::npos || !PeerStates("global").empty(); }));
  ASSERT_TRUE(ClickControl(kSdkClass, "close_btn"));
  const std::optional<Layout> box = WaitLayout(kBoxClass);
  ASSERT_TRUE(box) << Diagnostics("quit");
  std::this_thread::sleep_for(300ms);
  Screenshot(box->window, "sdk_window_quit_box.png");
  ASSERT_TRUE(ClickControl(kBoxClass, "confirm_btn"));
  const std::optional<int> code = installer->Wait(60s);
  ASSERT_TRUE(code) << Diagnostics("quit");
  EXPECT_EQ(*code, 102) << Diagnostics("quit");
  EXPECT_TRUE(WaitUntil([&] { return PeerSaw("global", "cancel_install") && PeerSaw("local", "cancel_install"); }, 10s));
  EXPECT_FALSE(PeerSaw("global", "end_install"));
}

TEST_F(E2eUiTest, WithoutADisplayAWindowRunFallsBackToSilentWithOneLogLine) {
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  auto installer = StartInstaller({"--install-ui=1", "--engine-type=1", "--pullup-type=0"}, "nodisplay");
  const std::optional<int> code = installer->Wait(120s);
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(code) << Diagnostics("nodisplay");
  EXPECT_EQ(*code, 0) << Diagnostics("nodisplay");
  const std::string log = Log();
  EXPECT_EQ(quorvas_test::LogWatch::Occurrences(log, "running without a window"), 1u) << log;
  const size_t at = log.find("no display for the installer window (");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("DISPLAY is not set"), std::string::npos) << line;
  EXPECT_EQ(log.find("[ui]"), std::string::npos) << log;
}

}  // namespace
