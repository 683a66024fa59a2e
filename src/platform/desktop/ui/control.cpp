/*
 * Holds the setters of skinned controls and the kind-matching rules used for lookups by type. A
 * setter stores its value and, only when it differs, asks the window's core to repaint.
 * Visibility, fixed size and padding also ask for a new layout. KindIsA gives each kind the kinds
 * it may be looked up as, following the class hierarchy.
 */
#include "platform/desktop/ui/control.h"

#include <algorithm>

#include "platform/desktop/ui/core.h"
#include "platform/desktop/ui/window.h"

namespace ui {

// Control matches every kind, and each kind matches itself. For example, Option is also Button and
// Label, and Progress and Edit are Label. Only the two layouts answer to Container.
bool KindIsA(Kind have, Kind want) {
  if (want == Kind::Control || have == want) return true;
  switch (have) {
    case Kind::VerticalLayout:
    case Kind::HorizontalLayout:
      return want == Kind::Container;
    case Kind::Button:
      return want == Kind::Label;
    case Kind::Option:
      return want == Kind::Button || want == Kind::Label;
    case Kind::Progress:
    case Kind::Edit:
      return want == Kind::Label;
    default:
      return false;
  }
}

Control::Control(SkinWindow& window, Kind kind) : window_(window), kind_(kind) {}

Control::~Control() = default;

void Control::Invalidate(bool relayout) {
  // Without a core for the window, the change is stored but nothing is scheduled.
  if (detail::WindowCore* core = detail::CoreOf(window_)) core->Invalidate(relayout);
}

// Walks the parent chain, so one hidden ancestor hides the whole subtree even when its own flag is
// set.
bool Control::IsVisibleInTree() const {
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}

void Control::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  Invalidate(true);
}

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Invalidate(false);
}

void Control::SetText(std::string utf8) {
  if (text_ == utf8) return;
  text_ = std::move(utf8);
  Invalidate(false);
}

void Control::SetTextColor(Argb color) {
  if (text_color_ == color) return;
  text_color_ = color;
  Invalidate(false);
}

void Control::SetPadding(Insets padding) {
  if (padding_ == padding) return;
  padding_ = padding;
  Invalidate(true);
}

void Control::SetFixedSize(int width, int height) {
  // Negative sizes clamp to 0, meaning not fixed: SetFixedSize(-5, 30) stores 0 and 30.
  width = std::max(0, width);
  height = std::max(0, height);
  if (fixed_w_ == width && fixed_h_ == height) return;
  fixed_w_ = width;
  fixed_h_ = height;
  Invalidate(true);
}

void Control::SetBkImage(std::string ref) {
  if (bk_image_ == ref) return;
  bk_image_ = std::move(ref);
  Invalidate(false);
}

void Label::SetTextPadding(Insets padding) {
  if (text_padding_ == padding) return;
  text_padding_ = padding;
  Invalidate(false);
}

// Unlike the other setters, the image setters repaint even when the reference is unchanged.
void Button::SetNormalImage(std::string ref) {
  normal_image_ = std::move(ref);
  Invalidate(false);
}
void Button::SetHotImage(std::string ref) {
  hot_image_ = std::move(ref);
  Invalidate(false);
}
void Button::SetPushedImage(std::string ref) {
  pushed_image_ = std::move(ref);
  Invalidate(false);
}
void Button::SetDisabledImage(std::string ref) {
  disabled_image_ = std::move(ref);
  Invalidate(false);
}

void Option::Select(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  Invalidate(false);
}

void Option::SetSelectedImage(std::string ref) {
  selected_image_ = std::move(ref);
  Invalidate(false);
}

// Reversed bounds are swapped, so SetRange(100, 0) gives 0..100. The value is pulled into the new
// range: a value of 80 with SetRange(0, 50) becomes 50. It always repaints.
void Progress::SetRange(int lo, int hi) {
  if (hi < lo) std::swap(lo, hi);
  min_ = lo;
  max_ = hi;
  value_ = std::clamp(value_, min_, max_);
  Invalidate(false);
}

void Progress::SetValue(int value) {
  // The clamp comes before the comparison, so SetValue(150) at value 100 with max 100 changes
  // nothing.
  value = std::clamp(value, min_, max_);
  if (value_ == value) return;
  value_ = value;
  Invalidate(false);
}

void Edit::SetTextInset(Insets inset) {
  if (inset_ == inset) return;
  inset_ = inset;
  Invalidate(false);
}

}  // namespace ui
