// Bytes of skins made by tests: a ZIP archive built in memory from (name, bytes) entries and PNG
// images drawn with Cairo. Any thread; nothing is written to disk. A ZIP that cannot be built is
// a test failure (ADD_FAILURE) and an empty result.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorvas_test {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive holding `entries` (name, bytes), names stored as UTF-8.
std::vector<uint8_t> MakeZip(const ZipEntries& entries);
// PNG bytes of a w x h image painted by `paint` (a transparent surface before it runs).
std::string MakePng(int w, int h, const std::function<void(cairo_t*)>& paint);
// PNG bytes of a w x h image of one colour (components 0..1).
std::string SolidPng(int w, int h, double r, double g, double b, double a = 1.0);

}  // namespace quorvas_test
