/*
 * Decodes PNG or JPEG bytes with stb_image into premultiplied Cairo ARGB32 surfaces, and caches
 * the result per reference. LoadImage builds a key, looks it up under the cache mutex, and on a
 * miss reads the bytes through Skin::Read and decodes them outside the lock. It then stores the
 * result, including nullptr for a refusal. Before any pixel is decoded, DecodeImage checks the
 * byte count, the signature and the header's dimensions. When two threads miss the same key at
 * once, both decode, and emplace keeps whichever entry was stored first.
 */
#include "platform/ui/image.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/ui/log.h"
#include "platform/ui/skin.h"
#include "stb_image.h"

namespace ui::detail {
namespace {

bool IsPng(std::span<const uint8_t> b) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}
bool IsJpeg(std::span<const uint8_t> b) {
  // A JPEG starts with the FF D8 start-of-image marker, followed by the FF of the next marker.
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

constexpr size_t kMaxCachedImages = 256;

struct Cache {
  std::mutex mutex;
  std::map<std::string, SurfacePtr, std::less<>> images;  // nullptr: refused once, not retried
};
Cache& TheCache() {
  // The cache is allocated once and never freed, so it stays valid for calls made while statics
  // are being destroyed.
  static Cache* cache = new Cache();
  return *cache;
}

}  // namespace

SurfacePtr AdoptSurface(cairo_surface_t* surface) {
  if (!surface) return nullptr;
  // The deleter releases the one reference that was handed in.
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
  // Only the header is read here, so oversized dimensions are refused before any pixel memory is
  // allocated.
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels)) {
    Log("image {} refused: unreadable header ({})", what, stbi_failure_reason());
    return nullptr;
  }
  if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide) {
    Log("image {} refused: {}x{} pixels", what, w, h);
    return nullptr;
  }
  int dw = 0, dh = 0;
  // The last argument asks for four channels, so every source is expanded to RGBA bytes.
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
  // Cairo requires a flush before its pixel data is written directly, and mark_dirty afterwards.
  cairo_surface_flush(surface);
  uint8_t* out = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y) {
    const stbi_uc* src = rgba + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
    // Rows are addressed by Cairo's stride, which may exceed w * 4, while stb's rows are packed.
    uint32_t* row = reinterpret_cast<uint32_t*>(out + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const uint32_t r = src[4 * x], g = src[4 * x + 1], b = src[4 * x + 2], a = src[4 * x + 3];
      // Cairo keeps colour multiplied by alpha, one native-endian 32-bit word per pixel.
      const uint32_t pr = (r * a + 127) / 255, pg = (g * a + 127) / 255, pb = (b * a + 127) / 255;
      // For example, r = 255 with a = 128 gives (32640 + 127) / 255 = 128, so a half-transparent
      // pure red is stored as 0x80800000.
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
  // ref is never empty here because LoadImage refuses empty references; only absolute paths are
  // treated as host files.
  if (ref.front() != '/') return key;
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(key), ec);
  // A missing file gets its own key, so once the file appears, the key changes and the image is
  // read again.
  if (ec) return key + "\n(absent)";
  const auto time = std::filesystem::last_write_time(std::filesystem::path(key), ec);
  // An unreadable time falls back to 0, so the size alone distinguishes versions.
  return key + "\n" + std::to_string(size) + ":" +
         std::to_string(ec ? 0 : time.time_since_epoch().count());
}

SurfacePtr LoadImage(std::string_view ref) {
  if (ref.empty()) return nullptr;
  Cache& cache = TheCache();
  const std::string key = CacheKey(ref);
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.images.find(key);
    // A cached nullptr is returned as well, so a refused image is not decoded again.
    if (it != cache.images.end()) return it->second;
  }
  SurfacePtr image;
  if (auto bytes = Skin::Read(ref)) {
    image = DecodeImage(*bytes, ref);
  } else {
    Log("image {} not found", ref);
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  // When full, the whole cache is emptied rather than evicting single entries.
  if (cache.images.size() >= kMaxCachedImages) cache.images.clear();  // bounded; refilled on use
  // emplace leaves in place any entry another thread stored meanwhile, but this call still returns
  // its own image.
  cache.images.emplace(key, image);
  return image;
}

void ClearImageCache() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.images.clear();
}

}  // namespace ui::detail
