/*
 * Paint clears the surface to transparent and clips to the window's rounded outline. It then walks
 * the control tree in pre-order with an explicit stack, painting each visible control clipped to
 * the overlap of its rectangle with all its ancestors'. Last, it strokes the shadow frame inside
 * the window edge. PaintControl layers the background colour, the background image, a button's
 * state image, the progress fill and then the text. PaintText and Measure share MakeLayout, so
 * measured text matches drawn text. Images come from the shared decoded-image cache through
 * LoadImage.
 */
#include "platform/desktop/ui/painter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/desktop/ui/image.h"

namespace ui {
namespace {

constexpr const char* kCjkFamily = "WenQuanYi Micro Hei";
constexpr int kDefaultFontSize = 12;

void SetColor(cairo_t* cr, Argb c) {
  // Alpha sits in the top byte, then red, green and blue. For example, 0x80FF0000 is red at alpha
  // 128/255, about 0.5.
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                        (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
}

Rect Intersect(Rect a, Rect b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  // Disjoint rectangles give zero size, not negative. For example, {0,0,10,10} and {20,0,5,5} give
  // x0=20 and x1=10, so w is 0.
  return Rect{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // The radius is clamped to half the shorter side, so a 40x10 rectangle with radius 8 uses 5. The
  // four arcs run clockwise from the top-right corner.
  r = std::min({r, w / 2, h / 2});
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Scaled to the rectangle's width keeping the aspect ratio, anchored at the top, clipped.
void DrawImage(cairo_t* cr, const std::string& ref, Rect rect) {
  if (ref.empty() || rect.w <= 0 || rect.h <= 0) return;
  detail::SurfacePtr image = detail::LoadImage(ref);
  if (!image) return;
  const int iw = cairo_image_surface_get_width(image.get());
  if (iw <= 0) return;
  // The scale comes from the width alone. A 200-pixel-wide image in a 100-wide rectangle scales by
  // 0.5 in both directions, and whatever falls below the rectangle is clipped. At exactly 1:1,
  // nearest filtering keeps the pixels unblurred.
  const double scale = static_cast<double>(rect.w) / iw;
  cairo_save(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.w, rect.h);
  cairo_clip(cr);
  cairo_translate(cr, rect.x, rect.y);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, image.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), scale == 1.0 ? CAIRO_FILTER_NEAREST
                                                              : CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

void FillRect(cairo_t* cr, Rect r, Argb color) {
  // Zero alpha skips the fill entirely, so a colour of 0 means no background.
  if ((color >> 24) == 0 || r.w <= 0 || r.h <= 0) return;
  SetColor(cr, color);
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_fill(cr);
}

}  // namespace

std::string MapFontFace(std::string_view face) {
  // An empty face and the two YaHei names map to the CJK family alone. Any other face keeps the
  // CJK family and sans-serif after it as fallbacks.
  if (face.empty() || face == "微软雅黑" || face == "Microsoft YaHei") {
    return std::string(kCjkFamily) + ",sans-serif";
  }
  return std::string(face) + "," + kCjkFamily + ",sans-serif";
}

void Painter::Paint(cairo_t* cr, const Control& root, const WindowLook& look, int width,
                    int height) {
  cairo_save(cr);
  // CLEAR wipes every pixel to transparent, so the area outside the rounded clip stays
  // see-through.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_restore(cr);

  cairo_save(cr);
  RoundedRect(cr, 0, 0, width, height, look.round_corner);
  cairo_clip(cr);
  // Pre-order over the tree with an explicit stack; each control is clipped to its ancestors.
  struct Item { const Control* c; Rect clip; };
  std::vector<Item> todo{{&root, Rect{0, 0, width, height}}};
  while (!todo.empty()) {
    Item item = todo.back();
    todo.pop_back();
    const Control& c = *item.c;
    // The continue comes before children are pushed, so a hidden control hides its whole subtree.
    if (!c.IsVisible()) continue;
    const Rect clip = Intersect(item.clip, c.Pos());
    if (clip.w > 0 && clip.h > 0) {
      cairo_save(cr);
      cairo_rectangle(cr, clip.x, clip.y, clip.w, clip.h);
      cairo_clip(cr);
      PaintControl(cr, c, look);
      cairo_restore(cr);
    }
    // Children are pushed in reverse so the first child pops first, which lets later siblings
    // paint over earlier ones. Each child inherits its parent's clip.
    for (auto it = c.Children().rbegin(); it != c.Children().rend(); ++it) {
      todo.push_back({it->get(), clip});
    }
  }
  cairo_restore(cr);

  if (look.shadow > 0) {
    const double s = look.shadow;
    cairo_save(cr);
    SetColor(cr, look.shadow_color);
    cairo_set_line_width(cr, s);
    // The stroke is centred on a path inset by s/2, so a line of width s lies wholly inside the
    // window. The radius shrinks by s/2 to stay concentric. For example, s=4 at 300x200 gives a
    // path at (2,2) sized 296x196.
    RoundedRect(cr, s / 2, s / 2, width - s, height - s, std::max(0.0, look.round_corner - s / 2));
    cairo_stroke(cr);
    cairo_restore(cr);
  }
}

void Painter::PaintControl(cairo_t* cr, const Control& c, const WindowLook& look) {
  const Rect r = c.Pos();
  FillRect(cr, r, c.bk_color_);
  DrawImage(cr, c.bk_image_, r);
  if (KindIsA(c.kind(), Kind::Button)) {
    const Button& b = static_cast<const Button&>(c);
    // A disabled button uses its disabled image when it has one, else the normal image. An enabled
    // button prefers pushed, then hot, then normal. An enabled, selected Option with a selected
    // image uses that image over all of these.
    const std::string* image = &b.NormalImage();
    if (!b.IsEnabled()) {
      if (!b.DisabledImage().empty()) image = &b.DisabledImage();
    } else if (b.IsPushed() && !b.PushedImage().empty()) {
      image = &b.PushedImage();
    } else if (b.IsHot() && !b.HotImage().empty()) {
      image = &b.HotImage();
    }
    if (c.kind() == Kind::Option) {
      const Option& o = static_cast<const Option&>(c);
      if (o.IsSelected() && !o.SelectedImage().empty() && b.IsEnabled()) image = &o.SelectedImage();
    }
    DrawImage(cr, *image, r);
  }
  if (c.kind() == Kind::Progress) {
    const Progress& p = static_cast<const Progress&>(c);
    // The span is computed in long so that max minus min cannot overflow int. Example: min 0, max
    // 200, value 50, width 120 gives 0.25*120=30. Out-of-range values clamp to 0..w, and a span of
    // 0 or less draws no fill.
    const long span = static_cast<long>(p.max_) - p.min_;
    const int fill = span > 0 ? static_cast<int>(std::lround(static_cast<double>(p.value_ - p.min_) /
                                                             static_cast<double>(span) * r.w))
                              : 0;
    const Rect filled{r.x, r.y, std::clamp(fill, 0, r.w), r.h};
    if (!p.fore_image_.empty()) {
      cairo_save(cr);
      cairo_rectangle(cr, filled.x, filled.y, filled.w, filled.h);
      cairo_clip(cr);
      // The image is drawn at the full control size and clipped to the filled part, so it is
      // revealed progressively rather than squeezed.
      DrawImage(cr, p.fore_image_, r);
      cairo_restore(cr);
    } else {
      FillRect(cr, filled, p.fore_color_);
    }
  }
  if (KindIsA(c.kind(), Kind::Label) && !c.Text().empty()) PaintText(cr, c, look);
}

Rect Painter::TextRect(const Control& c) {
  Rect r = Deflate(c.Pos(), c.text_padding_);
  if (c.kind() == Kind::Edit) r = Deflate(r, c.inset_);
  return r;
}

PangoLayout* Painter::MakeLayout(cairo_t* cr, const Control& c, const WindowLook& look, Rect rect) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  // Tags the text as Simplified Chinese, which Pango uses when choosing fonts and glyph forms for
  // shared characters.
  pango_context_set_language(pango_layout_get_context(layout), pango_language_from_string("zh-cn"));
  pango_layout_context_changed(layout);
  FontSpec spec;
  spec.size = kDefaultFontSize;
  // A negative font_ selects font 0. A missing entry leaves size 12 with an empty face, which maps
  // to the CJK family.
  auto font = look.fonts.find(c.font_ >= 0 ? c.font_ : 0);
  if (font != look.fonts.end()) spec = font->second;
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, MapFontFace(spec.face).c_str());
  // An absolute size is in device units (pixels), not points.
  pango_font_description_set_absolute_size(desc, spec.size * PANGO_SCALE);
  pango_font_description_set_weight(desc, spec.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, c.Text().data(), static_cast<int>(c.Text().size()));
  if (c.word_wrap_) {
    // The width is at least one pixel so the layout still wraps in a zero-width rectangle. Pango
    // alignment applies only when wrapping; otherwise PaintText offsets x itself.
    pango_layout_set_width(layout, std::max(1, rect.w) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, c.align_ == 1   ? PANGO_ALIGN_CENTER
                                       : c.align_ == 2 ? PANGO_ALIGN_RIGHT
                                                       : PANGO_ALIGN_LEFT);
  }
  return layout;
}

void Painter::PaintText(cairo_t* cr, const Control& c, const WindowLook& look) {
  const Rect rect = TextRect(c);
  if (rect.w <= 0 || rect.h <= 0) return;
  PangoLayout* layout = MakeLayout(cr, c, look, rect);
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  double x = rect.x;
  if (!c.word_wrap_) {
    // Text wider than the rectangle gets a negative offset when centred or right-aligned, and the
    // clip below cuts it off.
    if (c.align_ == 1) x += (rect.w - tw) / 2.0;
    else if (c.align_ == 2) x += rect.w - tw;
  }
  double y = rect.y;
  if (c.valign_ == 1) y += (rect.h - th) / 2.0;
  else if (c.valign_ == 2) y += rect.h - th;
  const Argb color =
      !c.IsEnabled() && c.disabled_text_color_ != 0 ? c.disabled_text_color_ : c.text_color_;
  cairo_save(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.w, rect.h);
  cairo_clip(cr);
  SetColor(cr, color);
  // Rounding to whole pixels keeps glyph edges sharp.
  cairo_move_to(cr, std::round(x), std::round(y));
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

TextMeasure Painter::Measure(const Control& c, const WindowLook& look) {
  TextMeasure m;
  // Only layout metrics are needed, so a 1x1 scratch surface is enough for the context.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = MakeLayout(cr, c, look, TextRect(c));
  m.lines = pango_layout_get_line_count(layout);
  m.unknown_glyphs = pango_layout_get_unknown_glyphs_count(layout);
  pango_layout_get_pixel_size(layout, &m.width, &m.height);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return m;
}

}  // namespace ui
