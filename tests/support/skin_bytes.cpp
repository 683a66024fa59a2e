/*
 * Builds skin bytes in memory: MakeZip writes entries through libzip into a growable buffer source
 * and reads the finished archive back out, while MakePng and SolidPng paint a Cairo surface and
 * collect its PNG stream in a string.
 */
#include "support/skin_bytes.h"

#include <stdio.h>

#include <gtest/gtest.h>
#include <zip.h>

namespace quorvas_test {

std::vector<uint8_t> MakeZip(const ZipEntries& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* zip = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
  zip_error_fini(&error);
  if (!zip) {
    if (buffer) zip_source_free(buffer);
    ADD_FAILURE() << "cannot start a ZIP archive in memory";
    return {};
  }
  // Keeps the buffer alive past zip_close, which would otherwise free it, so the written archive
  // can be read.
  zip_source_keep(buffer);
  bool added = true;
  for (const auto& [name, bytes] : entries) {
    // Not copied: libzip reads the entry bytes at zip_close, which the caller's entries outlive.
    zip_source_t* src = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      if (src) zip_source_free(src);
      added = false;
    }
  }
  std::vector<uint8_t> out;
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    added = false;
  } else if (zip_source_open(buffer) == 0) {
    zip_source_seek(buffer, 0, SEEK_END);
    out.resize(static_cast<size_t>(zip_source_tell(buffer)));
    zip_source_seek(buffer, 0, SEEK_SET);
    if (zip_source_read(buffer, out.data(), out.size()) != static_cast<zip_int64_t>(out.size())) out.clear();
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  // An empty result, as from a failed read-back, counts as failure too.
  if (!added || out.empty()) {
    ADD_FAILURE() << "cannot build a ZIP archive of " << entries.size() << " entries";
    return {};
  }
  return out;
}

std::string MakePng(int w, int h, const std::function<void(cairo_t*)>& paint) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  paint(cr);
  // The context is released before the surface is written, after paint has run.
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return png;
}

std::string SolidPng(int w, int h, double r, double g, double b, double a) {
  return MakePng(w, h, [=](cairo_t* cr) {
    // SOURCE replaces the pixels, alpha included, instead of blending over the transparent start.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, r, g, b, a);
    cairo_paint(cr);
  });
}

}  // namespace quorvas_test
