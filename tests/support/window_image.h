// Pictures of X windows in end-to-end tests: ImageMagick's `import -window <id>` writes what the
// window shows on the X server DISPLAY names as a PNG file, which is decoded here (stb_image) for
// pixel probes. Test thread only.
//
//   auto shot = quorvas_test::CaptureWindow(layout->window, scratch / "installing.png");
//   int blue = shot->Count(bar_rect, {0x00, 0x80, 0xFF});
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quorvas_test {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// A rectangle in window coordinates.
struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct WindowImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel

  Rgb At(int x, int y) const;
  // How many pixels inside `rect` (clipped to the picture) are within `tolerance` of `colour` in
  // every channel.
  int Count(const PixelRect& rect, Rgb colour, int tolerance = 8) const;
  // How many distinct colours the pixels inside `rect` have (a painted area has many; an area
  // not painted yet is one flat colour).
  size_t Colours(const PixelRect& rect) const;
};

// Captures the window into `png` and decodes it; nothing when import fails or the file does not
// decode.
std::optional<WindowImage> CaptureWindow(uint32_t window, const std::filesystem::path& png);

}  // namespace quorvas_test
