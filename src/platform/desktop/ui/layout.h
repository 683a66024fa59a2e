// Places a window's controls (window thread). The rules are the skin dialect's (skin.h): layouts
// stack their visible children, fixed sizes are kept, the rest share what is left equally, hidden
// controls take no space, floating controls sit at their pos relative to the parent.
#pragma once

#include "platform/desktop/ui/control.h"

namespace ui {

class Layout {
 public:
  static void Run(Control& root, Rect client);

 private:
  static void PlaceChildren(Control& parent);
};

}  // namespace ui
