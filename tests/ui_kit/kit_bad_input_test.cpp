// Hostile or broken skins and images: each gives one clear log line and a refusal (Create false,
// image not drawn), never a crash. Also the trace file that end-to-end tests read.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kit_fixture.h"
#include "platform/root.h"
#include "platform/ui/log.h"
#include "platform/ui/skin.h"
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

}  // namespace
