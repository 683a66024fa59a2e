// The controls of a skinned window, built from the skin by SkinWindow::Create and owned by their
// window. Every call is made on the window's thread. A setter marks the window for repaint and,
// where the size of things changes (visibility, fixed size, padding), for a new layout.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/ui/types.h"

namespace ui {

class SkinWindow;
namespace detail {
class WindowCore;
}

enum class Kind { Control, Container, VerticalLayout, HorizontalLayout, Label, Button, Option,
                  Progress, Edit };

class Control {
 public:
  Control(SkinWindow& window, Kind kind);
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  Kind kind() const { return kind_; }
  const std::string& Name() const { return name_; }
  SkinWindow& Window() const { return window_; }
  Control* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Control>>& Children() const { return children_; }

  void SetVisible(bool visible);
  bool IsVisible() const { return visible_; }  // own flag
  bool IsVisibleInTree() const;                // own flag and every ancestor's
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return enabled_; }
  void SetText(std::string utf8);
  const std::string& Text() const { return text_; }
  void SetTextColor(Argb color);
  Argb TextColor() const { return text_color_; }
  void SetPadding(Insets padding);
  Insets Padding() const { return padding_; }
  void SetFixedSize(int width, int height);  // 0 = not fixed in that axis
  void SetBkImage(std::string ref);
  const std::string& BkImage() const { return bk_image_; }
  // Window coordinates after the last layout.
  Rect Pos() const { return pos_; }

 protected:
  void Invalidate(bool relayout);

 private:
  friend class SkinWindow;
  friend class SkinBuilder;
  friend class Layout;
  friend class Painter;

  SkinWindow& window_;
  Kind kind_;
  std::string name_;
  Control* parent_ = nullptr;
  std::vector<std::unique_ptr<Control>> children_;

 protected:
  bool visible_ = true;
  bool enabled_ = true;
  std::string text_;
  Argb text_color_ = 0xFF000000;
  Argb disabled_text_color_ = 0;  // 0: same as text_color_
  Insets padding_;
  Insets inset_;
  int child_padding_ = 0;
  int fixed_w_ = 0, fixed_h_ = 0;
  bool float_ = false;
  Rect float_pos_;
  std::string bk_image_;
  Argb bk_color_ = 0;
  int font_ = -1;
  int align_ = 0;   // 0 left, 1 centre, 2 right
  int valign_ = 1;  // 0 top, 1 centre, 2 bottom
  bool word_wrap_ = false;
  Insets text_padding_;
  Rect pos_;
};

class Container : public Control {
 public:
  explicit Container(SkinWindow& window, Kind kind = Kind::Container) : Control(window, kind) {}
};
class VerticalLayout : public Container {
 public:
  explicit VerticalLayout(SkinWindow& window) : Container(window, Kind::VerticalLayout) {}
};
class HorizontalLayout : public Container {
 public:
  explicit HorizontalLayout(SkinWindow& window) : Container(window, Kind::HorizontalLayout) {}
};

class Label : public Control {
 public:
  explicit Label(SkinWindow& window, Kind kind = Kind::Label) : Control(window, kind) {}
  void SetTextPadding(Insets padding);
  Insets TextPadding() const { return text_padding_; }
};

class Button : public Label {
 public:
  explicit Button(SkinWindow& window, Kind kind = Kind::Button) : Label(window, kind) {}
  void SetNormalImage(std::string ref);
  void SetHotImage(std::string ref);
  void SetPushedImage(std::string ref);
  void SetDisabledImage(std::string ref);
  const std::string& NormalImage() const { return normal_image_; }
  const std::string& HotImage() const { return hot_image_; }
  const std::string& PushedImage() const { return pushed_image_; }
  const std::string& DisabledImage() const { return disabled_image_; }
  bool IsHot() const { return hot_; }
  bool IsPushed() const { return pushed_; }

 protected:
  friend class SkinWindow;
  friend class SkinBuilder;
  friend class detail::WindowCore;  // hot and pushed follow the pointer
  std::string normal_image_, hot_image_, pushed_image_, disabled_image_;
  bool hot_ = false, pushed_ = false;
};

// A button that toggles after its click has been notified; Select never notifies.
class Option : public Button {
 public:
  explicit Option(SkinWindow& window) : Button(window, Kind::Option) {}
  bool IsSelected() const { return selected_; }
  void Select(bool selected);
  void SetSelectedImage(std::string ref);
  const std::string& SelectedImage() const { return selected_image_; }

 private:
  friend class SkinBuilder;
  bool selected_ = false;
  std::string selected_image_;
};

class Progress : public Label {
 public:
  explicit Progress(SkinWindow& window) : Label(window, Kind::Progress) {}
  void SetRange(int lo, int hi);
  void SetValue(int value);  // clamped to the range
  int Value() const { return value_; }
  int Min() const { return min_; }
  int Max() const { return max_; }

 private:
  friend class SkinBuilder;
  friend class Painter;
  int min_ = 0, max_ = 100, value_ = 0;
  Argb fore_color_ = 0xFF0080FF;
  std::string fore_image_;
};

// Display only: no typing, focus or input method.
class Edit : public Label {
 public:
  explicit Edit(SkinWindow& window) : Label(window, Kind::Edit) {}
  void SetTextInset(Insets inset);
};

// True when a control of kind `have` may be looked up as `want` (kind inheritance).
bool KindIsA(Kind have, Kind want);
template <class T> constexpr Kind KindOf();
template <> constexpr Kind KindOf<Control>() { return Kind::Control; }
template <> constexpr Kind KindOf<Container>() { return Kind::Container; }
template <> constexpr Kind KindOf<VerticalLayout>() { return Kind::VerticalLayout; }
template <> constexpr Kind KindOf<HorizontalLayout>() { return Kind::HorizontalLayout; }
template <> constexpr Kind KindOf<Label>() { return Kind::Label; }
template <> constexpr Kind KindOf<Button>() { return Kind::Button; }
template <> constexpr Kind KindOf<Option>() { return Kind::Option; }
template <> constexpr Kind KindOf<Progress>() { return Kind::Progress; }
template <> constexpr Kind KindOf<Edit>() { return Kind::Edit; }

}  // namespace ui
