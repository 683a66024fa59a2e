// The window kit's trace file (QUORVAS_UI_TRACE) as end-to-end tests read it, and clicks at the
// control rectangles it reports, made with xdotool on the X server DISPLAY names, as a user would.
// Layout lines are written after every layout of a shown window, click lines for every notified
// click (see src/platform/desktop/ui/window.h). Test thread only.
//
//   quorvas_test::UiTrace trace(scratch / "ui-trace.jsonl");   // and QUORVAS_UI_TRACE set to it
//   auto layout = trace.WaitShown("quorvas_install", "install_btn");
//   ASSERT_TRUE(trace.Click("quorvas_install", "authorize_option"));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvas_test {

// One traced layout: the window, its screen position and its named controls
// ({name, x, y, w, h, visible, enabled}, rectangles in window coordinates).
struct TracedLayout {
  uint32_t window = 0;
  int x = 0;
  int y = 0;
  nlohmann::json controls = nlohmann::json::array();

  // The control named `name`, or null when the layout has none.
  const nlohmann::json* Control(const std::string& name) const;
  bool Visible(const std::string& name) const;
};

class UiTrace {
 public:
  explicit UiTrace(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& file() const { return file_; }

  // The last layout traced for a window of class `cls` (with that id, when `window` is not 0).
  std::optional<TracedLayout> LastLayout(const std::string& cls, uint32_t window = 0) const;
  // Waits (up to 30 s) for such a layout.
  std::optional<TracedLayout> WaitLayout(const std::string& cls, uint32_t window = 0) const;
  // Waits (up to 30 s) for a layout of `cls` in which `control` is visible; that layout.
  std::optional<TracedLayout> WaitShown(const std::string& cls, const std::string& control,
                                        uint32_t window = 0) const;
  // How many clicks of `control` in a window of `cls` the kit has notified.
  int ClicksSeen(const std::string& cls, const std::string& control) const;
  // Every click line, one per line (for failure messages).
  std::string Clicks() const;

  // Clicks the centre of a visible control until the kit reports the click (a disabled control
  // takes none, and the layout is not traced again when only the enabled state changes). An
  // option toggles on every click, so it is clicked once and given the whole time. False (with a
  // test failure saying why) when the control is never shown or never takes a click.
  bool Click(const std::string& cls, const std::string& control, uint32_t window = 0) const;

 private:
  std::filesystem::path file_;
};

}  // namespace quorvas_test
