// Plain value types shared by the window kit, its painter, its backends and the front ends.
#pragma once

#include <cstdint>

namespace ui {

using Argb = std::uint32_t;  // 0xAARRGGBB, as skin files and front ends write colours
// A native window id: an X11 XID (< 2^29) or a headless serial; fits the signed 32-bit "hwnd".
using WindowId = std::uint32_t;

struct Insets {
  int left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Insets&, const Insets&) = default;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class Show { Hide, Normal, Minimized };

}  // namespace ui
