// End to end under Xvfb: the real QuorvasInstaller with its main window on a private X server,
// against the real local backend serving two components of the demo product, with xdotool
// clicking at the control rectangles of the kit's trace file (QUORVAS_UI_TRACE) and pixel probes
// of the window as the X server shows it. The store is quorvas-fake, which records its command
// line.
//
// With QUORVAS_UI_SNAPSHOT_DIR set, the pictures of the window and its boxes are also written
// there under the names of docs/ui (main_start_x11.png, ...); otherwise nothing outside the
// scratch folder is written.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/win_util.h"
#include "platform/files/root.h"
#include "support/backend_process.h"
#include "support/fake_x_display.h"
#include "support/files.h"
#include "support/installer_process.h"
#include "support/spawned_process.h"
#include "support/test_root.h"
#include "support/ui_trace.h"
#include "support/wait_for.h"
#include "support/window_image.h"
#include "support/xvfb.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using quorvas_test::BackendProcess;
using quorvas_test::BinDir;
using quorvas_test::PixelRect;
using quorvas_test::ReadFile;
using quorvas_test::ReadJsonLines;
using quorvas_test::Rgb;
using quorvas_test::RunTool;
using quorvas_test::SpawnedProcess;
using quorvas_test::TempDir;
using quorvas_test::TempRoot;
using quorvas_test::TracedLayout;
using quorvas_test::WaitFor;
using quorvas_test::WindowImage;
using quorvas_test::XvfbSession;

constexpr char kMain[] = "quorvas_install";
constexpr char kBox[] = "quorvas_install_messagebox";
constexpr char kStoreFile[] = "C:\\Program Files\\Halcyte\\Quorvas\\Application\\5.0.0.1\\QuorvasStore.exe";
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Halcyte\\Quorvas";
constexpr int kCustomHeight = 580;  // the window with the custom options open

// Colours of the skin and of the window's texts.
constexpr Rgb kProgressFill{0x00, 0x80, 0xFF};
constexpr Rgb kErrorText{0xFF, 0x00, 0x55};
// Xvfb shows an area of a window that has not been painted since it was uncovered as black; the
// skin draws a few black pixels at most.
constexpr Rgb kUnpainted{0, 0, 0};
constexpr int kUnpaintedAllowance = 500;
constexpr int kGlyphWidth = 14;  // a CJK glyph of the installing card's label font

PixelRect RectOf(const TracedLayout& layout, const std::string& control) {
  const json* c = layout.Control(control);
  if (c == nullptr) return {};
  return {c->value("x", 0), c->value("y", 0), c->value("w", 0), c->value("h", 0)};
}

class MainWindowE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVAS_START_XVFB_OR_SKIP(x_, /*wm=*/true);
    ASSERT_TRUE(backend_.ok());
    // Two components: the application (with the store) and the box.
    json list = json::parse(ReadFile(backend_.files_dir() / "client_update.json"), nullptr, false);
    ASSERT_TRUE(list.is_object() && list["components"].is_array());
    json kept = json::array();
    for (const json& component : list["components"]) {
      if (component.value("name", "") != "Image") kept.push_back(component);
    }
    ASSERT_EQ(kept.size(), 2u);
    list["components"] = kept;
    backend_.WriteFile("client_update.json", list.dump(2));

    ::setenv("QUORVAS_UI_TRACE", trace_.file().c_str(), 1);
    ::setenv("QUORVAS_FAKE_LOG", (scratch_.path() / "fake.log").c_str(), 1);
    if (const char* dir = std::getenv("QUORVAS_UI_SNAPSHOT_DIR"); dir != nullptr && *dir != '\0') {
      snapshots_ = dir;
      fs::create_directories(snapshots_);
    }
  }
  void TearDown() override {
    ::unsetenv("QUORVAS_UI_TRACE");
    ::unsetenv("QUORVAS_FAKE_LOG");
    ::unsetenv("QUORVAS_FOLDER_PICKER");
  }

  std::unique_ptr<SpawnedProcess> StartInstaller(const std::vector<std::string>& args) {
    std::vector<std::string> all = {(BinDir() / "QuorvasInstaller").string()};
    all.insert(all.end(), args.begin(), args.end());
    auto installer = std::make_unique<SpawnedProcess>(all, scratch_.path() / "installer.out");
    EXPECT_TRUE(installer->started());
    return installer;
  }

  // Captures the window until it is painted all over and `ready` holds for the picture (the window
  // paints after its layout is traced, and again after every change or exposure); that picture, kept as `name` in the scratch folder
  // and, for a review picture when pictures are asked for, in the snapshot folder.
  std::optional<WindowImage> WaitPicture(uint32_t window, const std::string& name,
                                         const std::function<bool(const WindowImage&)>& ready,
                                         bool review_picture = true) {
    const fs::path png = scratch_.path() / name;
    std::optional<WindowImage> image;
    const bool seen = WaitFor(
        [&] {
          image = quorvas_test::CaptureWindow(window, png);
          return image && image->Count({0, 0, image->width, image->height}, kUnpainted, 0) <= kUnpaintedAllowance &&
                 ready(*image);
        },
        30s);
    if (!seen) {
      std::string last = "no picture";
      if (image) {
        last = std::to_string(image->width) + "x" + std::to_string(image->height) + ", " +
               std::to_string(image->Count({0, 0, image->width, image->height}, kUnpainted, 0)) + " unpainted pixels";
      }
      ADD_FAILURE() << name << ": the window never showed what was waited for (last: " << last << ")\n"
                    << Diagnostics();
      return std::nullopt;
    }
    if (review_picture && !snapshots_.empty()) {
      std::error_code ec;
      fs::copy_file(png, snapshots_ / name, fs::copy_options::overwrite_existing, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    return image;
  }

  // The fake store in the versioned folder the application's setup fills: its setup only touches
  // the file, so the program stays and records how the installer starts it.
  void PlaceStoreStub() {
    const fs::path store = platform::HostPath(std::string(kStoreFile));
    fs::create_directories(store.parent_path());
    fs::copy_file(BinDir() / "quorvas-fake", store, fs::copy_options::overwrite_existing);
  }
  std::vector<json> StoreRuns() {
    std::vector<json> runs;
    for (json& record : ReadJsonLines(scratch_.path() / "fake.log")) {
      if (record.value("name", "") == "QuorvasStore.exe") runs.push_back(std::move(record));
    }
    return runs;
  }

  // Consent, then the install button; answers the layout of the installing card.
  std::optional<TracedLayout> ConsentAndInstall() {
    if (!trace_.Click(kMain, "authorize_option") || !trace_.Click(kMain, "install_btn")) return std::nullopt;
    std::optional<TracedLayout> layout = trace_.WaitShown(kMain, "installing_card");
    EXPECT_TRUE(layout) << Diagnostics();
    return layout;
  }

  bool ShowedCompleteCard() {
    for (const json& e : ReadJsonLines(trace_.file())) {
      if (e.value("event", "") != "layout") continue;
      for (const json& c : e.value("controls", json::array())) {
        if (c.value("name", "") == "install_complete_card" && c.value("visible", false)) return true;
      }
    }
    return false;
  }

  std::string Diagnostics() {
    return "--- output ---\n" + ReadFile(scratch_.path() / "installer.out") + ReadFile(scratch_.path() / "installer.out.err") +
           "\n--- log ---\n" + quorvas_test::InstallerLog();
  }

  XvfbSession x_;
  TempRoot root_;
  TempDir scratch_;
  BackendProcess backend_{BackendProcess::Options{.extra_args = {"--demo"}}};
  quorvas_test::UiTrace trace_{scratch_.path() / "ui-trace.jsonl"};
  fs::path snapshots_;
};

TEST_F(MainWindowE2eTest, InstallsOnClickShowsProgressClosesAndStartsTheStore) {
  PlaceStoreStub();
  // Slow archives keep the installing card on the screen while they download.
  backend_.WriteFaults({{"/Application.7z", {{"rate", 1500000}}}, {"/QuorvasBox.7z", {{"rate", 1500000}}}});
  auto installer = StartInstaller({"--engine-type=1", "--pullup-type=1"});
  const std::optional<TracedLayout> start = trace_.WaitShown(kMain, "install_btn");
  ASSERT_TRUE(start) << Diagnostics();
  EXPECT_TRUE(start->Visible("install_start_card"));
  EXPECT_FALSE(start->Visible("installing_card"));
  ASSERT_TRUE(WaitPicture(start->window, "main_start_x11.png", [&](const WindowImage& shot) {
    return shot.Colours(RectOf(*start, "install_btn")) > 8;
  }));

  const std::optional<TracedLayout> installing = ConsentAndInstall();
  ASSERT_TRUE(installing);
  EXPECT_FALSE(installing->Visible("install_start_card"));
  EXPECT_TRUE(installing->Visible("installing_progress"));
  // The bar fills as the archives come in.
  const PixelRect bar = RectOf(*installing, "installing_progress");
  ASSERT_GT(bar.w, 0);
  ASSERT_TRUE(WaitPicture(installing->window, "main_installing_x11.png", [&](const WindowImage& shot) {
    return shot.Count(bar, kProgressFill) > 0;
  })) << Diagnostics();

  const std::optional<int> code = installer->Wait(120s);
  ASSERT_TRUE(code) << Diagnostics();
  EXPECT_EQ(*code, 0) << Diagnostics();
  // The window closed instead of showing a complete card, and the store got its URL.
  EXPECT_FALSE(ShowedCompleteCard());
  ASSERT_TRUE(WaitFor([&] { return !StoreRuns().empty(); }, 10s)) << Diagnostics();
  const std::vector<json> runs = StoreRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], json({"--from", "1002", "--pseudo-protocol",
                                   "quorvas://client/windowActive?zvk_downloader_channel_id=2000&report_info=&silent=0"
                                   "&client_type=-1"}));
}

TEST_F(MainWindowE2eTest, BackendFailureShowsTheRedNetworkTextAndQuitEndsWithOne) {
  backend_.WriteFaults({{"*", {{"status", 500}}}});
  // The series of component-list tries ends at its deadline: two tries, not fifteen.
  ASSERT_TRUE(platform::SetSetting("/http/component_list_deadline_ms", 3000));
  auto installer = StartInstaller({"--engine-type=1", "--pullup-type=1"});
  const std::optional<TracedLayout> installing = ConsentAndInstall();
  ASSERT_TRUE(installing);
  const PixelRect label = RectOf(*installing, "installing_precent_label");
  ASSERT_GT(label.w, 0);
  ASSERT_TRUE(WaitFor([] { return quorvas_test::InstallerLog().find("the component list request gave up") != std::string::npos; },
                      90s))
      << Diagnostics();
  // The download text is dark grey; only the failure texts are drawn in the error colour.
  const std::optional<WindowImage> failed =
      WaitPicture(installing->window, "network_failure.png",
                  [&](const WindowImage& shot) { return shot.Count(label, kErrorText, 24) > 20; }, false);
  ASSERT_TRUE(failed) << Diagnostics();
  // It is the network text ("网络下载失败，请检查网络后重新安装", 17 glyphs), not the install
  // failure text ("安装失败，请重试", 8 glyphs): its red spans well over 12 glyphs' width.
  int left = label.x + label.w, right = label.x;
  for (int y = label.y; y < label.y + label.h; ++y) {
    for (int x = label.x; x < label.x + label.w; ++x) {
      if (failed->Count({x, y, 1, 1}, kErrorText, 24) == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
    }
  }
  EXPECT_GT(right - left, 12 * kGlyphWidth) << left << ".." << right;

  ASSERT_TRUE(trace_.Click(kMain, "close_btn"));
  const std::optional<TracedLayout> box = trace_.WaitShown(kBox, "confirm_btn");
  ASSERT_TRUE(box) << Diagnostics();
  EXPECT_TRUE(box->Visible("cancel_btn"));
  ASSERT_TRUE(WaitPicture(box->window, "box_quit_x11.png", [&](const WindowImage& shot) {
    return shot.Colours(RectOf(*box, "confirm_btn")) > 8 && shot.Colours(RectOf(*box, "cancel_btn")) > 8;
  }));
  ASSERT_TRUE(trace_.Click(kBox, "confirm_btn", box->window));
  const std::optional<int> code = installer->Wait(60s);
  ASSERT_TRUE(code) << Diagnostics();
  EXPECT_EQ(*code, 1) << Diagnostics();
  EXPECT_TRUE(StoreRuns().empty());
}

// The X connection is cut while the window is up (a relay between the installer and the X server,
// closed by the test, as a session that ends or a killed server would): the run logs the loss
// once, ends through its normal end with its run-end line and the code of a lost display, 17, and
// installed nothing.
TEST_F(MainWindowE2eTest, ALostDisplayEndsTheRunThroughItsEndWithItsOwnCode) {
  quorvas_test::XRelay relay(x_.Display());
  ASSERT_TRUE(relay.ok());
  std::unique_ptr<SpawnedProcess> installer;
  {
    quorvas_test::DisplayNamed display(relay.name());
    installer = StartInstaller({"--engine-type=1", "--pullup-type=1"});
  }
  ASSERT_TRUE(trace_.WaitShown(kMain, "install_btn")) << Diagnostics();
  relay.Cut();
  const std::optional<int> code = installer->Wait(60s);
  ASSERT_TRUE(code) << Diagnostics();
  EXPECT_EQ(*code, 17) << Diagnostics();
  const std::string log = quorvas_test::InstallerLog();
  const std::vector<std::string> lines = quorvas_test::LastRunMessages(log);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("was lost") != std::string::npos &&
                                                               line.starts_with("[ui] x11: "); }),
            1)
      << log;
  ASSERT_GE(lines.size(), 3u) << log;
  EXPECT_EQ(lines[lines.size() - 3], "run end, exit code 17: the installer window's display was lost") << log;
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(" log end")) << log;
  EXPECT_FALSE(fs::exists(platform::HostPath(std::string("C:\\Program Files\\Halcyte\\Quorvas\\Application"))));
}

// Closed before the install (x, then 退出): the run ends with 0, its last line says the window
// was closed before the install began, and nothing was made in the product's folders, not even
// the image folder the window's events look into.
TEST_F(MainWindowE2eTest, ClosingBeforeTheInstallSaysSoAndMakesNoFolder) {
  auto installer = StartInstaller({"--engine-type=1", "--pullup-type=1"});
  ASSERT_TRUE(trace_.WaitShown(kMain, "install_btn")) << Diagnostics();
  ASSERT_TRUE(trace_.Click(kMain, "close_btn"));
  const std::optional<TracedLayout> box = trace_.WaitShown(kBox, "confirm_btn");
  ASSERT_TRUE(box) << Diagnostics();
  ASSERT_TRUE(trace_.Click(kBox, "confirm_btn", box->window));
  const std::optional<int> code = installer->Wait(60s);
  ASSERT_TRUE(code) << Diagnostics();
  EXPECT_EQ(*code, 0) << Diagnostics();
  const std::string log = quorvas_test::InstallerLog();
  EXPECT_NE(log.find("]: run end, exit code 0: the window was closed before the install began\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("]: run end, exit code 0: success"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(platform::HostPath(std::string("C:\\Program Files\\Halcyte\\Quorvas"))));
}

mode_t HostModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Under a umask that lets the group write (002, many desktop users), the picked folder the window
// makes is 0755 all the same, so the setups that put the product below it take it.
TEST_F(MainWindowE2eTest, FolderFromThePickerIsShownAndIsWhereTheProductGoes) {
  const quorvas_test::ScopedUmask group_writes(002);
  ASSERT_TRUE(platform::SetSetting(
      "/drives", json::array({{{"letter", "C"}, {"kind", "fixed"}, {"file_system", "NTFS"}, {"ssd", true}},
                              {{"letter", "D"}, {"kind", "fixed"}, {"file_system", "NTFS"}, {"ssd", false}}})));
  // The folder picker is a script that prints a folder on the hard disk D, as zenity would.
  const fs::path picker = scratch_.path() / "picker.sh";
  const fs::path chosen = platform::Root() / "drives" / "D" / "Games";
  std::ofstream(picker) << "#!/bin/sh\nprintf '%s\\n' '" << chosen.string() << "'\n";
  fs::permissions(picker, fs::perms::owner_all);
  ::setenv("QUORVAS_FOLDER_PICKER", picker.c_str(), 1);

  auto installer = StartInstaller({"--engine-type=1", "--pullup-type=0"});
  ASSERT_TRUE(trace_.Click(kMain, "authorize_option"));
  ASSERT_TRUE(trace_.Click(kMain, "expand_btn"));
  const std::optional<TracedLayout> custom = trace_.WaitShown(kMain, "browse_btn");
  ASSERT_TRUE(custom) << Diagnostics();
  // The path text of the folder row: the edit without the browse button over its right end.
  PixelRect edit = RectOf(*custom, "install_path_edit");
  edit.w -= 90;
  const std::optional<WindowImage> before = WaitPicture(
      custom->window, "custom_default_folder.png",
      [&](const WindowImage& shot) { return shot.height == kCustomHeight && shot.Colours(edit) > 8; }, false);
  ASSERT_TRUE(before);

  // A hard disk beside a solid-state one: the folder is taken, with the one-button advice.
  ASSERT_TRUE(trace_.Click(kMain, "browse_btn"));
  const std::optional<TracedLayout> advice = trace_.WaitShown(kBox, "confirm_btn");
  ASSERT_TRUE(advice) << Diagnostics();
  EXPECT_FALSE(advice->Visible("cancel_btn"));
  ASSERT_TRUE(WaitPicture(advice->window, "box_message_x11.png", [&](const WindowImage& shot) {
    return shot.Colours(RectOf(*advice, "confirm_btn")) > 8;
  }));
  ASSERT_TRUE(trace_.Click(kBox, "confirm_btn", advice->window));
  ASSERT_TRUE(WaitFor([] { return RunTool({"xdotool", "search", "--classname", kBox}).output.empty(); }, 30s));
  // The window has painted again where the box was, and its folder row shows another path.
  ASSERT_TRUE(WaitPicture(custom->window, "main_custom_x11.png", [&](const WindowImage& shot) {
    if (shot.width != before->width || shot.height != before->height) return false;
    for (int y = edit.y; y < edit.y + edit.h; ++y) {
      for (int x = edit.x; x < edit.x + edit.w; ++x) {
        const Rgb a = shot.At(x, y), b = before->At(x, y);
        if (a.r != b.r || a.g != b.g || a.b != b.b) return true;
      }
    }
    return false;
  }));

  ASSERT_TRUE(trace_.Click(kMain, "install_btn"));
  const std::optional<int> code = installer->Wait(120s);
  ASSERT_TRUE(code) << Diagnostics();
  EXPECT_EQ(*code, 0) << Diagnostics();
  // The engine installed into the chosen folder, which the window made 0755.
  EXPECT_EQ(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"<absent>"),
            L"D:\\Games\\Quorvas");
  EXPECT_EQ(HostModeOf(chosen), 0755u);
  EXPECT_EQ(HostModeOf(chosen / "Quorvas"), 0755u);
  EXPECT_TRUE(fs::is_regular_file(chosen / "Quorvas" / "Application" / "QuorvasLauncher.exe"));
}

// Quit while the first of two setups runs (the close button, once it is back, then the quit
// answer; the run stops before the second component and its failure cleanup runs), and a new
// installer started at once: the quitting run holds the single-instance mutex until it has
// ended, so the new run never writes records that the old run's failure cleanup then removes. The
// new run either finds the old one still running and does nothing, or installs with its records
// whole.
TEST_F(MainWindowE2eTest, AQuitFollowedAtOnceByANewRunLeavesTheNewRunsRecordsWhole) {
  // The first component's setup waits for its release file; released whatever happens below.
  const fs::path release = scratch_.path() / "release";
  struct Release {
    fs::path file;
    ~Release() { std::ofstream(file) << "go"; }
  } release_at_end{release};
  json list = json::parse(ReadFile(backend_.files_dir() / "client_update.json"), nullptr, false);
  ASSERT_TRUE(list.is_object());
  std::string error;
  const auto [size, md5] =
      backend_.ServeDemoCopyWithScript("Application", "ApplicationHeld", {{"wait_for_file", release.string()}}, &error);
  ASSERT_FALSE(md5.empty()) << error;
  for (json& component : list["components"]) {
    if (component["name"] != "Application") continue;
    component["url"] = "{base}/ApplicationHeld.7z";
    component["size"] = size;
    component["md5"] = md5;
  }
  backend_.WriteFile("client_update.json", list.dump());
  const auto setup_runs = [&] {
    int n = 0;
    for (const json& record : ReadJsonLines(scratch_.path() / "fake.log")) n += record.value("name", "") == "Setup.exe";
    return n;
  };

  // The first run: the close button comes back 40 s (20 s per component) into the install.
  auto first = StartInstaller({"--engine-type=1", "--pullup-type=0", "--force-channel=1111"});
  ASSERT_TRUE(ConsentAndInstall());
  ASSERT_TRUE(WaitFor([&] { return setup_runs() == 1; }, 90s)) << Diagnostics();
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::optional<TracedLayout> layout = trace_.LastLayout(kMain);
        return layout && layout->Visible("installing_card") && layout->Visible("close_btn");
      },
      150s))
      << Diagnostics();
  ASSERT_TRUE(trace_.Click(kMain, "close_btn"));
  const std::optional<TracedLayout> box = trace_.WaitShown(kBox, "confirm_btn");
  ASSERT_TRUE(box) << Diagnostics();
  ASSERT_TRUE(trace_.Click(kBox, "confirm_btn", box->window));

  // At once, a silent second run on another channel.
  SpawnedProcess second({(BinDir() / "QuorvasInstaller").string(), "--mode=2", "--engine-type=1", "--pullup-type=0",
                         "--auto-start-market=0", "--force-channel=2222"},
                        scratch_.path() / "second.out");
  ASSERT_TRUE(second.started());
  // Until the second run has written its channel or ended, the first run's setup stays held.
  std::optional<int> second_code;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0) == 2222) return true;
        second_code = second.Wait(0ms);
        return second_code.has_value();
      },
      60s))
      << Diagnostics();
  std::ofstream(release) << "go";
  ASSERT_TRUE(first->Wait(60s)) << Diagnostics();
  if (!second_code) second_code = second.Wait(180s);
  ASSERT_TRUE(second_code) << Diagnostics();
  EXPECT_EQ(*second_code, 0) << Diagnostics() << ReadFile(scratch_.path() / "second.out.err");

  // The first run was cancelled: an install recorded as done is the second run's, with its records.
  const std::wstring version = win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"<absent>");
  if (version != L"<absent>") {
    EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 2222u) << Diagnostics();
    EXPECT_NE(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"<absent>"), L"<absent>")
        << Diagnostics();
    EXPECT_NE(win_util::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"QuorvasData", L"<absent>"), L"<absent>")
        << Diagnostics();
  } else {
    // It found the first run still holding the install and did nothing.
    EXPECT_EQ(win_util::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 0u) << Diagnostics();
    EXPECT_NE(quorvas_test::InstallerLog().find("this run did nothing"), std::string::npos) << Diagnostics();
  }
}

}  // namespace
