// Builds a window's control tree from its skin XML (the dialect skin.h describes). Window thread.
// The document is outside input: its size, nesting depth and control count are bounded, every
// number is range-checked, and the tree is built without recursing on the document's shape.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop/ui/control.h"
#include "platform/desktop/ui/core.h"

namespace pugi {
class xml_node;
}

namespace ui {

class SkinBuilder {
 public:
  static constexpr int kMaxDepth = 64;
  static constexpr int kMaxControls = 4096;

  // The root control, or nullptr with `error` set.
  static std::unique_ptr<Control> Build(SkinWindow& window, std::string_view xml, WindowLook& look,
                                        std::string& error);

 private:
  // Reads the attributes of one element into `c`; false with `error` set on a bad value.
  static bool ApplyAttributes(const pugi::xml_node& node, Control& c, std::string& error);
};

}  // namespace ui
