// Plain value types shared by the window kit, its painter, its backends and the front ends.
#pragma once

#include <algorithm>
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

// `r` with `in` taken off its sides; an inset larger than the rectangle leaves it empty.
inline Rect Deflate(Rect r, Insets in) {
  r.x += in.left;
  r.y += in.top;
  r.w = std::max(0, r.w - in.left - in.right);
  r.h = std::max(0, r.h - in.top - in.bottom);
  return r;
}

enum class Show { Hide, Normal, Minimized };

}  // namespace ui
