// Paints a window's control tree onto a Cairo context (window thread): backgrounds, state images,
// text through Pango, progress bars, and the rounded frame with its shadow inside the window.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <string>
#include <string_view>

#include "platform/desktop/ui/control.h"
#include "platform/desktop/ui/core.h"

namespace ui {

struct TextMeasure {
  int lines = 0;
  int unknown_glyphs = 0;  // characters no installed font could show
  int width = 0, height = 0;
};

class Painter {
 public:
  static void Paint(cairo_t* cr, const Control& root, const WindowLook& look, int width,
                    int height);
  // How the control's text lays out in its text rectangle, as Paint would draw it.
  static TextMeasure Measure(const Control& c, const WindowLook& look);

 private:
  static void PaintControl(cairo_t* cr, const Control& c, const WindowLook& look);
  static void PaintText(cairo_t* cr, const Control& c, const WindowLook& look);
  static Rect TextRect(const Control& c);
  // A layout of the control's text for `rect` (never markup); the caller unrefs it.
  static PangoLayout* MakeLayout(cairo_t* cr, const Control& c, const WindowLook& look, Rect rect);
};

// The installed family list a skin's face name stands for.
std::string MapFontFace(std::string_view face);

}  // namespace ui
