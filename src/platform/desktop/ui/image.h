// Decoded images for the painter: PNG or JPEG bytes (from the skin or a host file) turned into
// Cairo ARGB32 surfaces (premultiplied, native byte order). Anything else, anything over
// 4096x4096 pixels or 8 MiB, is refused before decoding with one log line, and so is a PNG whose
// image data inflate to more than its header's size says (checked as they inflate, in a small
// buffer, so a stream that says 1x1 and inflates to gigabytes is refused at once). A PNG with a
// chunk that makes the decoder read its data another way than that check (CgBI) is refused, and
// so is a JPEG of more than 100 scans (the decoder runs over the whole image per scan). Decoded images
// are cached per reference until the skin changes. Any thread.
//
// A picture from outside (a downloaded file) may take long to decode: PreparePicture decodes it
// into the cache on the caller's thread (the download's), so the window that shows it finds it
// decoded and does not decode on its paint.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ui {

// Decodes the picture at the absolute host path `path` into the cache; false when it is absent or
// refused. Any thread.
bool PreparePicture(const std::string& path);

}  // namespace ui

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
