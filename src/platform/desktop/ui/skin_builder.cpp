/*
 * Turns one window's skin XML into a tree of controls plus a WindowLook. Build parses with
 * pugixml, reads the <Window> attributes and its <Font> children into look, takes the single other
 * child element as the root, then walks elements depth-first with an explicit stack, creating each
 * control via MakeControl and filling it through ApplyAttributes. Every number goes through
 * ParseInt or ParseInts with a range, so an out-of-range value fails the build with a message in
 * error instead of reaching layout. Depth and control count are checked as each element is popped.
 */
#include "platform/desktop/ui/skin_builder.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace ui {
namespace {

// Bound for sizes, paddings, insets and positions; negatives are allowed only where the caller
// passes a negative lower bound.
constexpr int kMaxCoordinate = 16384;

// Trims spaces at both ends only, then requires the whole rest to be one decimal integer within
// [lo, hi]: " 12 " gives 12, while "12px", "" and "+5" give nullopt.
std::optional<int> ParseInt(std::string_view text, int lo, int hi) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  int value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || p != end || value < lo || value > hi) return std::nullopt;
  return value;
}

// "a,b,c,d" with exactly `count` integers.
bool ParseInts(std::string_view text, int count, int lo, int hi, int* out) {
  // Every piece but the last must end at a comma and the last must have none: with count 4,
  // "1,2,3" fails at the third piece and "1,2,3,4,5" at the fourth. out may be partly written when
  // false is returned.
  for (int i = 0; i < count; ++i) {
    const size_t comma = text.find(',');
    const bool last = i + 1 == count;
    if (last != (comma == std::string_view::npos)) return false;
    auto v = ParseInt(last ? text : text.substr(0, comma), lo, hi);
    if (!v) return false;
    out[i] = *v;
    if (!last) text.remove_prefix(comma + 1);
  }
  return true;
}

std::optional<Argb> ParseColor(std::string_view text) {
  // Accepts only "#RRGGBB" or "#AARRGGBB" in hexadecimal; any other length or a missing '#' is
  // refused.
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text.front() != '#') return std::nullopt;
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data() + 1, end, value, 16);
  if (ec != std::errc() || p != end) return std::nullopt;
  // Six digits mean opaque: "#FF0000" becomes 0xFFFF0000.
  if (text.size() == 7) value |= 0xFF000000u;
  return value;
}

std::optional<bool> ParseBool(std::string_view text) {
  // Only the exact lower-case words count; "True" or "1" is a bad value.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// nullptr for any other tag, which Build reports as an unknown element; tag names are
// case-sensitive.
std::unique_ptr<Control> MakeControl(std::string_view tag, SkinWindow& window) {
  if (tag == "Control") return std::make_unique<Control>(window, Kind::Control);
  if (tag == "Container") return std::make_unique<Container>(window);
  if (tag == "VerticalLayout") return std::make_unique<VerticalLayout>(window);
  if (tag == "HorizontalLayout") return std::make_unique<HorizontalLayout>(window);
  if (tag == "Label") return std::make_unique<Label>(window);
  if (tag == "Button") return std::make_unique<Button>(window);
  if (tag == "Option") return std::make_unique<Option>(window);
  if (tag == "Progress") return std::make_unique<Progress>(window);
  if (tag == "Edit") return std::make_unique<Edit>(window);
  return nullptr;
}

}  // namespace

bool SkinBuilder::ApplyAttributes(const pugi::xml_node& node, Control& c, std::string& error) {
  // Sets the message and returns false, so each branch can end with return bad(a).
  auto bad = [&](const pugi::xml_attribute& a) {
    error = std::string("bad value \"") + a.value() + "\" for " + a.name() + " of <" + node.name() +
            ">";
    return false;
  };
  // KindIsA lets an Option take button images too, while option and progress need the exact kind.
  Button* button = KindIsA(c.kind_, Kind::Button) ? static_cast<Button*>(&c) : nullptr;
  Option* option = c.kind_ == Kind::Option ? static_cast<Option*>(&c) : nullptr;
  Progress* progress = c.kind_ == Kind::Progress ? static_cast<Progress*>(&c) : nullptr;
  // Kept apart so min, max and value may appear in any attribute order and are reconciled after
  // the loop.
  std::optional<int> value;
  for (const pugi::xml_attribute& a : node.attributes()) {
    const std::string_view name = a.name();
    const std::string_view v = a.value();
    int four[4];
    if (name == "name") {
      c.name_ = v;
    } else if (name == "width" || name == "height") {
      auto n = ParseInt(v, 0, kMaxCoordinate);
      if (!n) return bad(a);
      (name == "width" ? c.fixed_w_ : c.fixed_h_) = *n;
    } else if (name == "padding" || name == "inset" || name == "textpadding") {
      if (!ParseInts(v, 4, -kMaxCoordinate, kMaxCoordinate, four)) return bad(a);
      Insets in{four[0], four[1], four[2], four[3]};
      if (name == "padding") c.padding_ = in;
      else if (name == "inset") c.inset_ = in;
      else c.text_padding_ = in;
    } else if (name == "childpadding") {
      auto n = ParseInt(v, 0, kMaxCoordinate);
      if (!n) return bad(a);
      c.child_padding_ = *n;
    } else if (name == "float") {
      auto b = ParseBool(v);
      if (!b) return bad(a);
      c.float_ = *b;
    } else if (name == "pos") {
      if (!ParseInts(v, 4, -kMaxCoordinate, kMaxCoordinate, four) || four[2] < 0 || four[3] < 0) {
        return bad(a);
      }
      c.float_pos_ = Rect{four[0], four[1], four[2], four[3]};
    } else if (name == "visible" || name == "enabled") {
      auto b = ParseBool(v);
      if (!b) return bad(a);
      (name == "visible" ? c.visible_ : c.enabled_) = *b;
    } else if (name == "selected") {
      // Validated on every kind but stored only on an Option; button images, forecolor and the
      // Progress range are likewise ignored on other kinds, though numbers and colours are still
      // checked.
      auto b = ParseBool(v);
      if (!b) return bad(a);
      if (option) option->selected_ = *b;
    } else if (name == "text") {
      c.text_ = v;
    } else if (name == "font") {
      auto n = ParseInt(v, 0, 1000);
      if (!n) return bad(a);
      c.font_ = *n;
    } else if (name == "textcolor" || name == "disabledtextcolor" || name == "bkcolor" ||
               name == "forecolor") {
      auto color = ParseColor(v);
      if (!color) return bad(a);
      if (name == "textcolor") c.text_color_ = *color;
      else if (name == "disabledtextcolor") c.disabled_text_color_ = *color;
      else if (name == "bkcolor") c.bk_color_ = *color;
      else if (progress) progress->fore_color_ = *color;
    } else if (name == "align") {
      // Stored as 0, 1, 2; any other word fails the build.
      if (v == "left") c.align_ = 0;
      else if (v == "center") c.align_ = 1;
      else if (v == "right") c.align_ = 2;
      else return bad(a);
    } else if (name == "valign") {
      if (v == "top") c.valign_ = 0;
      else if (v == "center") c.valign_ = 1;
      else if (v == "bottom") c.valign_ = 2;
      else return bad(a);
    } else if (name == "wordwrap") {
      auto b = ParseBool(v);
      if (!b) return bad(a);
      c.word_wrap_ = *b;
    } else if (name == "bkimage") {
      c.bk_image_ = v;
    } else if (name == "normalimage" || name == "hotimage" || name == "pushedimage" ||
               name == "disabledimage") {
      if (button) {
        if (name == "normalimage") button->normal_image_ = v;
        else if (name == "hotimage") button->hot_image_ = v;
        else if (name == "pushedimage") button->pushed_image_ = v;
        else button->disabled_image_ = v;
      }
    } else if (name == "selectedimage") {
      if (option) option->selected_image_ = v;
    } else if (name == "min" || name == "max" || name == "value") {
      auto n = ParseInt(v, -1000000000, 1000000000);
      if (!n) return bad(a);
      if (progress) {
        if (name == "min") progress->min_ = *n;
        else if (name == "max") progress->max_ = *n;
        else value = *n;
      }
    } else if (name == "foreimage") {
      if (progress) progress->fore_image_ = v;
    }
    // Unknown attributes are ignored, as a newer skin may carry more.
  }
  // Reversed bounds are swapped, then the given or current value is clamped: min=10 max=0 value=20
  // becomes range 0..10 with value 10.
  if (progress) {
    if (progress->max_ < progress->min_) std::swap(progress->min_, progress->max_);
    progress->value_ = std::clamp(value.value_or(progress->value_), progress->min_, progress->max_);
  }
  return true;
}

std::unique_ptr<Control> SkinBuilder::Build(SkinWindow& window, std::string_view xml,
                                            WindowLook& look, std::string& error) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    error = std::string("malformed XML at offset ") + std::to_string(parsed.offset) + ": " +
            parsed.description();
    return nullptr;
  }
  const pugi::xml_node win = doc.document_element();
  if (std::strcmp(win.name(), "Window") != 0) {
    error = std::string("root element is <") + win.name() + ">, not <Window>";
    return nullptr;
  }
  // Reset before any check, so on failure look may hold partly read values.
  look = WindowLook{};
  int two[2];
  // A missing size reads as an empty string and fails here; both sides must lie in
  // 1..kMaxCoordinate.
  if (!ParseInts(win.attribute("size").value(), 2, 1, kMaxCoordinate, two)) {
    error = "<Window> has no valid size=\"W,H\"";
    return nullptr;
  }
  look.width = two[0];
  look.height = two[1];
  struct IntAttr { const char* name; int* target; };
  // Optional; each must be 0..kMaxCoordinate, and an absent one keeps the WindowLook default.
  for (IntAttr ia : {IntAttr{"caption", &look.caption}, IntAttr{"roundcorner", &look.round_corner},
                     IntAttr{"shadow", &look.shadow}}) {
    const pugi::xml_attribute a = win.attribute(ia.name);
    if (!a) continue;
    auto n = ParseInt(a.value(), 0, kMaxCoordinate);
    if (!n) {
      error = std::string("bad value for ") + ia.name + " of <Window>";
      return nullptr;
    }
    *ia.target = *n;
  }
  if (const pugi::xml_attribute a = win.attribute("shadowcolor")) {
    auto color = ParseColor(a.value());
    if (!color) {
      error = "bad value for shadowcolor of <Window>";
      return nullptr;
    }
    look.shadow_color = *color;
  }

  // The first element that is not a Font becomes the root; Fonts may come before or after it, and
  // text or comment nodes are skipped.
  pugi::xml_node root_node;
  for (const pugi::xml_node& child : win.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::strcmp(child.name(), "Font") == 0) {
      // A missing id or size fails the build; a repeated id replaces the earlier font, and bold is
      // true only for exactly "true".
      auto id = ParseInt(child.attribute("id").value(), 0, 1000);
      auto size = ParseInt(child.attribute("size").value(), 1, 512);
      if (!id || !size) {
        error = "<Font> needs a valid id and size";
        return nullptr;
      }
      FontSpec spec;
      spec.face = child.attribute("face").value();
      spec.size = *size;
      spec.bold = std::string_view(child.attribute("bold").value()) == "true";
      look.fonts[*id] = std::move(spec);
    } else if (!root_node) {
      root_node = child;
    } else {
      error = "<Window> holds more than one root control";
      return nullptr;
    }
  }
  if (!root_node) {
    error = "<Window> holds no control";
    return nullptr;
  }

  // Depth-first over the document with an explicit stack: (element, parent control, depth).
  std::unique_ptr<Control> root;
  struct Pending { pugi::xml_node node; Control* parent; int depth; };
  // The root control sits at depth 1 with no parent.
  std::vector<Pending> stack{{root_node, nullptr, 1}};
  int count = 0;
  while (!stack.empty()) {
    Pending p = stack.back();
    stack.pop_back();
    // Checked on pop, so one subtree past the limit fails the whole build; the partial tree is
    // then freed through root.
    if (p.depth > kMaxDepth) {
      error = "controls nested deeper than " + std::to_string(kMaxDepth);
      return nullptr;
    }
    if (++count > kMaxControls) {
      error = "more than " + std::to_string(kMaxControls) + " controls";
      return nullptr;
    }
    std::unique_ptr<Control> made = MakeControl(p.node.name(), window);
    if (!made) {
      error = std::string("unknown element <") + p.node.name() + ">";
      return nullptr;
    }
    if (!ApplyAttributes(p.node, *made, error)) return nullptr;
    // Taken before the move so the children pushed below can point at their parent.
    Control* control = made.get();
    if (p.parent) {
      made->parent_ = p.parent;
      // The parent owns its children; parent_ is a plain back pointer.
      p.parent->children_.push_back(std::move(made));
    } else {
      root = std::move(made);
    }
    // Push children in reverse so they are built (and appended) in document order.
    std::vector<pugi::xml_node> kids;
    for (const pugi::xml_node& k : p.node.children()) {
      if (k.type() == pugi::node_element) kids.push_back(k);
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      stack.push_back({*it, control, p.depth + 1});
    }
  }
  return root;
}

}  // namespace ui
