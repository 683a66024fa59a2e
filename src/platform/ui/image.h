// Decoded images for the painter: PNG or JPEG bytes (from the skin or a host file) turned into
// Cairo ARGB32 surfaces (premultiplied, native byte order). Anything else, anything over
// 4096x4096 pixels or 8 MiB, is refused before decoding with one log line. Decoded images are
// cached per reference until the skin changes. Any thread.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace ui::detail {

inline constexpr int kMaxImageSide = 4096;

using SurfacePtr = std::shared_ptr<cairo_surface_t>;
SurfacePtr AdoptSurface(cairo_surface_t* surface);  // takes the reference; nullptr stays nullptr

// Decodes `bytes`; `what` names the image in the log line. nullptr when refused or broken.
SurfacePtr DecodeImage(std::span<const uint8_t> bytes, std::string_view what);
// The image `ref` names (through Skin::Read), decoded once; nullptr when absent or refused.
SurfacePtr LoadImage(std::string_view ref);
void ClearImageCache();

}  // namespace ui::detail
