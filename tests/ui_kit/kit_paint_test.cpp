// The painter, probed on snapshots of a headless window: images and their alpha, state images,
// progress fill, Chinese text wrapping and colour, edit inset, the rounded frame and its shadow.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kit_fixture.h"
#include "platform/desktop/ui/core.h"
#include "platform/desktop/ui/skin.h"
#include "support/test_root.h"

using namespace std::chrono_literals;
using kit_test::Events;
using kit_test::PixelAt;
using kit_test::WindowThread;

namespace {

// Every control floats at a fixed pos, so tests probe known pixels. bg is at 10,10 and the
// half-alpha squares at 120 and 150. state_btn is at 400, opt at 430 and tall at 500,60. Edit text
// falls between 300 + 16 and 300 + 200 - 90 = 410, and bar's 37 of 600 px fills to x 222.
constexpr char kPaintXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="640,200" roundcorner="4" shadow="2" shadowcolor="#FF333333">
  <Font id="0" face="微软雅黑" size="16"/>
  <Container bkcolor="#FFFFFFFF">
    <Control name="bg" float="true" pos="10,10,100,50" bkimage="img/bg.png"/>
    <Control name="black50" float="true" pos="120,10,20,20" bkimage="img/black50.png"/>
    <Control name="white50" float="true" pos="150,10,20,20" bkcolor="#FF000000" bkimage="img/white50.png"/>
    <Button name="state_btn" float="true" pos="400,10,20,20" normalimage="img/green.png" hotimage="img/blue.png" disabledimage="img/grey.png"/>
    <Option name="opt" float="true" pos="430,10,20,20" normalimage="img/green.png" selectedimage="img/red.png"/>
    <Control name="tall" float="true" pos="500,60,40,60" bkimage="img/tall.png"/>
    <Edit name="edit" float="true" pos="300,60,200,30" inset="16,0,90,4" text="/opt/quorvas/app" textcolor="#FF000000" enabled="false"/>
    <Progress name="bar" float="true" pos="0,100,600,6" bkcolor="#FFDDDDDD" forecolor="#FF0080FF" value="37"/>
    <Label name="wrap" float="true" pos="10,120,200,70" wordwrap="true" valign="top" text="确定要退出安装vu栈果仓程序吗？"/>
    <Label name="red" float="true" pos="300,120,200,40" textcolor="#FFFF0055" text="红色的字 Red"/>
  </Container>
</Window>)";

// bg.png: the left half one colour, the right half another, and one odd pixel.
std::string BackgroundPng() {
  // The background test compares the odd green pixel at 7,3 and the corners of each half.
  return kit_test::MakePng(100, 50, [](cairo_t* cr) {
    cairo_set_source_rgb(cr, 0.2, 0.4, 0.6);
    cairo_rectangle(cr, 0, 0, 50, 50);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.9, 0.1, 0.3);
    cairo_rectangle(cr, 50, 0, 50, 50);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_rectangle(cr, 7, 3, 1, 1);
    cairo_fill(cr);
  });
}

// tall.png: 20x20, red on top, blue below; drawn at 40 px wide it is 40x40 in a 60 px control.
std::string TallPng() {
  // Drawn from y 60, red covers 60 to 80 and blue covers 80 to 100; from 100 to 120 the parent's
  // white shows.
  return kit_test::MakePng(20, 20, [](cairo_t* cr) {
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, 0, 0, 20, 10);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_rectangle(cr, 0, 10, 20, 10);
    cairo_fill(cr);
  });
}

struct Rgb {
  int r, g, b;
};
// Alpha is dropped; PixelAt has already undone the premultiplication.
Rgb Channels(uint32_t p) { return Rgb{int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)}; }

class KitPaint : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::UseHeadlessBackend();
    bg_png_ = BackgroundPng();
    ASSERT_TRUE(ui::Skin::SetResourceZip(kit_test::MakeZip({
        {"kit_paint.xml", kPaintXml},
        {"img/bg.png", bg_png_},
        {"img/black50.png", kit_test::SolidPng(20, 20, 0, 0, 0, 0.5)},
        {"img/white50.png", kit_test::SolidPng(20, 20, 1, 1, 1, 0.5)},
        {"img/green.png", kit_test::SolidPng(20, 20, 0, 1, 0, 1)},
        {"img/blue.png", kit_test::SolidPng(20, 20, 0, 0, 1, 1)},
        {"img/grey.png", kit_test::SolidPng(20, 20, 0.5, 0.5, 0.5, 1)},
        {"img/red.png", kit_test::SolidPng(20, 20, 1, 0, 0, 1)},
        {"img/tall.png", TallPng()},
    })));
    // The window starts after the archive is in place, since its skin is read from the archive.
    window_ = std::make_unique<WindowThread>("kit_paint", "kit_paint.xml", events_);
  }
  void TearDown() override {
    // The window is closed and joined before the archive is dropped.
    window_.reset();
    ui::Skin::SetResourceZip({});
  }

  // A fresh snapshot of the window, decoded.
  cairo_surface_t* Snap() {
    // Each snapshot gets its own file name. The fixture owns the returned surface and the next
    // Snap frees it, so a pointer from an earlier call is stale.
    const auto png = root_.path() / ("snap" + std::to_string(++snaps_) + ".png");
    EXPECT_TRUE(driver_.Snapshot("kit_paint", png));
    if (shot_) cairo_surface_destroy(shot_);
    shot_ = cairo_image_surface_create_from_png(png.c_str());
    EXPECT_EQ(cairo_surface_status(shot_), CAIRO_STATUS_SUCCESS);
    return shot_;
  }
  ~KitPaint() override {
    if (shot_) cairo_surface_destroy(shot_);
  }

  quorvas_test::TempRoot root_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::unique_ptr<WindowThread> window_;
  ui::testing::Driver driver_;
  std::string bg_png_;
  cairo_surface_t* shot_ = nullptr;
  int snaps_ = 0;
};

TEST_F(KitPaint, BackgroundPixelsAreTheImagePixels) {
  cairo_surface_t* shot = Snap();
  std::string_view bytes(bg_png_);
  // Decodes bg_png_ straight from memory: each read copies the next length bytes, and a read fails
  // if fewer bytes remain.
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* s = static_cast<std::string_view*>(closure);
        if (s->size() < length) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(s->data(), length, data);
        s->remove_prefix(length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  for (auto [x, y] : {std::pair{0, 0}, {7, 3}, {49, 49}, {50, 0}, {99, 49}}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    // The control sits at 10,10, so the snapshot is offset by 10 both ways from the image.
    EXPECT_EQ(PixelAt(shot, 10 + x, 10 + y), PixelAt(image, x, y));
  }
  cairo_surface_destroy(image);
}

TEST_F(KitPaint, HalfAlphaImagesBlendToMidGrey) {
  cairo_surface_t* shot = Snap();
  for (auto [name, x] : {std::pair{"black at 50% over white", 130}, {"white at 50% over black", 160}}) {
    SCOPED_TRACE(name);
    const Rgb c = Channels(PixelAt(shot, x, 20));
    // 50% black over white and 50% white over black both come to half of 255, about 128.
    for (int v : {c.r, c.g, c.b}) EXPECT_NEAR(v, 128, 3);
  }
}

TEST_F(KitPaint, ImagesScaleToWidthAnchoredAtTheTop) {
  cairo_surface_t* shot = Snap();
  EXPECT_EQ(PixelAt(shot, 520, 65), 0xFFFF0000u);
  EXPECT_EQ(PixelAt(shot, 520, 95), 0xFF0000FFu);
  EXPECT_EQ(PixelAt(shot, 520, 110), 0xFFFFFFFFu);  // below the image: the parent shows
}

TEST_F(KitPaint, ButtonAndOptionStateImages) {
  EXPECT_EQ(PixelAt(Snap(), 410, 20), 0xFF00FF00u);
  ASSERT_TRUE(driver_.Run("kit_paint", [](ui::SkinWindow& w) {
    // Moving the pointer over state_btn makes it hot, so it shows the blue image.
    ui::detail::CoreOf(w)->OnPointerMove(410, 20);
  }));
  EXPECT_EQ(PixelAt(Snap(), 410, 20), 0xFF0000FFu);
  ASSERT_TRUE(driver_.Run("kit_paint", [](ui::SkinWindow& w) {
    w.FindControl("state_btn")->SetEnabled(false);
  }));
  // Grey's 0.5 channels come back as 128.
  EXPECT_EQ(Channels(PixelAt(Snap(), 410, 20)).g, 128);
  EXPECT_EQ(PixelAt(Snap(), 440, 20), 0xFF00FF00u);
  // Selecting opt swaps in the red selectedimage.
  ASSERT_TRUE(driver_.Click("kit_paint", "opt"));
  EXPECT_EQ(PixelAt(Snap(), 440, 20), 0xFFFF0000u);
}

TEST_F(KitPaint, ProgressFillEdge) {
  cairo_surface_t* shot = Snap();
  const uint32_t fill = 0xFF0080FF, track = 0xFFDDDDDD;
  EXPECT_EQ(PixelAt(shot, 100, 103), fill);
  EXPECT_EQ(PixelAt(shot, 400, 103), track);
  // Scans from x 100 for the first pixel that is not the fill colour; 37% of 600 is 222.
  int edge = -1;
  for (int x = 100; x < 400; ++x) {
    if (PixelAt(shot, x, 103) != fill) {
      edge = x;
      break;
    }
  }
  EXPECT_NEAR(edge, 222, 1);
  ASSERT_TRUE(driver_.Run("kit_paint", [](ui::SkinWindow& w) {
    w.Find<ui::Progress>("bar")->SetValue(100);
  }));
  // At 100 the fill reaches the bar's last pixels.
  EXPECT_EQ(PixelAt(Snap(), 598, 103), fill);
}

TEST_F(KitPaint, ChineseTextWrapsWithKnownGlyphs) {
  const auto m = driver_.MeasureText("kit_paint", "wrap");
  // The text takes at least two lines, and the font has every glyph.
  EXPECT_GE(m.lines, 2);
  EXPECT_EQ(m.unknown_glyphs, 0);
  // Ink on both lines of the label.
  cairo_surface_t* shot = Snap();
  // Ink is any pixel whose red channel is below 128 on the white background, searched across the
  // label's 200 px width.
  auto ink_in_rows = [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 10; x < 210; ++x) {
        if (Channels(PixelAt(shot, x, y)).r < 128) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(ink_in_rows(120, 140));
  EXPECT_TRUE(ink_in_rows(141, 165));
}

TEST_F(KitPaint, TextColourAndEditInset) {
  cairo_surface_t* shot = Snap();
  int red = 0;
  for (int y = 120; y < 160; ++y) {
    for (int x = 300; x < 500; ++x) {
      const Rgb c = Channels(PixelAt(shot, x, y));
      // Counts reddish pixels in the red label's box; textcolor FF0055 has high red and low green
      // and blue.
      if (c.r > 200 && c.g < 120 && c.b < 150) ++red;
    }
  }
  EXPECT_GT(red, 20);
  // The edit's text stays inside its inset (16 px left, 90 px right).
  int inside = 0, outside = 0;
  for (int y = 60; y < 90; ++y) {
    for (int x = 300; x < 500; ++x) {
      // Only dark pixels count as the edit's text, and all of them must fall between 316 and 410.
      if (Channels(PixelAt(shot, x, y)).r >= 128) continue;
      (x >= 316 && x < 410 ? inside : outside)++;
    }
  }
  EXPECT_GT(inside, 20);
  EXPECT_EQ(outside, 0);
}

TEST_F(KitPaint, RoundedFrameAndShadowInsideTheWindow) {
  cairo_surface_t* shot = Snap();
  // The 4 px rounded corner leaves the very corner transparent, while the 2 px shadow colours the
  // top and bottom edges.
  EXPECT_EQ(PixelAt(shot, 0, 0) >> 24, 0u);      // outside the rounded corner
  EXPECT_EQ(PixelAt(shot, 320, 0), 0xFF333333u);  // the shadow along the edge
  EXPECT_EQ(PixelAt(shot, 320, 199), 0xFF333333u);
  EXPECT_EQ(PixelAt(shot, 320, 50), 0xFFFFFFFFu);
}

}  // namespace

namespace {

// A downloaded picture named by its host path: absent at the first paint, drawn once it exists.
TEST_F(KitPaint, HostPictureIsDrawnOnceItExists) {
  // A host file path that stays absent until it is written below.
  const std::string path = (root_.path() / "carousel_1.png").string();
  ASSERT_TRUE(driver_.Run("kit_paint", [path](ui::SkinWindow& w) {
    w.FindControl("tall")->SetBkImage(path);
  }));
  // With the file absent, the control shows the parent's white.
  EXPECT_EQ(PixelAt(Snap(), 520, 65), 0xFFFFFFFFu);
  const std::string png = kit_test::SolidPng(40, 60, 0, 1, 0, 1);
  // Once the file is written, the next snapshot draws it without the image being set again.
  std::ofstream(path, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
  EXPECT_EQ(driver_.BkImage("kit_paint", "tall"), path);
  EXPECT_EQ(PixelAt(Snap(), 520, 65), 0xFF00FF00u);
}

}  // namespace
