// A skinned window of the kit in a process of its own, driven as a user would: xdotool clicks at
// rectangles read from the kit's trace file, pixels read from the server, a screenshot, and the
// window manager's close. Each case runs without and with a window manager (openbox).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/desktop/ui/backend.h"
#include "platform/desktop/ui/log.h"
#include "platform/desktop/ui/skin.h"
#include "platform/desktop/ui/window.h"
#include "support/skin_bytes.h"
#include "support/xvfb.h"
#include "ui_x11/x11_fixture.h"

#include <cairo.h>

namespace {

using ui_x11_test::Probe;
using ui_x11_test::Xdotool;

constexpr char kClass[] = "qv_kit_fixture";

// ---- the window process ----

std::vector<uint8_t> FixtureSkin() {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"fixture.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="320,200" caption="32">
  <Font id="0" face="微软雅黑" size="20"/>
  <VerticalLayout bkcolor="#FFFFFFFF">
    <Control height="40"/>
    <HorizontalLayout height="40">
      <Button name="ok_btn" width="100" height="40" padding="20,0,0,0"
              normalimage="img/red.png" hotimage="img/blue.png"/>
      <Button name="off_btn" width="100" height="40" padding="20,0,0,0" enabled="false"
              normalimage="img/red.png" hotimage="img/blue.png" disabledimage="img/grey.png"/>
    </HorizontalLayout>
    <Label name="cjk_label" height="48" font="0" text="安装栈果仓" textcolor="#FF000000"
           padding="20,20,0,0"/>
  </VerticalLayout>
</Window>
)"},
      {"img/red.png", quorvas_test::SolidPng(100, 40, 1, 0, 0)},
      {"img/blue.png", quorvas_test::SolidPng(100, 40, 0, 0, 1)},
      {"img/grey.png", quorvas_test::SolidPng(100, 40, 0.5, 0.5, 0.5)},
  };
  return quorvas_test::MakeZip(entries);
}

class FixtureWindow : public ui::SkinWindow {
 public:
  std::string_view ClassName() const override { return kClass; }
  std::string_view SkinFile() const override { return "fixture.xml"; }
  void OnDisplayLost() override { display_lost = true; }
  bool display_lost = false;
};

// The exit code of a window process whose window heard of its display's loss.
constexpr int kDisplayLostExit = 17;

// Shows the fixture window centred and runs its loop until it is closed.
int RunKitWindow() {
  if (!ui::Skin::SetResourceZip(FixtureSkin())) return 3;
  if (!ui::UseX11Backend()) return 4;
  FixtureWindow window;
  if (!window.Create({0, "安装 vu栈果仓", false})) return 5;
  window.CenterWindow();
  window.ShowWindow(ui::Show::Normal);
  // Two turns of the loop after the map was asked for, a file says so (a turn paints and traces
  // what the one before changed).
  if (const char* mark = std::getenv("QUORVAS_X11_KIT_TURNS_MARK")) {
    const std::string file = mark;
    window.PostTask([&window, file] {
      window.PostTask([file] { std::ofstream(file) << "turned\n"; });
    });
  }
  // The connection is cut right where the loop looks for events a library call read, once the
  // window has turned twice after its show, and at the second look after that: the wake of the
  // post that armed the cut has been taken by then, so nothing else would wake the loop
  // (QUORVAS_X11_KIT_CUT_LOG names the file the kit's diagnostics go to).
  if (const char* log = std::getenv("QUORVAS_X11_KIT_CUT_LOG")) {
    const std::string file = log;
    ui::SetLogHook([file](std::string_view line) { std::ofstream(file, std::ios::app) << line << "\n"; });
    auto looks_to_go = std::make_shared<int>(-1);  // -1: not armed yet
    window.PostTask([&window, looks_to_go] { window.PostTask([looks_to_go] { *looks_to_go = 2; }); });
    ui::detail::SetEventsWaitingReadHookForTesting([looks_to_go](int fd) {
      if (*looks_to_go > 0 && --*looks_to_go == 0) ::shutdown(fd, SHUT_RDWR);
    });
  }
  ui::RunUntilDestroyed(window);
  return window.display_lost ? kDisplayLostExit : 0;
}

struct KitRole {
  KitRole() {
    if (std::getenv("QUORVAS_X11_KIT_CHILD")) std::_Exit(RunKitWindow());
  }
} kit_role;

// ---- the test side ----

struct ControlRect {
  int x = 0, y = 0, w = 0, h = 0;  // screen coordinates
  bool enabled = false;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

class KitProcess {
 public:
  explicit KitProcess(const std::filesystem::path& trace,
                      const std::filesystem::path& turns_mark = {},
                      const std::filesystem::path& cut_log = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("QUORVAS_X11_KIT_CHILD", "1", 1);
      if (!turns_mark.empty()) ::setenv("QUORVAS_X11_KIT_TURNS_MARK", turns_mark.c_str(), 1);
      if (!cut_log.empty()) ::setenv("QUORVAS_X11_KIT_CUT_LOG", cut_log.c_str(), 1);
      ::setenv("QUORVAS_UI_TRACE", trace.c_str(), 1);
      ::execl("/proc/self/exe", "kit-window", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~KitProcess() {
    if (pid_ > 0 && !Wait(std::chrono::seconds(0))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // True once the process ended within `bound`; exit_code() tells how.
  bool Wait(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::usleep(20000);
    }
  }
  int exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// Polls `done` until it holds or `bound` passes (the window runs in another process).
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(20000);
  }
  return true;
}

class X11Kit : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QUORVAS_START_XVFB_OR_SKIP(xvfb_, GetParam());
    char dir_template[] = "/tmp/quorvas-x11kit-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    trace_ = dir_ / "trace.jsonl";
    probe_ = std::make_unique<Probe>();
    ASSERT_NE(probe_->display(), nullptr);
    // The pointer starts in the middle of the screen, where the window will be.
    ASSERT_TRUE(Xdotool({"mousemove", "0", "0"}));
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::vector<nlohmann::json> Trace() {
    std::ifstream in(trace_);
    std::vector<nlohmann::json> lines;
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) lines.push_back(std::move(j));
    }
    return lines;
  }

  std::string TraceText() {
    std::ifstream in(trace_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  int Clicks(const std::string& control) {
    int n = 0;
    for (const auto& j : Trace()) {
      if (j.value("event", "") == "click" && j.value("class", "") == kClass &&
          j.value("control", "") == control) {
        ++n;
      }
    }
    return n;
  }

  // The window from the newest layout line, once it is viewable; its controls in screen
  // coordinates.
  Window AwaitWindow() {
    Window window = 0;
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& j : Trace()) {
        if (j.value("event", "") != "layout" || j.value("class", "") != kClass) continue;
        window = j.value("window", 0u);
        origin_x_ = j.value("x", 0);
        origin_y_ = j.value("y", 0);
        controls_.clear();
        for (const auto& c : j["controls"]) {
          controls_[c.value("name", "")] =
              ControlRect{origin_x_ + c.value("x", 0), origin_y_ + c.value("y", 0), c.value("w", 0),
                          c.value("h", 0), c.value("enabled", false)};
        }
      }
      return window != 0 && probe_->Viewable(window);
    })) << "the fixture window never showed";
    return window;
  }

  quorvas_test::XvfbSession xvfb_;
  std::filesystem::path dir_, trace_;
  std::unique_ptr<Probe> probe_;
  int origin_x_ = 0, origin_y_ = 0;
  std::map<std::string, ControlRect> controls_;
};

std::string ParamName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "WithOpenbox" : "NoWindowManager";
}
INSTANTIATE_TEST_SUITE_P(Xvfb, X11Kit, ::testing::Values(false, true), ParamName);

TEST_P(X11Kit, ClicksHoverTextAndCloseOfARealWindow) {
  KitProcess kit(trace_);
  const Window window = AwaitWindow();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(controls_.count("ok_btn") && controls_.count("off_btn") &&
              controls_.count("cjk_label"));

  // The trace's window position is where the server has the window: centred in 1280x800.
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(probe_->display(), window, DefaultRootWindow(probe_->display()), 0, 0, &x,
                        &y, &child);
  EXPECT_EQ(x, origin_x_) << TraceText();
  EXPECT_EQ(y, origin_y_);
  EXPECT_EQ(x, (1280 - 320) / 2);
  EXPECT_EQ(y, (800 - 200) / 2);

  // Hover swaps the button's image: red when the pointer is elsewhere, blue over it.
  const ControlRect ok = controls_["ok_btn"];
  const ControlRect off = controls_["off_btn"];
  const int px = ok.x - origin_x_ + 5, py = ok.y - origin_y_ + 5;
  EXPECT_TRUE(WaitFor([&] { return probe_->Pixel(window, px, py) == 0xFF0000u; }));
  ASSERT_TRUE(Xdotool({"mousemove", std::to_string(ok.cx()), std::to_string(ok.cy())}));
  EXPECT_TRUE(WaitFor([&] { return probe_->Pixel(window, px, py) == 0x0000FFu; }))
      << "hot image not shown";
  ASSERT_TRUE(Xdotool({"mousemove", "0", "0"}));
  EXPECT_TRUE(WaitFor([&] { return probe_->Pixel(window, px, py) == 0xFF0000u; }))
      << "normal image not back";

  // One click, one notification; a disabled button none. Coming back over ok_btn turns it hot
  // again, so once its hot image shows, the click on off_btn has been handled.
  ASSERT_FALSE(off.enabled);
  ASSERT_TRUE(Xdotool({"mousemove", std::to_string(ok.cx()), std::to_string(ok.cy()), "click", "1"}));
  EXPECT_TRUE(WaitFor([&] { return Clicks("ok_btn") >= 1; }));
  ASSERT_TRUE(Xdotool({"mousemove", std::to_string(off.cx()), std::to_string(off.cy()), "click", "1"}));
  EXPECT_TRUE(WaitFor([&] { return probe_->Pixel(window, px, py) == 0xFF0000u; }));
  ASSERT_TRUE(Xdotool({"mousemove", std::to_string(ok.cx()), std::to_string(ok.cy())}));
  EXPECT_TRUE(WaitFor([&] { return probe_->Pixel(window, px, py) == 0x0000FFu; }));
  ASSERT_TRUE(Xdotool({"click", "1"}));
  EXPECT_TRUE(WaitFor([&] { return Clicks("ok_btn") >= 2; }));
  EXPECT_EQ(Clicks("ok_btn"), 2);
  EXPECT_EQ(Clicks("off_btn"), 0);

  // A screenshot shows the Chinese label: dark pixels on the white background of its rectangle.
  const ControlRect label = controls_["cjk_label"];
  const std::filesystem::path shot = dir_ / "root.png";
  int dark = 0;
  EXPECT_TRUE(WaitFor([&] {
    if (quorvas_test::RunTool({"import", "-window", "root", shot.string()}).exit_code != 0) {
      return false;
    }
    cairo_surface_t* png = cairo_image_surface_create_from_png(shot.c_str());
    dark = 0;
    if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS &&
        cairo_image_surface_get_width(png) == 1280 && cairo_image_surface_get_height(png) == 800) {
      const auto* data = cairo_image_surface_get_data(png);
      const int stride = cairo_image_surface_get_stride(png);
      for (int ly = label.y; ly < label.y + label.h; ++ly) {
        for (int lx = label.x; lx < label.x + label.w; ++lx) {
          const uint32_t p = *reinterpret_cast<const uint32_t*>(data + ly * stride + lx * 4);
          if ((p & 0xFF) < 0x80) ++dark;
        }
      }
    }
    cairo_surface_destroy(png);
    return dark > 50;
  }, std::chrono::seconds(60))) << "dark pixels in the label: " << dark;

  // The window manager's close ends the window and its loop.
  probe_->SendDeleteRequest(window);
  ASSERT_TRUE(kit.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(kit.exit_code(), 0);
}

// A window manager of the test's own that holds a new window back: it takes the root's
// substructure redirect, grants every configure request as asked and keeps each map request
// until the test lets it through.
class HoldingWm {
 public:
  HoldingWm() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    XSelectInput(display_, DefaultRootWindow(display_),
                 SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~HoldingWm() {
    if (display_) XCloseDisplay(display_);
  }
  ::Display* display() const { return display_; }
  Window held() const { return held_; }

  // Handles requests until `done` holds (true) or 30 s pass (false).
  bool RunUntil(const std::function<bool()>& done) {
    return WaitFor([&] {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapRequest && held_ == 0) {
          held_ = event.xmaprequest.window;
        } else if (event.type == MapRequest) {
          XMapWindow(display_, event.xmaprequest.window);
        } else if (event.type == ConfigureRequest) {
          const XConfigureRequestEvent& r = event.xconfigurerequest;
          XWindowChanges changes{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
          XConfigureWindow(display_, r.window, static_cast<unsigned>(r.value_mask), &changes);
        }
      }
      XFlush(display_);
      return done();
    });
  }

  // Places the held window at x, y and maps it.
  void Release(int x, int y) {
    XMoveWindow(display_, held_, x, y);
    XMapWindow(display_, held_);
    XFlush(display_);
  }
  void Move(int x, int y) {
    XMoveWindow(display_, held_, x, y);
    XFlush(display_);
  }

 private:
  ::Display* display_ = nullptr;
  Window held_ = 0;
};

// The connection ends while the loop looks for events that a library call read off it (the look
// reads the connection and meets the end there), with no timer armed and nothing posted: the
// window still hears of the loss, the loop ends and the loss is logged once.
TEST_P(X11Kit, AConnectionThatEndsWhileTheLoopLooksForReadEventsEndsTheWindow) {
  const std::filesystem::path log = dir_ / "kit.log";
  KitProcess kit(trace_, {}, log);
  const bool ended = kit.Wait(std::chrono::seconds(30));
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(ended) << "the window process did not end after its connection was cut\n" << text;
  EXPECT_EQ(kit.exit_code(), kDisplayLostExit) << text;
  size_t losses = 0;
  for (size_t at = text.find("was lost"); at != std::string::npos; at = text.find("was lost", at + 1)) ++losses;
  EXPECT_EQ(losses, 1u) << text;
  EXPECT_NE(text.find("x11: the connection to the X display"), std::string::npos) << text;
}


class X11KitHeldMap : public X11Kit {
 protected:
  std::optional<nlohmann::json> LastLayout() {
    std::optional<nlohmann::json> last;
    for (auto& j : Trace()) {
      if (j.value("event", "") == "layout" && j.value("class", "") == kClass) last = std::move(j);
    }
    return last;
  }
};
INSTANTIATE_TEST_SUITE_P(Xvfb, X11KitHeldMap, ::testing::Values(false), ParamName);

// While the window manager holds the map back, the window is nowhere on the screen (unmapped at
// 0,0): no layout is recorded, so nothing clicks at coordinates taken from there. Once mapped, the
// record says where the window really is, a click at its rectangles lands, and a move records it
// again.
TEST_P(X11KitHeldMap, LayoutIsRecordedOnceTheWindowIsMappedAndAgainWhenItMoves) {
  HoldingWm wm;
  ASSERT_NE(wm.display(), nullptr);
  const std::filesystem::path turns = dir_ / "turns";
  KitProcess kit(trace_, turns);
  ASSERT_TRUE(wm.RunUntil([&] { return wm.held() != 0 && std::filesystem::exists(turns); }))
      << "the window never asked to be mapped, or its loop never turned";
  EXPECT_FALSE(LastLayout().has_value()) << "a layout recorded while unmapped:\n" << TraceText();
  EXPECT_FALSE(probe_->Viewable(wm.held()));

  wm.Release(200, 150);
  std::optional<nlohmann::json> layout;
  ASSERT_TRUE(wm.RunUntil([&] { return (layout = LastLayout()).has_value(); }))
      << "no layout once mapped";
  EXPECT_EQ(layout->value("window", 0u), wm.held());
  EXPECT_EQ(layout->value("x", 0), 200) << layout->dump();
  EXPECT_EQ(layout->value("y", 0), 150);
  ASSERT_TRUE(probe_->Viewable(wm.held()));

  // A click at the recorded rectangle, in window coordinates as the end-to-end tests make it.
  int cx = 0, cy = 0;
  for (const auto& c : (*layout)["controls"]) {
    if (c.value("name", "") != "ok_btn") continue;
    cx = c.value("x", 0) + c.value("w", 0) / 2;
    cy = c.value("y", 0) + c.value("h", 0) / 2;
  }
  ASSERT_NE(cx, 0);
  ASSERT_TRUE(Xdotool({"mousemove", "--window", std::to_string(wm.held()), std::to_string(cx),
                       std::to_string(cy), "click", "1"}));
  EXPECT_TRUE(WaitFor([&] { return Clicks("ok_btn") == 1; })) << TraceText();

  // The window manager moves the window: the record follows.
  wm.Move(400, 300);
  EXPECT_TRUE(wm.RunUntil([&] {
    layout = LastLayout();
    return layout && layout->value("x", 0) == 400 && layout->value("y", 0) == 300;
  })) << TraceText();

  probe_->SendDeleteRequest(wm.held());
  ASSERT_TRUE(kit.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(kit.exit_code(), 0);
}

}  // namespace
