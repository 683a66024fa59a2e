// The X11 backend against a real X server (Xvfb), each case once without and once with a window
// manager (openbox): window properties, lookup by class from other processes, pointer input,
// blocked input, close requests, pixels on screen, caption drags, activation, and restoring a
// minimised window of another process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// GoogleTest before Xlib: X.h's macros (None among them) would break its headers.
#include <gtest/gtest.h>

#include "platform/files/root.h"
#include "platform/desktop/ui/log.h"
#include "support/fake_x_display.h"
#include "support/line_reader.h"
#include "support/test_root.h"
#include "support/xvfb.h"
#include "ui_x11/x11_fixture.h"

#include <X11/Xutil.h>
#include <cairo.h>
#include <pango/pangocairo.h>

namespace {

using ui::detail::Backend;
using ui_x11_test::Event;
using ui_x11_test::Probe;
using ui_x11_test::PumpUntil;
using ui_x11_test::RecordingSink;
using ui_x11_test::Xdotool;

constexpr uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF;

// ---- the second process: owns one window until its stdin closes ----
// Started as this test program with QUORVAS_X11_CHILD_CLASS set: it shows a window of that class,
// minimises it (hides it when there is no window manager to minimise to), waits until that took
// effect, prints the window id and serves its events until stdin closes.
int RunChildWindow(const char* cls) {
  std::unique_ptr<Backend> backend(ui::detail::MakeX11Backend());
  if (!backend) return 3;
  RecordingSink sink;
  sink.backend = backend.get();
  sink.width = 200;
  sink.height = 120;
  sink.Fill(kBlue);
  const auto id = backend->CreateNative({cls, "child", 200, 120, 0, 0}, &sink);
  if (!id) return 4;
  sink.id = *id;
  backend->Move(*id, 300, 300);
  backend->ShowNative(*id, ui::Show::Normal);
  if (!PumpUntil(*backend, [&] { return backend->IsViewable(*id); })) return 5;
  const bool wm = std::getenv("QUORVAS_X11_CHILD_WM") != nullptr;
  backend->ShowNative(*id, wm ? ui::Show::Minimized : ui::Show::Hide);
  if (!PumpUntil(*backend, [&] { return !backend->IsViewable(*id); })) return 6;
  std::printf("%u\n", *id);
  std::fflush(stdout);
  for (;;) {
    backend->DispatchPending();
    backend->Flush();
    pollfd p[2] = {{0, POLLIN, 0}, {backend->EventFd(), POLLIN, 0}};
    ::poll(p, 2, -1);
    if (p[0].revents) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
  }
  return 0;
}

struct ChildRole {
  ChildRole() {
    if (const char* cls = std::getenv("QUORVAS_X11_CHILD_CLASS")) std::_Exit(RunChildWindow(cls));
  }
} child_role;

// The child above, with pipes to its stdin and stdout.
class ChildWindowProcess {
 public:
  explicit ChildWindowProcess(const std::string& cls, bool wm) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("QUORVAS_X11_CHILD_CLASS", cls.c_str(), 1);
      if (wm) ::setenv("QUORVAS_X11_CHILD_WM", "1", 1);
      ::execl("/proc/self/exe", "child", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildWindowProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // The window id it printed, or 0.
  Window ReadWindowId() {
    std::string buffer;
    const auto line = quorvas_test::ReadLineFrom(stdout_, buffer, std::chrono::seconds(60));
    return line ? std::strtoul(line->c_str(), nullptr, 10) : 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

// ---- the fixture ----
class X11Backend : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QUORVAS_START_XVFB_OR_SKIP(xvfb_, GetParam());
    backend_.reset(ui::detail::MakeX11Backend());
    ASSERT_NE(backend_, nullptr);
    probe_ = std::make_unique<Probe>();
    ASSERT_NE(probe_->display(), nullptr);
  }

  bool wm() const { return GetParam(); }

  // A shown window of `cls` at (x, y), painted with `color`, exposed at least once.
  RecordingSink& Shown(const std::string& cls, int x, int y, uint32_t color,
                       ui::WindowId owner = 0, int caption = 0) {
    auto sink = std::make_unique<RecordingSink>();
    sink->backend = backend_.get();
    sink->width = 240;
    sink->height = 160;
    sink->caption = caption;
    sink->Fill(color);
    const auto id = backend_->CreateNative({cls, "窗口 " + cls, 240, 160, owner, caption},
                                           sink.get());
    EXPECT_TRUE(id.has_value());
    sink->id = id.value_or(0);
    backend_->Move(sink->id, x, y);
    backend_->ShowNative(sink->id, ui::Show::Normal);
    RecordingSink* s = sink.get();
    EXPECT_TRUE(PumpUntil(*backend_, [&] {
      return backend_->IsViewable(s->id) && s->Count(Event::kExposed) > 0 &&
             backend_->ScreenPos(s->id).x == x && backend_->ScreenPos(s->id).y == y;
    })) << "window " << cls << " never showed at " << x << "," << y << " (viewable "
        << backend_->IsViewable(s->id) << ", exposed " << s->Count(Event::kExposed) << ", at "
        << backend_->ScreenPos(s->id).x << "," << backend_->ScreenPos(s->id).y << ")";
    sinks_.push_back(std::move(sink));
    return *s;
  }

  // Moves the pointer to (x, y) in `s` and waits until the window reported it: every event
  // generated before has then been dispatched.
  void Sentinel(RecordingSink& s, int x, int y) {
    const ui::Rect pos = backend_->ScreenPos(s.id);
    ASSERT_TRUE(Xdotool({"mousemove", std::to_string(pos.x + x), std::to_string(pos.y + y)}));
    ASSERT_TRUE(PumpUntil(*backend_, [&] { return s.Saw(Event::kMove, x, y); }));
  }

  void Click(RecordingSink& s, int x, int y) {
    const ui::Rect pos = backend_->ScreenPos(s.id);
    ASSERT_TRUE(Xdotool({"mousemove", std::to_string(pos.x + x), std::to_string(pos.y + y),
                         "click", "1"}));
  }

  quorvas_test::XvfbSession xvfb_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Probe> probe_;
  std::vector<std::unique_ptr<RecordingSink>> sinks_;
};

std::string ParamName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "WithOpenbox" : "NoWindowManager";
}
INSTANTIATE_TEST_SUITE_P(Xvfb, X11Backend, ::testing::Values(false, true), ParamName);

TEST_P(X11Backend, PublishesClassTitleFrameAndIconBeforeTheFirstMap) {
  RecordingSink owner_sink, box_sink;
  owner_sink.backend = box_sink.backend = backend_.get();
  const auto owner = backend_->CreateNative({"qv_owner", "vu栈果仓", 300, 200, 0, 48}, &owner_sink);
  ASSERT_TRUE(owner);
  const auto box = backend_->CreateNative({"qv_box", "确认", 200, 100, *owner, 32}, &box_sink);
  ASSERT_TRUE(box);
  // Half-transparent red in premultiplied form: the icon must carry it unpremultiplied.
  std::vector<uint32_t> icon(16 * 16, 0x80800000);
  backend_->SetIcon(*owner, {reinterpret_cast<const uint8_t*>(icon.data()), 16, 16, 64});
  backend_->Flush();
  // The probe has a connection of its own: wait until the server has applied the backend's
  // requests (the icon is the last of them) before reading.
  ASSERT_TRUE(PumpUntil(*backend_, [&] {
    return probe_->LongProperty(*owner, "_NET_WM_ICON", "CARDINAL").size() == 2u + 16 * 16;
  }));

  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(probe_->display(), *owner, &hint));
  EXPECT_STREQ(hint.res_name, "qv_owner");
  EXPECT_STREQ(hint.res_class, "qv_owner");
  XFree(hint.res_name);
  XFree(hint.res_class);
  EXPECT_EQ(probe_->Utf8Property(*owner, "_NET_WM_NAME"), "vu栈果仓");
  const auto motif = probe_->LongProperty(*owner, "_MOTIF_WM_HINTS", "_MOTIF_WM_HINTS");
  ASSERT_EQ(motif.size(), 5u);
  EXPECT_EQ(motif[0] & 2, 2) << "decorations flag";
  EXPECT_EQ(motif[2], 0) << "no decorations";
  const auto icon_prop = probe_->LongProperty(*owner, "_NET_WM_ICON", "CARDINAL");
  ASSERT_EQ(icon_prop.size(), 2u + 16 * 16);
  EXPECT_EQ(icon_prop[0], 16);
  EXPECT_EQ(icon_prop[1], 16);
  EXPECT_EQ(static_cast<uint32_t>(icon_prop[2]), 0x80FF0000u);

  Window transient_for = 0;
  ASSERT_TRUE(XGetTransientForHint(probe_->display(), *box, &transient_for));
  EXPECT_EQ(transient_for, *owner);
  const auto state = probe_->LongProperty(*box, "_NET_WM_STATE", "ATOM");
  EXPECT_EQ(state, std::vector<long>{static_cast<long>(
                       XInternAtom(probe_->display(), "_NET_WM_STATE_MODAL", False))});

  backend_->SetTitle(*owner, "安装 <vu栈果仓> & 更多");
  backend_->Flush();
  EXPECT_TRUE(PumpUntil(*backend_, [&] {
    return probe_->Utf8Property(*owner, "_NET_WM_NAME") == "安装 <vu栈果仓> & 更多";
  }));
  backend_->DestroyNative(*box);
  backend_->DestroyNative(*owner);
}

TEST_P(X11Backend, WindowsAreFoundByClassFromOtherProcessesShownOrNot) {
  RecordingSink& shown = Shown("qv_fixture", 100, 100, kWhite);
  RecordingSink hidden_sink;
  const auto hidden = backend_->CreateNative({"qv_hidden", "", 100, 100, 0, 0}, &hidden_sink);
  ASSERT_TRUE(hidden);
  backend_->Flush();

  const auto found = quorvas_test::RunTool({"xdotool", "search", "--classname", "qv_fixture"});
  ASSERT_EQ(found.exit_code, 0);
  EXPECT_EQ(found.output, std::to_string(shown.id) + "\n");

  EXPECT_EQ(backend_->FindByClass("qv_fixture"), shown.id);
  EXPECT_EQ(backend_->FindByClass("qv_hidden"), *hidden);
  EXPECT_EQ(backend_->FindByClass("qv_absent"), std::nullopt);
  EXPECT_EQ(backend_->FindByClass("qv_fixtur"), std::nullopt);
}

TEST_P(X11Backend, OneClickGivesOneDownUpPairInWindowCoordinates) {
  RecordingSink& s = Shown("qv_click", 200, 150, kWhite);
  Click(s, 60, 40);
  Sentinel(s, 61, 41);
  EXPECT_EQ(s.Count(Event::kDown), 1);
  EXPECT_EQ(s.Count(Event::kUp), 1);
  EXPECT_TRUE(s.Saw(Event::kDown, 60, 40));
  EXPECT_TRUE(s.Saw(Event::kUp, 60, 40));
}

TEST_P(X11Backend, ABlockedWindowDropsClicksAndCloseRequests) {
  RecordingSink& blocked = Shown("qv_blocked", 100, 100, kWhite);
  RecordingSink& other = Shown("qv_other", 500, 100, kWhite);
  backend_->SetInputBlocked(blocked.id, true);
  Click(blocked, 50, 50);
  probe_->SendDeleteRequest(blocked.id);
  Sentinel(other, 20, 20);
  EXPECT_EQ(blocked.Count(Event::kDown), 0);
  EXPECT_EQ(blocked.Count(Event::kUp), 0);
  EXPECT_EQ(blocked.Count(Event::kClose), 0);

  backend_->SetInputBlocked(blocked.id, false);
  Click(blocked, 50, 50);
  probe_->SendDeleteRequest(blocked.id);
  ASSERT_TRUE(PumpUntil(*backend_, [&] { return blocked.Count(Event::kClose) > 0; }));
  EXPECT_EQ(blocked.Count(Event::kDown), 1);
  EXPECT_EQ(blocked.Count(Event::kUp), 1);
  EXPECT_EQ(blocked.Count(Event::kClose), 1);
}

TEST_P(X11Backend, PresentPutsThePixelsOnScreenAndLeaveIsReported) {
  RecordingSink& s = Shown("qv_pixels", 100, 100, kRed);
  EXPECT_TRUE(PumpUntil(*backend_, [&] { return probe_->Pixel(s.id, 10, 10) == 0xFF0000u; }));
  // The "hover" frame: the right half changes, the left half stays.
  for (int y = 0; y < s.height; ++y) {
    for (int x = s.width / 2; x < s.width; ++x) s.pixels[static_cast<size_t>(y) * s.width + x] = kBlue;
  }
  s.Present();
  EXPECT_TRUE(PumpUntil(*backend_, [&] { return probe_->Pixel(s.id, 200, 100) == 0x0000FFu; }));
  EXPECT_EQ(probe_->Pixel(s.id, 10, 10), 0xFF0000u);

  Sentinel(s, 30, 30);
  ASSERT_TRUE(Xdotool({"mousemove", "1000", "700"}));
  EXPECT_TRUE(PumpUntil(*backend_, [&] { return s.Count(Event::kLeave) > 0; }));
}

TEST_P(X11Backend, AScreenshotShowsCjkText) {
  RecordingSink& s = Shown("qv_text", 100, 100, kWhite);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(s.pixels.data()), CAIRO_FORMAT_ARGB32, s.width, s.height,
      s.width * 4);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("WenQuanYi Micro Hei");
  pango_font_description_set_absolute_size(font, 24 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, "安装栈果仓", -1);
  EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, 20, 60);  // the label rectangle: 20,60 to 220,100
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  s.Present();
  backend_->Flush();

  char dir_template[] = "/tmp/quorvas-shot-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path shot = std::filesystem::path(dir_template) / "root.png";
  int dark = 0;
  // The server may take the capture before it drew our frame: capture until the text is there.
  ASSERT_TRUE(PumpUntil(*backend_, [&] {
    if (quorvas_test::RunTool({"import", "-window", "root", shot.string()}).exit_code != 0) {
      return false;
    }
    cairo_surface_t* png = cairo_image_surface_create_from_png(shot.c_str());
    dark = 0;
    if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
      const auto* data = cairo_image_surface_get_data(png);
      const int stride = cairo_image_surface_get_stride(png);
      for (int y = 160; y < 200; ++y) {
        for (int x = 120; x < 320; ++x) {
          const uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
          if ((p & 0xFFFFFF) != 0xFFFFFF) ++dark;
        }
      }
    }
    cairo_surface_destroy(png);
    return dark > 100;
  }, std::chrono::seconds(60))) << "dark pixels in the label rectangle: " << dark;
  std::filesystem::remove_all(dir_template);
}

TEST_P(X11Backend, ACaptionDragMovesTheWindow) {
  RecordingSink& s = Shown("qv_drag", 200, 200, kWhite, 0, /*caption=*/32);
  ASSERT_TRUE(Xdotool({"mousemove", "300", "210", "mousedown", "1"}));
  // With a window manager the drag is its own once it grabbed the pointer (our window sees the
  // pointer leave); without one the backend follows the pointer from the press on.
  ASSERT_TRUE(PumpUntil(*backend_, [&] {
    return s.Count(Event::kDown) == 1 && (!wm() || s.Count(Event::kLeave) > 0);
  }));
  ASSERT_TRUE(Xdotool({"mousemove", "420", "290", "mouseup", "1"}));
  EXPECT_TRUE(PumpUntil(*backend_, [&] {
    const ui::Rect pos = backend_->ScreenPos(s.id);
    return pos.x == 320 && pos.y == 280;
  })) << "at " << backend_->ScreenPos(s.id).x << "," << backend_->ScreenPos(s.id).y;
  EXPECT_EQ(s.Count(Event::kUp), 0) << "the drag's release is not a click";
}

TEST_P(X11Backend, ActivateRaisesAndFocusesTheWindow) {
  RecordingSink& a = Shown("qv_a", 100, 100, kWhite);
  RecordingSink& b = Shown("qv_b", 150, 150, kWhite);
  for (RecordingSink* s : {&a, &b, &a}) {
    backend_->Activate(s->id);
    EXPECT_TRUE(PumpUntil(*backend_, [&] {
      // With a window manager the focus may sit on the frame; _NET_ACTIVE_WINDOW names the client.
      return wm() ? probe_->ActiveWindow() == s->id : probe_->Focus() == s->id;
    })) << "activating " << s->id;
  }
}

TEST_P(X11Backend, ASecondProcessRestoresAMinimisedWindow) {
  ChildWindowProcess child("qv_child", wm());
  const Window child_window = child.ReadWindowId();
  ASSERT_NE(child_window, 0u);
  EXPECT_FALSE(probe_->Viewable(child_window));
  if (wm()) {
    EXPECT_EQ(probe_->LongProperty(child_window, "WM_STATE", "WM_STATE").at(0), IconicState);
  }

  const auto found = backend_->FindByClass("qv_child");
  ASSERT_EQ(found, child_window);
  backend_->ShowNormalAndActivate(*found);
  EXPECT_TRUE(PumpUntil(*backend_, [&] {
    return probe_->Viewable(child_window) &&
           (wm() ? probe_->ActiveWindow() == child_window : probe_->Focus() == child_window);
  }));
  const auto info = quorvas_test::RunTool({"xwininfo", "-id", std::to_string(child_window)});
  EXPECT_NE(info.output.find("Map State: IsViewable"), std::string::npos) << info.output;
}

TEST(X11BackendWithoutDisplay, MakeAnswersNothing) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(ui::detail::MakeX11Backend(), nullptr);
  ::setenv("DISPLAY", ":987", 1);  // no server there
  EXPECT_EQ(ui::detail::MakeX11Backend(), nullptr);
  if (old) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A display that answers the open and then goes silent, holding its connection open: the start is
// given up at its limit, and the thread that started it ends then, not when the other side closes
// (the fake holds the connection for minutes).
TEST(X11BackendWithoutDisplay, AStartGivenUpOnEndsItsThread) {
  quorvas_test::TempRoot root;
  ASSERT_TRUE(platform::SetSetting("/ui/display_start_limit_ms", 300));
  quorvas_test::FakeXDisplay fake(quorvas_test::FakeX::kSilentAfterOpen, std::chrono::seconds(180));
  ASSERT_TRUE(fake.ok());
  quorvas_test::DisplayNamed display(fake.name());
  const size_t threads = ThreadCount();
  std::string logged;
  const ui::LogHook previous = ui::SetLogHook([&logged](std::string_view line) { logged += std::string(line) + "\n"; });
  EXPECT_EQ(ui::detail::MakeX11Backend(), nullptr);
  ui::SetLogHook(previous);
  EXPECT_NE(logged.find("did not answer within 300 ms"), std::string::npos) << logged;
  EXPECT_GE(fake.Connections(), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ThreadCount() > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ThreadCount(), threads) << "the start thread still runs";
}

}  // namespace
