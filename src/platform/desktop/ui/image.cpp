#include "platform/desktop/ui/image.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/desktop/ui/log.h"
#include "platform/desktop/ui/skin.h"
#include "stb_image.h"

namespace ui::detail {
namespace {

bool IsPng(std::span<const uint8_t> b) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}
bool IsJpeg(std::span<const uint8_t> b) {
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

uint32_t BigEndian32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// The bytes a PNG's image data inflate to by its header: per row (of each interlace pass) one
// filter byte and the row's packed samples. 0 when the header names no valid pixel format.
uint64_t PngDataBytes(uint32_t width, uint32_t height, int depth, int color_type, bool interlaced) {
  int channels = 0;
  switch (color_type) {
    case 0: channels = (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16) ? 1 : 0; break;
    case 2: channels = (depth == 8 || depth == 16) ? 3 : 0; break;
    case 3: channels = (depth == 1 || depth == 2 || depth == 4 || depth == 8) ? 1 : 0; break;
    case 4: channels = (depth == 8 || depth == 16) ? 2 : 0; break;
    case 6: channels = (depth == 8 || depth == 16) ? 4 : 0; break;
    default: break;
  }
  if (channels == 0) return 0;
  const uint64_t bits = static_cast<uint64_t>(channels) * static_cast<uint64_t>(depth);
  auto pass = [bits](uint64_t w, uint64_t h) { return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8); };
  if (!interlaced) return pass(width, height);
  // Adam7: the seven passes' origins and steps.
  static constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  for (const auto& p : kPasses) {
    const uint64_t w = width > static_cast<uint32_t>(p[0]) ? (width - p[0] + p[2] - 1) / p[2] : 0;
    const uint64_t h = height > static_cast<uint32_t>(p[1]) ? (height - p[1] + p[3] - 1) / p[3] : 0;
    total += pass(w, h);
  }
  return total;
}

// The one chunk that changes how the decoder reads the image data: with "CgBI" (Apple's variant)
// it reads them as raw deflate, not as the zlib stream walked here, so the walk would not bound
// what the decoder inflates. Such files are refused.
constexpr const char* kRawDeflateChunk = "a CgBI chunk (its image data would be read as raw deflate)";

// Whether a PNG's image data inflate to no more than its header says. They are inflated here into
// a small buffer and dropped, and the inflating stops at the first block past that size: a file
// whose header says 1x1 and whose data inflate to gigabytes costs a few kilobytes. The decoder
// itself inflates the whole stream into memory before it looks at the size, so it only gets
// streams that passed. `why` says what was wrong.
bool PngDataWithinHeader(std::span<const uint8_t> bytes, std::string* why) {
  size_t at = 8;
  auto next_chunk = [&](uint32_t* length, const uint8_t** type, const uint8_t** data) {
    if (bytes.size() - at < 12) return false;
    *length = BigEndian32(bytes.data() + at);
    if (*length > bytes.size() - at - 12) return false;
    *type = bytes.data() + at + 4;
    *data = bytes.data() + at + 8;
    at += 12 + static_cast<size_t>(*length);
    return true;
  };
  uint32_t length = 0;
  const uint8_t* type = nullptr;
  const uint8_t* data = nullptr;
  const bool first = next_chunk(&length, &type, &data);
  if (first && std::memcmp(type, "CgBI", 4) == 0) {
    *why = kRawDeflateChunk;
    return false;
  }
  if (!first || std::memcmp(type, "IHDR", 4) != 0 || length != 13) {
    *why = "no header chunk";
    return false;
  }
  const uint64_t bound = PngDataBytes(BigEndian32(data), BigEndian32(data + 4), data[8], data[9], data[12] == 1);
  if (bound == 0) {
    *why = "unknown pixel format";
    return false;
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    *why = "no inflater";
    return false;
  }
  std::array<Bytef, 1 << 16> out;
  bool ended = false;
  bool ok = true;
  // Every chunk up to the end is looked at, also past the end of the image data: the decoder
  // takes a CgBI chunk wherever it stands before IEND.
  while (ok && next_chunk(&length, &type, &data)) {
    if (std::memcmp(type, "IEND", 4) == 0) break;
    if (std::memcmp(type, "CgBI", 4) == 0) {
      *why = kRawDeflateChunk;
      ok = false;
      break;
    }
    if (ended || std::memcmp(type, "IDAT", 4) != 0) continue;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = length;
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int result = inflate(&z, Z_NO_FLUSH);
      if (z.total_out > bound) {
        *why = "its image data inflate past the " + std::to_string(bound) + " bytes its header names";
        ok = false;
        break;
      }
      if (result == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (result != Z_OK && result != Z_BUF_ERROR) {
        *why = "broken image data";
        ok = false;
        break;
      }
      if (z.avail_in == 0 && z.avail_out != 0) break;  // the chunk is used up: on to the next
      if (result == Z_BUF_ERROR) {
        *why = "broken image data";
        ok = false;
        break;
      }
    }
  }
  inflateEnd(&z);
  if (ok && !ended) {
    *why = "image data end early";
    ok = false;
  }
  return ok;
}

// How many scans a JPEG may have. The decoder runs over the whole image once per scan, whatever
// the scan holds, so a small file with a hundred thousand empty scans takes a minute; a
// progressive JPEG of an encoder has about ten.
constexpr size_t kMaxJpegScans = 100;

// How many start-of-scan markers (FF DA) a JPEG holds, counted as bytes wherever they stand: the
// decoder takes a marker only after an FF byte, so no scan it runs is left out of the count.
// Counting stops past `limit`.
size_t JpegScanMarkers(std::span<const uint8_t> bytes, size_t limit) {
  size_t scans = 0;
  for (size_t i = 0; i + 1 < bytes.size() && scans <= limit; ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) ++scans;
  }
  return scans;
}

constexpr size_t kMaxCachedImages = 256;

struct Cache {
  std::mutex mutex;
  std::map<std::string, SurfacePtr, std::less<>> images;  // nullptr: refused once, not retried
};
Cache& TheCache() {
  static Cache* cache = new Cache();
  return *cache;
}

}  // namespace

SurfacePtr AdoptSurface(cairo_surface_t* surface) {
  if (!surface) return nullptr;
  return SurfacePtr(surface, [](cairo_surface_t* s) { cairo_surface_destroy(s); });
}

SurfacePtr DecodeImage(std::span<const uint8_t> bytes, std::string_view what) {
  if (bytes.size() > kMaxSkinEntryBytes) {
    Log("image {} refused: {} bytes over the limit", what, bytes.size());
    return nullptr;
  }
  if (!IsPng(bytes) && !IsJpeg(bytes)) {
    Log("image {} refused: neither PNG nor JPEG", what);
    return nullptr;
  }
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels)) {
    Log("image {} refused: unreadable header ({})", what, stbi_failure_reason());
    return nullptr;
  }
  if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide) {
    Log("image {} refused: {}x{} pixels", what, w, h);
    return nullptr;
  }
  if (IsPng(bytes)) {
    std::string why;
    if (!PngDataWithinHeader(bytes, &why)) {
      Log("image {} refused: {}", what, why);
      return nullptr;
    }
  } else if (JpegScanMarkers(bytes, kMaxJpegScans) > kMaxJpegScans) {
    Log("image {} refused: more than {} scans", what, kMaxJpegScans);
    return nullptr;
  }
  int dw = 0, dh = 0;
  stbi_uc* rgba = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &dw, &dh,
                                        &channels, 4);
  if (!rgba || dw != w || dh != h) {
    Log("image {} could not be decoded ({})", what, rgba ? "size changed" : stbi_failure_reason());
    if (rgba) stbi_image_free(rgba);
    return nullptr;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    stbi_image_free(rgba);
    Log("image {}: no surface for {}x{} pixels", what, w, h);
    return nullptr;
  }
  cairo_surface_flush(surface);
  uint8_t* out = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y) {
    const stbi_uc* src = rgba + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
    uint32_t* row = reinterpret_cast<uint32_t*>(out + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const uint32_t r = src[4 * x], g = src[4 * x + 1], b = src[4 * x + 2], a = src[4 * x + 3];
      // Cairo keeps colour multiplied by alpha, one native-endian 32-bit word per pixel.
      const uint32_t pr = (r * a + 127) / 255, pg = (g * a + 127) / 255, pb = (b * a + 127) / 255;
      row[x] = (a << 24) | (pr << 16) | (pg << 8) | pb;
    }
  }
  stbi_image_free(rgba);
  cairo_surface_mark_dirty(surface);
  return AdoptSurface(surface);
}

// The cache key: the reference itself for skin entries; for a host file also its size and time,
// so a picture downloaded (or replaced) after a first failed look is read again.
static std::string CacheKey(std::string_view ref) {
  std::string key(ref);
  if (ref.front() != '/') return key;
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(key), ec);
  if (ec) return key + "\n(absent)";
  const auto time = std::filesystem::last_write_time(std::filesystem::path(key), ec);
  return key + "\n" + std::to_string(size) + ":" +
         std::to_string(ec ? 0 : time.time_since_epoch().count());
}

}  // namespace ui::detail

namespace ui {

bool PreparePicture(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  return detail::LoadImage(path) != nullptr;
}

}  // namespace ui

namespace ui::detail {

SurfacePtr LoadImage(std::string_view ref) {
  if (ref.empty()) return nullptr;
  Cache& cache = TheCache();
  const std::string key = CacheKey(ref);
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.images.find(key);
    if (it != cache.images.end()) return it->second;
  }
  SurfacePtr image;
  if (auto bytes = Skin::Read(ref)) {
    image = DecodeImage(*bytes, ref);
  } else {
    Log("image {} not found", ref);
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.images.size() >= kMaxCachedImages) cache.images.clear();  // bounded; refilled on use
  cache.images.emplace(key, image);
  return image;
}

void ClearImageCache() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.images.clear();
}

}  // namespace ui::detail
