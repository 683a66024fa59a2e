// End to end under Xvfb: the real QuorvasInstaller with its windows on a private X server, the
// real local backend (the demo product, the app detail and the app icon), quorvas-ipc as the SDK
// peer listening on "VuzodAde" in both scopes, and xdotool clicking at the control rectangles the
// window kit writes to its trace file (QUORVAS_UI_TRACE).
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
#include "support/spawned_process.h"
#include "support/test_root.h"
#include "support/ui_trace.h"
#include "support/wait_for.h"
#include "support/xvfb.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using quorvas_test::BackendProcess;
using quorvas_test::BinDir;
using quorvas_test::ReadFile;
using quorvas_test::ReadJsonLines;
using quorvas_test::RunTool;
using quorvas_test::SpawnedProcess;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;
using quorvas_test::TracedLayout;
using quorvas_test::WaitFor;
using quorvas_test::XvfbSession;

// Class name of the SDK window; the trace is keyed by it and xdotool finds the window by it, so
// both lookups need the same string.
constexpr char kSdkClass[] = "quorvas_install_sdk";
// Class of the message box that both the second-installer notice and the quit question are traced
// under.
constexpr char kBoxClass[] = "quorvas_install_messagebox";
// One id ties together the detail file's name, its pkg_name field and the --app-id argument, so
// the installer's request lands on the file ServeApp writes.
constexpr char kAppId[] = "com.halcyte.e2e.garden";
// Matched byte for byte against the installer's log after the display_name: marker, so it must
// equal the app_name served.
constexpr char kAppName[] = "星际花园";

// Builds a side×side RGBA gradient and encodes it as PNG in memory. For side 104, red runs from 40
// at x=0 to 40+200*103/104 = 238 at x=103, and green from 180 at y=0 down to 180-118 = 62 at
// y=103; blue is fixed at 220 and alpha is opaque.
std::string PngBytes(int side) {
  // Sized in size_t so that side*side*4 is computed without int arithmetic.
  std::vector<unsigned char> pixels(static_cast<size_t>(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Row-major with four bytes per pixel; the same layout is described by the side*4 row stride
      // passed to the encoder.
      unsigned char* p = &pixels[(static_cast<size_t>(y) * side + x) * 4];
      p[0] = static_cast<unsigned char>(40 + 200 * x / side);
      p[1] = static_cast<unsigned char>(180 - 120 * y / side);
      p[2] = 220;
      p[3] = 255;
    }
  }
  std::string bytes;
  // stb hands the encoded PNG to the callback in chunks, and each chunk is appended to bytes,
  // which is passed in as the opaque pointer.
  stbi_write_png_to_func(
      [](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
      &bytes, side, side, 4, pixels.data(), side * 4);
  return bytes;
}

// Each test gets its own X server, temporary root, scratch folder, demo backend and UI trace.
// SetUp points the installer at the trace, fake log and report files through the environment, and
// TearDown removes those variables so later tests start clean.
class E2eUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVAS_START_XVFB_OR_SKIP(x_, /*wm=*/true);
    ASSERT_TRUE(backend_.ok());
    ::setenv("QUORVAS_UI_TRACE", trace_.file().c_str(), 1);
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    // The installer's reported events land here; the second-installer test looks in this file for
    // its error event.
    reports_ = scratch_.path() / "reports.jsonl";
    ::setenv("QUORVAS_REPORT_LOG", reports_.c_str(), 1);
    // Any set QUORVAS_SCREENSHOT_DIR, even an empty one, wins over the scratch subfolder.
    shots_ = std::getenv("QUORVAS_SCREENSHOT_DIR") ? fs::path(std::getenv("QUORVAS_SCREENSHOT_DIR"))
                                                   : scratch_.path() / "shots";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    ::unsetenv("QUORVAS_UI_TRACE");
    ::unsetenv("QUORVAS_FAKE_LOG");
    ::unsetenv("QUORVAS_REPORT_LOG");
  }

  // Serves a 104-pixel icon and the app detail that points both icon fields at it; the detail file
  // is named after the app id.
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
  std::unique_ptr<SpawnedProcess> Listen(const std::string& scope) {
    // The peer's stdout is this JSON-lines file and its stderr the same path plus .err, where
    // readiness is announced. A peer that is not ready within 10 s fails the test but is still
    // returned.
    const fs::path out = scratch_.path() / ("peer-" + scope + ".jsonl");
    auto child = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{(BinDir() / "quorvas-ipc").string(), "listen", "VuzodAde", "--scope", scope,
                                 "--timeout-ms", "180000"},
        out);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(out.string() + ".err").find("ready") != std::string::npos; }, 10s));
    return child;
  }
  // The 80005 records the peer of that scope has printed, their data parsed.
  std::vector<json> PeerStates(const std::string& scope) {
    std::vector<json> states;
    // Rereads the whole file on each call, so the result always holds every record so far, in
    // arrival order. The data field is itself JSON carried in a string.
    for (const json& packet : ReadJsonLines(scratch_.path() / ("peer-" + scope + ".jsonl"))) {
      if (packet.value("msg_id", 0) != 80005 || !packet["data"].is_string()) continue;
      states.push_back(json::parse(packet["data"].get<std::string>(), nullptr, false));
    }
    return states;
  }
  // Ignores order and count; any record with that state is enough.
  bool PeerSaw(const std::string& scope, const std::string& state) {
    for (const json& s : PeerStates(scope)) {
      if (s.value("state", "") == state) return true;
    }
    return false;
  }

  // The name picks the output file that Diagnostics(name) later reads; callers check started()
  // themselves.
  std::unique_ptr<SpawnedProcess> StartInstaller(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> all = {(BinDir() / "QuorvasInstaller").string()};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<SpawnedProcess>(all, scratch_.path() / (name + ".out"));
  }

  // Captures the X window with ImageMagick's import into shots_; a failed capture is reported but
  // does not stop the test.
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
  // Declared before trace_ because trace_'s initializer reads scratch_.path(), and members are
  // built in declaration order.
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
  quorvas_test::UiTrace trace_{scratch_.path() / "ui-trace.jsonl"};
  fs::path shots_;
  fs::path reports_;
};

// Both scopes must see start_install carrying the window and product, then end_install without the
// window, and nothing else.
TEST_F(E2eUiTest, SdkWindowShowsTheAppInstallsOnClickAndTellsThePeer) {
  ServeApp();
  auto global = Listen("global");
  auto local = Listen("local");
  auto installer = StartInstaller({"--install-ui=1", "--engine-type=1", "--pullup-type=0",
                                   std::string("--app-id=") + kAppId, "--sdk-product=AppKeep"},
                                  "sdk");
  ASSERT_TRUE(installer->started());
  const std::optional<TracedLayout> first = trace_.WaitLayout(kSdkClass);
  ASSERT_TRUE(first) << Diagnostics("sdk");
  // The fetched name reaches the window (the worker posts it), then the icon beside it.
  ASSERT_TRUE(WaitFor([&] { return Log().find(std::string("FetchAppDetail display_name:") + kAppName) != std::string::npos; }, 30s))
      << Diagnostics("sdk");
  // The log line comes before the window repaints with the posted name, so the screenshot waits a
  // little longer.
  std::this_thread::sleep_for(500ms);  // one more paint after the posted detail
  Screenshot(first->window, "sdk_start_card.png");
  const auto found = RunTool({"xdotool", "search", "--classname", kSdkClass});
  EXPECT_NE(found.output.find(std::to_string(first->window)), std::string::npos) << found.output;
  // Nothing may reach the peer before the install button is clicked.
  EXPECT_TRUE(PeerStates("global").empty());

  ASSERT_TRUE(trace_.Click(kSdkClass, "authorize_option"));
  ASSERT_TRUE(trace_.Click(kSdkClass, "install_btn"));
  ASSERT_TRUE(WaitFor([&] { return PeerSaw("global", "start_install") && PeerSaw("local", "start_install"); }, 30s))
      << Diagnostics("sdk");
  // front() is start_install, since the peer saw nothing before the click.
  for (const std::string scope : {"global", "local"}) {
    const json start = PeerStates(scope).front();
    // The hwnd sent to the peer is the X window id narrowed to a signed 32-bit value.
    EXPECT_EQ(start, json({{"hwnd", static_cast<int32_t>(first->window)}, {"product_id", "AppKeep"},
                           {"state", "start_install"}}))
        << scope;
  }
  const std::optional<int> code = installer->Wait(120s);
  ASSERT_TRUE(code) << Diagnostics("sdk");
  EXPECT_EQ(*code, 0) << Diagnostics("sdk");
  EXPECT_TRUE(WaitFor([&] { return PeerSaw("global", "end_install") && PeerSaw("local", "end_install"); }, 10s));
  const std::vector<json> states = PeerStates("global");
  // Exactly two records: a third state between start and end would fail here.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1], json({{"product_id", "AppKeep"}, {"state", "end_install"}}));
  EXPECT_EQ(Log().find("FetchAppDetail get icon failed"), std::string::npos);
}

// A second run of the same SDK product must show a notice, exit 0 once it is confirmed, bring the
// minimized first window back as the active one and report error 101.
TEST_F(E2eUiTest, SecondInstallerShowsTheNoticeAndRaisesTheFirst) {
  auto first = StartInstaller({"--install-ui=1", "--engine-type=1", "--pullup-type=0", "--sdk-product=AppKeep"},
                              "first");
  const std::optional<TracedLayout> first_layout = trace_.WaitLayout(kSdkClass);
  ASSERT_TRUE(first_layout) << Diagnostics("first");
  // Someone else takes the focus from the first installer's window.
  ASSERT_EQ(RunTool({"xdotool", "windowminimize", "--sync", std::to_string(first_layout->window)}).exit_code, 0);

  auto second = StartInstaller({"--install-ui=1", "--sdk-product=AppKeep"}, "second");
  const std::optional<TracedLayout> box = trace_.WaitLayout(kBoxClass);
  ASSERT_TRUE(box) << Diagnostics("second");
  std::this_thread::sleep_for(300ms);
  Screenshot(box->window, "second_installer_notice.png");
  ASSERT_TRUE(trace_.Click(kBoxClass, "confirm_btn"));
  const std::optional<int> code = second->Wait(30s);
  ASSERT_TRUE(code) << Diagnostics("second");
  EXPECT_EQ(*code, 0);
  // The first installer's window is shown again and active.
  EXPECT_TRUE(WaitFor([&] {
    const auto active = RunTool({"xdotool", "getactivewindow"});
    return active.exit_code == 0 && active.output.find(std::to_string(first_layout->window)) != std::string::npos;
  }, 10s));
  bool reported_101 = false;
  for (const json& event : ReadJsonLines(reports_)) {
    // error_code is compared as the string "101", not as a number.
    if (event.value("name", "") == "qx_error" && event["params"].value("error_code", "") == "101") reported_101 = true;
  }
  EXPECT_TRUE(reported_101) << ReadFile(reports_);
}

// At 20000 the downloads are throttled across all paths so the install is still running when quit
// is confirmed; the run must end with 102 and tell both peers it was cancelled.
TEST_F(E2eUiTest, QuitDuringTheInstallCancelsIt) {
  // Slow downloads keep the engine busy while the user quits.
  backend_.WriteFaults({{"*", {{"rate", 20000}}}});
  auto global = Listen("global");
  auto local = Listen("local");
  auto installer = StartInstaller({"--install-ui=1", "--engine-type=1", "--pullup-type=0", "--sdk-product=AppKeep"},
                                  "quit");
  const std::optional<TracedLayout> window = trace_.WaitLayout(kSdkClass);
  ASSERT_TRUE(window) << Diagnostics("quit");
  ASSERT_TRUE(trace_.Click(kSdkClass, "authorize_option"));
  ASSERT_TRUE(trace_.Click(kSdkClass, "install_btn"));
  ASSERT_TRUE(WaitFor([&] { return PeerSaw("global", "start_install"); }, 30s)) << Diagnostics("quit");
  ASSERT_TRUE(WaitFor([&] { return Log().find("正在下载") != std::string::npos || !PeerStates("global").empty(); }, 30s));
  ASSERT_TRUE(trace_.Click(kSdkClass, "close_btn"));
  const std::optional<TracedLayout> box = trace_.WaitLayout(kBoxClass);
  ASSERT_TRUE(box) << Diagnostics("quit");
  std::this_thread::sleep_for(300ms);
  Screenshot(box->window, "sdk_window_quit_box.png");
  ASSERT_TRUE(trace_.Click(kBoxClass, "confirm_btn"));
  const std::optional<int> code = installer->Wait(60s);
  ASSERT_TRUE(code) << Diagnostics("quit");
  EXPECT_EQ(*code, 102) << Diagnostics("quit");
  EXPECT_TRUE(WaitFor([&] { return PeerSaw("global", "cancel_install") && PeerSaw("local", "cancel_install"); }, 10s));
  // A cancelled run never reports the end of an install.
  EXPECT_FALSE(PeerSaw("global", "end_install"));
}

// With DISPLAY unset, a windowed run must still install, say once that it runs without a window,
// give the reason and write no [ui] line.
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
  // When no newline follows, find gives npos and substr stops at the end of the log.
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("DISPLAY is not set"), std::string::npos) << line;
  EXPECT_EQ(log.find("[ui]"), std::string::npos) << log;
}

}  // namespace
