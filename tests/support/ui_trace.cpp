/*
 * Reads the trace file anew on every query, so each answer reflects whatever the window kit has
 * written so far. LastLayout scans every layout line and keeps the last match. WaitLayout and
 * WaitShown poll it through WaitFor for up to kShowBound. Click waits for the control to be shown,
 * takes the centre of its rectangle, and moves and clicks with xdotool until ClicksSeen rises
 * above the count taken before clicking.
 */
#include "support/ui_trace.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/wait_for.h"
#include "support/xvfb.h"

namespace quorvas_test {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
constexpr auto kShowBound = 30s;
}

const json* TracedLayout::Control(const std::string& name) const {
  for (const json& c : controls) {
    // A control without a name compares as an empty string, so it matches only an empty name.
    if (c.value("name", "") == name) return &c;
  }
  return nullptr;
}

bool TracedLayout::Visible(const std::string& name) const {
  const json* c = Control(name);
  return c != nullptr && c->value("visible", false);
}

std::optional<TracedLayout> UiTrace::LastLayout(const std::string& cls, uint32_t window) const {
  std::optional<TracedLayout> last;
  for (const json& e : ReadJsonLines(file_)) {
    if (e.value("event", "") != "layout" || e.value("class", "") != cls) continue;
    // A window of 0 accepts any window; otherwise a line's window must equal it.
    if (window != 0 && e.value("window", 0u) != window) continue;
    // Later lines overwrite earlier ones, so the last matching line in file order wins.
    last = TracedLayout{e.value("window", 0u), e.value("x", 0), e.value("y", 0),
                        e.value("controls", json::array())};
  }
  return last;
}

std::optional<TracedLayout> UiTrace::WaitLayout(const std::string& cls, uint32_t window) const {
  std::optional<TracedLayout> layout;
  // The assignment inside the predicate keeps the last layout read, which stays empty when the
  // bound passes without one.
  WaitFor([&] { return (layout = LastLayout(cls, window)).has_value(); }, kShowBound);
  return layout;
}

std::optional<TracedLayout> UiTrace::WaitShown(const std::string& cls, const std::string& control,
                                               uint32_t window) const {
  std::optional<TracedLayout> layout;
  const bool shown = WaitFor(
      [&] {
        layout = LastLayout(cls, window);
        return layout && layout->Visible(control);
      },
      kShowBound);
  if (!shown) return std::nullopt;
  return layout;
}

int UiTrace::ClicksSeen(const std::string& cls, const std::string& control) const {
  int n = 0;
  for (const json& e : ReadJsonLines(file_)) {
    if (e.value("event", "") == "click" && e.value("class", "") == cls && e.value("control", "") == control) ++n;
  }
  return n;
}

std::string UiTrace::Clicks() const {
  std::string clicks;
  for (const json& e : ReadJsonLines(file_)) {
    if (e.value("event", "") == "click") clicks += e.dump() + "\n";
  }
  return clicks;
}

bool UiTrace::Click(const std::string& cls, const std::string& control, uint32_t window) const {
  const std::optional<TracedLayout> layout = WaitShown(cls, control, window);
  if (!layout) {
    const std::optional<TracedLayout> last = LastLayout(cls, window);
    ADD_FAILURE() << control << " never shown; last layout: " << (last ? last->controls.dump() : "none");
    return false;
  }
  // WaitShown returned a layout in which this control is visible, so Control finds it here.
  const json& target = *layout->Control(control);
  // Window coordinates: the window manager may have placed the window after its last layout.
  const std::string x = std::to_string(target.value("x", 0) + target.value("w", 0) / 2);
  const std::string y = std::to_string(target.value("y", 0) + target.value("h", 0) / 2);
  // Counted before clicking, so that clicks notified earlier are not taken for this one.
  const int before = ClicksSeen(cls, control);
  const bool toggles = control.find("_option") != std::string::npos;
  const auto deadline = std::chrono::steady_clock::now() + kShowBound;
  while (std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(RunTool({"xdotool", "mousemove", "--window", std::to_string(layout->window), x, y}).exit_code, 0);
    EXPECT_EQ(RunTool({"xdotool", "click", "1"}).exit_code, 0);
    // An option gets the whole bound after a single click, since another click could toggle it
    // back; other controls are clicked again every 3 s until one is seen.
    if (WaitFor([&] { return ClicksSeen(cls, control) > before; }, toggles ? kShowBound : 3s)) return true;
  }
  ADD_FAILURE() << control << " never took a click; clicks so far:\n" << Clicks();
  return false;
}

}  // namespace quorvas_test
