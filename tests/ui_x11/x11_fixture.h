// Shared pieces of the X11 backend tests: a sink that records what the backend reports, a
// window that repaints itself from a pixel buffer, a pump that runs the backend's events until a
// condition holds, and a second X connection of the test's own for checking what the server sees.
#pragma once

// GoogleTest (through the Xvfb session) before Xlib: X.h's macros (None among them) would break
// its headers.
#include "support/xvfb.h"

#include <X11/Xlib.h>
#undef IsViewable

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/ui/backend.h"

namespace ui_x11_test {

struct Event {
  enum Kind { kMove, kDown, kUp, kLeave, kClose, kExposed, kMapped, kUnmapped, kMoved } kind;
  int x = 0, y = 0;
};

// Records events; repaints from `pixels` on expose; starts a caption drag for a press in the top
// `caption` rows.
class RecordingSink : public ui::detail::NativeSink {
 public:
  ui::detail::Backend* backend = nullptr;
  ui::WindowId id = 0;
  int caption = 0;
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // premultiplied ARGB32
  std::vector<Event> events;

  void Fill(uint32_t argb) { pixels.assign(static_cast<size_t>(width) * height, argb); }
  void Present();
  int Count(Event::Kind kind) const;
  bool Saw(Event::Kind kind, int x, int y) const;

  void OnPointerMove(int x, int y) override { events.push_back({Event::kMove, x, y}); }
  void OnPointerDown(int x, int y) override;
  void OnPointerUp(int x, int y) override { events.push_back({Event::kUp, x, y}); }
  void OnPointerLeave() override { events.push_back({Event::kLeave}); }
  void OnCloseRequest() override { events.push_back({Event::kClose}); }
  void OnExposed() override;
  void OnMapped(bool mapped) override { events.push_back({mapped ? Event::kMapped : Event::kUnmapped}); }
  void OnMoved() override { events.push_back({Event::kMoved}); }
};

// Runs the backend's events until `done` holds (true) or `bound` passes (false).
bool PumpUntil(ui::detail::Backend& backend, const std::function<bool()>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(30));

// The test's own connection to the display in DISPLAY.
class Probe {
 public:
  Probe();
  ~Probe();
  ::Display* display() const { return display_; }
  // The pixel at (x, y) of `window` as 0xRRGGBB, or nothing when it cannot be read.
  std::optional<uint32_t> Pixel(Window window, int x, int y);
  std::optional<std::string> Utf8Property(Window window, const char* name);
  std::vector<long> LongProperty(Window window, const char* name, const char* type);
  bool Viewable(Window window);
  Window Focus();
  Window ActiveWindow();  // _NET_ACTIVE_WINDOW on the root, 0 when absent
  // What a window manager sends when the user closes a window.
  void SendDeleteRequest(Window window);

 private:
  ::Display* display_ = nullptr;
};

// "xdotool" with `args`; true when it exited with 0.
bool Xdotool(const std::vector<std::string>& args);

}  // namespace ui_x11_test
