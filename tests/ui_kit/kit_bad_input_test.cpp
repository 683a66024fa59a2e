// Hostile or broken skins and images: each gives one clear log line and a refusal (Create false,
// image not drawn), never a crash. Also the trace file that end-to-end tests read.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kit_fixture.h"
#include "platform/root.h"
#include "platform/ui/image.h"
#include "platform/ui/log.h"
#include "platform/ui/skin.h"
#include "support/hostile_server.h"
#include "support/test_root.h"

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

}  // namespace
