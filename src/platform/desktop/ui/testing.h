// Test support of the window kit: drives windows of the running process as a user would, by class
// name and control name. Every call may come from any thread; it runs on the window thread of the
// target window and waits for the answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/ui/types.h"

namespace ui {
class SkinWindow;
}

namespace ui::testing {

class Driver {
 public:
  // False: no such window or control, hidden, disabled, or the window is blocked by a modal box.
  bool Click(std::string_view cls, std::string_view control);
  bool Exists(std::string_view cls);
  std::string Text(std::string_view cls, std::string_view control);
  bool Visible(std::string_view cls, std::string_view control);  // along the ancestor chain
  bool Enabled(std::string_view cls, std::string_view control);
  bool Selected(std::string_view cls, std::string_view control);
  int Value(std::string_view cls, std::string_view control);
  Argb TextColor(std::string_view cls, std::string_view control);
  std::string BkImage(std::string_view cls, std::string_view control);
  Rect Pos(std::string_view cls, std::string_view control);
  Rect ClientSize(std::string_view cls);
  std::string Title(std::string_view cls);
  bool WindowVisible(std::string_view cls);
  // Whether the window takes no input: a modal box of it is open, or it waits blocked for a
  // child's dialog (RunBlockedUntil).
  bool Blocked(std::string_view cls);
  // Advances the installed platform::FakeClock and fires due timers on the window threads.
  void Advance(std::chrono::milliseconds by);
  // Polls `check` on the window thread of any window until it is true or `limit` passes.
  bool WaitFor(std::function<bool()> check, std::chrono::milliseconds limit);
  bool WaitForWindow(std::string_view cls, std::chrono::milliseconds limit);
  bool Snapshot(std::string_view cls, const std::filesystem::path& png);
  // How a control's text lays out as painted: line count and characters no font could show.
  struct TextLayout {
    int lines = 0;
    int unknown_glyphs = 0;
  };
  TextLayout MeasureText(std::string_view cls, std::string_view control);
  // Runs `fn` on the window thread with the window and waits for it; false when there is no such
  // window. `fn` must not open a modal box (the caller would wait until the box ends): open boxes
  // from a click handler and drive them with Click, which answers once a nested loop starts.
  bool Run(std::string_view cls, std::function<void(SkinWindow&)> fn);
  std::vector<std::string> Windows();  // classes of live windows, newest first
};

}  // namespace ui::testing
