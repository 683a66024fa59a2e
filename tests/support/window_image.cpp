/*
 * Captures a window with ImageMagick's import into a PNG, decodes it with stb_image as three
 * channels, and probes the pixel buffer. At gives black outside the picture. Count and Colours
 * clip their rectangle to it before reading.
 */
#include "support/window_image.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "stb_image.h"
#include "support/xvfb.h"

namespace quorvas_test {

Rgb WindowImage::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  // Example: in a picture 100 pixels wide, pixel (2, 1) starts at byte (1 * 100 + 2) * 3 = 306.
  const size_t at = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

int WindowImage::Count(const PixelRect& rect, Rgb colour, int tolerance) const {
  int n = 0;
  for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.h, height); ++y) {
    for (int x = std::max(rect.x, 0); x < std::min(rect.x + rect.w, width); ++x) {
      const Rgb p = At(x, y);
      // The uint8_t channels are promoted to int before subtracting, so a difference can be
      // negative and abs applies.
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance) {
        ++n;
      }
    }
  }
  return n;
}

size_t WindowImage::Colours(const PixelRect& rect) const {
  std::set<uint32_t> seen;
  for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.h, height); ++y) {
    for (int x = std::max(rect.x, 0); x < std::min(rect.x + rect.w, width); ++x) {
      const Rgb p = At(x, y);
      // Packs each pixel into one 24-bit key, red in the top byte, so equal colours collapse in
      // the set.
      seen.insert(uint32_t{p.r} << 16 | uint32_t{p.g} << 8 | p.b);
    }
  }
  return seen.size();
}

std::optional<WindowImage> CaptureWindow(uint32_t window, const std::filesystem::path& png) {
  // "png24:" keeps three channels whatever the picture holds.
  if (RunTool({"import", "-window", std::to_string(window), "png24:" + png.string()}).exit_code != 0) {
    return std::nullopt;
  }
  int channels = 0;
  WindowImage image;
  // Asking for 3 components makes stb_image convert to RGB whatever the file holds; channels gets
  // the file's own count.
  stbi_uc* pixels = stbi_load(png.c_str(), &image.width, &image.height, &channels, 3);
  if (pixels == nullptr) return std::nullopt;
  image.rgb.assign(pixels, pixels + static_cast<size_t>(image.width) * image.height * 3);
  stbi_image_free(pixels);
  return image;
}

}  // namespace quorvas_test
