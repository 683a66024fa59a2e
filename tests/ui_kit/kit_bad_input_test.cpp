// Hostile or broken skins and images: each gives one clear log line and a refusal (Create false,
// image not drawn), never a crash. Also the trace file that end-to-end tests read.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kit_fixture.h"
#include "platform/files/root.h"
#include "platform/desktop/ui/image.h"
#include "platform/desktop/ui/log.h"
#include "platform/desktop/ui/skin.h"
#include "platform/desktop/ui/trace.h"
#include "support/hostile_server.h"
#include "support/test_root.h"
#include "stb_image_write.h"

using namespace std::chrono_literals;
using kit_test::Events;
using kit_test::TestWindow;

namespace {

std::string Nested(int depth) {
  std::string xml = "<Window size=\"100,100\">";
  for (int i = 0; i < depth; ++i) xml += "<Container>";
  for (int i = 0; i < depth; ++i) xml += "</Container>";
  return xml + "</Window>";
}

std::string WithImage(const std::string& ref) {
  return "<Window size=\"100,100\"><Control bkimage=\"" + ref + "\"/></Window>";
}

void PutChunk(std::string* png, const char* type, const std::string& data) {
  const uint32_t length = static_cast<uint32_t>(data.size());
  const unsigned char be[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                               static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  png->append(reinterpret_cast<const char*>(be), 4);
  const std::string body = std::string(type, 4) + data;
  png->append(body);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  const unsigned char c[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                              static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  png->append(reinterpret_cast<const char*>(c), 4);
}

// An RGBA PNG of width x height whose image data is `raw` deflated; `interlaced` sets the header's
// interlace method only.
std::string PngOf(uint32_t width, uint32_t height, bool interlaced, const std::string& idat) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header(13, '\0');
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<char>(width >> (24 - 8 * i));
    header[4 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  header[8] = 8;   // bits per sample
  header[9] = 6;   // RGBA
  header[12] = interlaced ? 1 : 0;
  PutChunk(&png, "IHDR", header);
  PutChunk(&png, "IDAT", idat);
  PutChunk(&png, "IEND", "");
  return png;
}

std::string Deflated(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}

// The rows of an RGBA image (filter byte 0, grey pixels), all seven passes when interlaced.
std::string RawRows(uint32_t width, uint32_t height, bool interlaced) {
  std::string raw;
  auto rows = [&raw](uint32_t w, uint32_t h) {
    if (w == 0 || h == 0) return;
    for (uint32_t y = 0; y < h; ++y) raw += '\0' + std::string(w * 4, '\x80');
  };
  if (!interlaced) {
    rows(width, height);
    return raw;
  }
  const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  for (const auto& p : passes) {
    rows(width > static_cast<uint32_t>(p[0]) ? (width - p[0] + p[2] - 1) / p[2] : 0,
         height > static_cast<uint32_t>(p[1]) ? (height - p[1] + p[3] - 1) / p[3] : 0);
  }
  return raw;
}

// A zlib stream that inflates to `gib` GiB of zeros in about a megabyte per GiB: one flushed run
// of deflated zeros, repeated (each copy refers back only to zeros).
std::string ZeroBomb(int gib) {
  z_stream z{};
  deflateInit(&z, 9);
  std::string zeros(1 << 20, '\0');
  std::string out;
  auto run = [&](int flush, bool with_input) {
    std::string part(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = with_input ? static_cast<uInt>(zeros.size()) : 0;
    z.next_out = reinterpret_cast<Bytef*>(part.data());
    z.avail_out = static_cast<uInt>(part.size());
    deflate(&z, flush);
    part.resize(part.size() - z.avail_out);
    return part;
  };
  out = run(Z_SYNC_FLUSH, true);           // the header and the first MiB
  const std::string block = run(Z_SYNC_FLUSH, true);  // one more MiB, byte-aligned, not final
  for (int i = 1; i < gib * 1024; ++i) out += block;
  out += run(Z_FINISH, false);
  deflateEnd(&z);
  return out;
}

// A PNG whose image data read as a zlib stream end within its header's size, and read as raw
// deflate (as the decoder reads them after a CgBI chunk) inflate to `gib` GiB of zeros. Raw
// view: a stored block over the zlib view's first bytes, a second one over the rest of that
// stream, then the zero run. Zlib view: a header whose check byte is the first block's length,
// one final stored block of 65,278 bytes and its checksum.
std::string CgbiPolyglot(int gib) {
  std::string data;
  data += '\x78';                       // zlib CMF; raw: a stored block that is not the last
  data += '\x01';                       // zlib FLG (0x7801 % 31 == 0); raw: its length's low byte
  data += '\x01';                       // zlib: a final stored block; raw: the length's high byte
  data += std::string("\xFE\xFE", 2);   // raw: the length's complement; zlib: its stored length
  data += std::string("\x01\x01", 2);   // zlib: that length's complement (raw: stored bytes)
  const size_t stored = 0xFEFE;         // the zlib view's stored bytes, from offset 7
  std::string body(stored, '\0');
  // At offset 262 the raw view's second stored block begins; it runs to the end of the zlib view.
  const size_t second = 262 - 7;
  const size_t zlib_end = 7 + stored + 4;
  const uint16_t length = static_cast<uint16_t>(zlib_end - 267);
  body[second] = '\0';
  body[second + 1] = static_cast<char>(length & 0xFF);
  body[second + 2] = static_cast<char>(length >> 8);
  body[second + 3] = static_cast<char>(~length & 0xFF);
  body[second + 4] = static_cast<char>((~length >> 8) & 0xFF);
  data += body;
  const uLong check = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()),
                              static_cast<uInt>(body.size()));
  for (int i = 3; i >= 0; --i) data += static_cast<char>((check >> (8 * i)) & 0xFF);
  const std::string bomb = ZeroBomb(gib);
  data += bomb.substr(2, bomb.size() - 6);  // raw deflate: no zlib header, no checksum
  // 128x128 RGBA: the zlib view's 65,278 bytes are within the 65,664 its header names.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header(13, '\0');
  header[2] = header[6] = 0;
  header[3] = header[7] = static_cast<char>(128);
  header[8] = 8;
  header[9] = 6;
  PutChunk(&png, "IHDR", header);
  PutChunk(&png, "CgBI", std::string("\x50\x00\x20\x02", 4));
  PutChunk(&png, "IDAT", data);
  PutChunk(&png, "IEND", "");
  return png;
}

// `png` with a chunk of `type` put before the chunk at `index` (0: before IHDR).
std::string WithChunkBefore(const std::string& png, size_t index, const char* type) {
  size_t at = 8;
  for (size_t i = 0; i < index; ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
    at += 12 + ((size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]});
  }
  std::string chunk;
  PutChunk(&chunk, type, std::string("\x50\x00\x20\x02", 4));
  return png.substr(0, at) + chunk + png.substr(at);
}

// A baseline JPEG of 16x16 grey pixels whose scan (its SOS segment and entropy-coded data) is
// repeated to make `scans` scans: each one decodes the whole image again.
std::string JpegWithScans(int scans) {
  std::string jpeg;
  const std::string pixels(16 * 16 * 3, '\x80');
  stbi_write_jpg_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
      },
      &jpeg, 16, 16, 3, pixels.data(), 90);
  const size_t sos = jpeg.find("\xFF\xDA");
  const size_t eoi = jpeg.rfind("\xFF\xD9");
  if (sos == std::string::npos || eoi == std::string::npos || eoi < sos) return std::string();
  const std::string scan = jpeg.substr(sos, eoi - sos);
  std::string out = jpeg.substr(0, sos);
  for (int i = 0; i < scans; ++i) out += scan;
  return out + jpeg.substr(eoi);
}

class KitBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::UseHeadlessBackend();
    previous_ = ui::SetLogHook([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    ui::SetLogHook(previous_);
    ui::Skin::SetResourceZip({});
  }
  std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

  quorvas_test::TempRoot root_;
  ui::LogHook previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(KitBadInput, RefusedWithOneLogLine) {
  const std::string png = kit_test::SolidPng(4, 4, 1, 0, 0, 1);
  struct Case {
    const char* name;
    std::optional<kit_test::Entries> zip;  // nullopt: no skin loaded
    bool created;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no skin", std::nullopt, false, "no skin archive"},
      {"file missing", kit_test::Entries{{"other.xml", WithImage("")}}, false,
       "kit_bad.xml is missing"},
      {"malformed XML", kit_test::Entries{{"kit_bad.xml", "<Window size=\"1,1\"><Control>"}}, false,
       "malformed XML"},
      {"wrong root", kit_test::Entries{{"kit_bad.xml", "<Dialog/>"}}, false, "not <Window>"},
      {"no size", kit_test::Entries{{"kit_bad.xml", "<Window><Control/></Window>"}}, false,
       "size"},
      {"huge size", kit_test::Entries{{"kit_bad.xml", "<Window size=\"99999,1\"><Control/></Window>"}},
       false, "size"},
      {"bad colour",
       kit_test::Entries{{"kit_bad.xml", "<Window size=\"9,9\"><Label textcolor=\"red\"/></Window>"}},
       false, "bad value \"red\" for textcolor"},
      {"bad number",
       kit_test::Entries{{"kit_bad.xml", "<Window size=\"9,9\"><Label width=\"12px\"/></Window>"}},
       false, "bad value \"12px\" for width"},
      {"unknown element", kit_test::Entries{{"kit_bad.xml", "<Window size=\"9,9\"><Frame/></Window>"}},
       false, "unknown element <Frame>"},
      {"two roots",
       kit_test::Entries{{"kit_bad.xml", "<Window size=\"9,9\"><Control/><Control/></Window>"}},
       false, "more than one root"},
      {"nested too deep", kit_test::Entries{{"kit_bad.xml", Nested(100)}}, false, "nested deeper"},
      {"absent image", kit_test::Entries{{"kit_bad.xml", WithImage("img/none.png")}}, true,
       "img/none.png not found"},
      {"not an image",
       kit_test::Entries{{"kit_bad.xml", WithImage("img/x.png")}, {"img/x.png", "GIF89a......"}},
       true, "neither PNG nor JPEG"},
      {"too many pixels",
       kit_test::Entries{{"kit_bad.xml", WithImage("img/big.png")},
                         {"img/big.png", kit_test::SolidPng(5000, 2, 0, 0, 0, 1)}},
       true, "5000x2 pixels"},
      {"cut image",
       kit_test::Entries{{"kit_bad.xml", WithImage("img/cut.png")}, {"img/cut.png", png.substr(0, 60)}},
       true, "img/cut.png"},
      {"absent host file", kit_test::Entries{{"kit_bad.xml", WithImage("/nonexistent/pic.png")}},
       true, "/nonexistent/pic.png not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::Skin::SetResourceZip({});
    if (c.zip) {
      ASSERT_TRUE(ui::Skin::SetResourceZip(kit_test::MakeZip(*c.zip)));
    }
    TakeLines();
    auto events = std::make_shared<Events>();
    TestWindow w("kit_bad", "kit_bad.xml", events);
    EXPECT_EQ(w.Create(ui::CreateParams{0, "t", true}), c.created);
    if (c.created) {
      // Painted twice: the refusal is logged once, the window still paints.
      ui::testing::Driver driver;
      EXPECT_TRUE(driver.Snapshot("kit_bad", root_.path() / "a.png"));
      EXPECT_TRUE(driver.Snapshot("kit_bad", root_.path() / "b.png"));
    }
    const std::vector<std::string> lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.front());
    EXPECT_NE(lines.front().find(c.logged), std::string::npos) << lines.front();
  }
}

TEST_F(KitBadInput, ABlobThatIsNotAZip) {
  EXPECT_FALSE(ui::Skin::SetResourceZip(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.front().find("not a readable ZIP"), std::string::npos) << lines.front();
  EXPECT_FALSE(ui::Skin::Loaded());
  TestWindow w("kit_bad", "kit_bad.xml", std::make_shared<Events>());
  EXPECT_FALSE(w.Create(ui::CreateParams{}));
  EXPECT_FALSE(w.Post(1));
  EXPECT_EQ(w.ShowModal(), 0u);
}

TEST_F(KitBadInput, TraceFileHasLayoutAndClicks) {
  const auto trace = root_.path() / "ui_trace.jsonl";
  ASSERT_TRUE(platform::SetSetting("/ui/trace_file", trace.string()));
  ASSERT_TRUE(ui::Skin::SetResourceZip(kit_test::MakeZip(
      {{"kit_trace.xml",
        "<Window size=\"100,50\"><HorizontalLayout><Button name=\"go_btn\" width=\"30\"/>"
        "<Button name=\"off_btn\" width=\"30\" enabled=\"false\"/></HorizontalLayout></Window>"}})));
  auto events = std::make_shared<Events>();
  {
    kit_test::WindowThread t("kit_trace", "kit_trace.xml", events);
    ui::testing::Driver driver;
    EXPECT_TRUE(driver.Click("kit_trace", "go_btn"));
    EXPECT_FALSE(driver.Click("kit_trace", "off_btn"));
  }
  std::ifstream in(trace);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["event"], "layout");
  EXPECT_EQ(lines.front()["class"], "kit_trace");
  const nlohmann::json want = {{"name", "off_btn"}, {"x", 30}, {"y", 0}, {"w", 30},
                               {"h", 50}, {"visible", true}, {"enabled", false}};
  EXPECT_EQ(lines.front()["controls"][1], want);
  int clicks = 0;
  for (const auto& l : lines) {
    if (l["event"] == "click") {
      ++clicks;
      EXPECT_EQ(l["control"], "go_btn");
    }
  }
  EXPECT_EQ(clicks, 1);
}

// The trace file stops at its bound: the line that would pass it is replaced by one line that says
// the file was cut, and nothing follows it. A window that keeps moving cannot fill the disk.
TEST_F(KitBadInput, TraceFileIsCutAtItsBound) {
  const auto trace = root_.path() / "ui_trace.jsonl";
  ASSERT_TRUE(platform::SetSetting("/ui/trace_file", trace.string()));
  constexpr uint64_t kBound = 4096;
  ui::detail::SetTraceBound(kBound);
  TakeLines();
  const std::string pad(100, 'x');
  for (int i = 0; i < 1000; ++i) ui::detail::Trace({{"event", "layout"}, {"n", i}, {"pad", pad}});
  EXPECT_LE(std::filesystem::file_size(trace), kBound);
  std::ifstream in(trace);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), (nlohmann::json{{"event", "cut"}, {"bound", kBound}}));
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["n"], i);
  const std::vector<std::string> logged = TakeLines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged.front().find("reached its bound of 4096 bytes"), std::string::npos) << logged.front();
  // A later run that finds the file at its bound adds nothing, not even another cut line.
  const auto size = std::filesystem::file_size(trace);
  ui::detail::SetTraceBound(size);
  ui::detail::Trace({{"event", "layout"}, {"n", -1}});
  EXPECT_EQ(std::filesystem::file_size(trace), size);
  ui::detail::SetTraceBound(0);
}

// A PNG's image data may inflate to no more than its header says: exact streams decode (plain and
// interlaced), one byte more is refused, and a stream whose header says 1x1 and that inflates to
// 2 GiB is refused at once, in little memory (the decoder used to inflate it whole first).
TEST_F(KitBadInput, APngInflatingPastItsHeaderIsRefusedEarly) {
  const struct {
    const char* name;
    std::string png;
    bool decodes;
  } cases[] = {
      {"exact", PngOf(13, 7, false, Deflated(RawRows(13, 7, false))), true},
      {"exact, interlaced", PngOf(13, 7, true, Deflated(RawRows(13, 7, true))), true},
      {"one byte more", PngOf(13, 7, false, Deflated(RawRows(13, 7, false) + '\0')), false},
      {"1x1 inflating to 2 GiB", PngOf(1, 1, false, ZeroBomb(2)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeLines();
    const bool memory = quorvas_test::PeakRssIsMeaningful() && quorvas_test::ResetPeakRss();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.png.data()), c.png.size());
    EXPECT_EQ(ui::detail::DecodeImage(bytes, c.name) != nullptr, c.decodes);
    if (memory) {
      const auto peak = quorvas_test::PeakRssBytes(::getpid());
      ASSERT_TRUE(peak);
      EXPECT_LT(*peak, 512ull << 20);
    }
    const std::vector<std::string> lines = TakeLines();
    if (!c.decodes) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines.front().find("inflate past"), std::string::npos) << lines.front();
    }
  }
  // A downloaded picture is decoded by the download's thread through the same check.
  const std::filesystem::path file = root_.path() / "bomb.png";
  std::ofstream(file, std::ios::binary) << PngOf(1, 1, false, ZeroBomb(1));
  EXPECT_FALSE(ui::PreparePicture(file.string()));
  const std::filesystem::path good = root_.path() / "good.png";
  std::ofstream(good, std::ios::binary) << PngOf(13, 7, true, Deflated(RawRows(13, 7, true)));
  EXPECT_TRUE(ui::PreparePicture(good.string()));
}

// A CgBI chunk makes the decoder read the image data as raw deflate, not as the zlib stream the
// inflate check walks: wherever it stands before the end, the picture is refused at once, before
// the decoder inflates anything. The polyglot passes the zlib walk and inflates to 1 GiB raw.
TEST_F(KitBadInput, APngWithACgbiChunkIsRefusedBeforeDecoding) {
  const std::string plain = PngOf(13, 7, false, Deflated(RawRows(13, 7, false)));
  const struct {
    const char* name;
    std::string png;
  } cases[] = {
      {"zlib view within its header, raw view 1 GiB", CgbiPolyglot(1)},
      {"before the header", WithChunkBefore(plain, 0, "CgBI")},
      {"after the header", WithChunkBefore(plain, 1, "CgBI")},
      {"after the image data", WithChunkBefore(plain, 2, "CgBI")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeLines();
    const bool memory = quorvas_test::PeakRssIsMeaningful() && quorvas_test::ResetPeakRss();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.png.data()), c.png.size());
    EXPECT_EQ(ui::detail::DecodeImage(bytes, c.name), nullptr);
    if (memory) {
      const auto peak = quorvas_test::PeakRssBytes(::getpid());
      ASSERT_TRUE(peak);
      EXPECT_LT(*peak, 512ull << 20);
    }
    const std::vector<std::string> lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find("CgBI"), std::string::npos) << lines.front();
  }
  // The same picture without the chunk decodes; a downloaded one goes through the same check.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  EXPECT_NE(ui::detail::DecodeImage(bytes, "plain"), nullptr);
  const std::filesystem::path file = root_.path() / "cgbi.png";
  std::ofstream(file, std::ios::binary) << CgbiPolyglot(1);
  EXPECT_FALSE(ui::PreparePicture(file.string()));
}

// A JPEG's scans are bounded before decoding: the decoder runs over the whole image once per
// scan, so a small file of very many scans would hold the carousel's thread for a minute.
TEST_F(KitBadInput, AJpegOfTooManyScansIsRefusedBeforeDecoding) {
  const struct {
    int scans;
    bool decodes;
  } cases[] = {{1, true}, {10, true}, {100, true}, {101, false}, {5000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scans);
    TakeLines();
    const std::string jpeg = JpegWithScans(c.scans);
    ASSERT_FALSE(jpeg.empty());
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size());
    EXPECT_EQ(ui::detail::DecodeImage(bytes, "scans") != nullptr, c.decodes);
    const std::vector<std::string> lines = TakeLines();
    if (!c.decodes) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines.front().find("more than 100 scans"), std::string::npos) << lines.front();
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

}  // namespace
