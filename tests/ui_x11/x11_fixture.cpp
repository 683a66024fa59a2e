/*
 * Implements the test helpers. RecordingSink appends each backend callback to `events`, and
 * answers exposes and caption presses by calling back into the same backend. PumpUntil alternates
 * dispatching the backend's events with polling its event fd until a condition holds. Probe reads
 * window state over an Xlib connection of its own, so it sees the backend's requests only after
 * the backend has flushed them and the server has applied them; this is why tests poll Probe from
 * inside PumpUntil.
 */
#include "ui_x11/x11_fixture.h"

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>


namespace ui_x11_test {

void RecordingSink::Present() {
  // One 32-bit word per pixel with rows packed, so the stride is width * 4; a 240 wide window
  // gives 960 bytes per row.
  ui::detail::PixelView view{reinterpret_cast<const uint8_t*>(pixels.data()), width, height,
                             width * 4};
  backend->Present(id, view);
}

int RecordingSink::Count(Event::Kind kind) const {
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [kind](const Event& e) { return e.kind == kind; }));
}

bool RecordingSink::Saw(Event::Kind kind, int x, int y) const {
  return std::any_of(events.begin(), events.end(), [&](const Event& e) {
    return e.kind == kind && e.x == x && e.y == y;
  });
}

void RecordingSink::OnPointerDown(int x, int y) {
  events.push_back({Event::kDown, x, y});
  // Only presses above row `caption` start a drag; with caption 0, no press at y >= 0 starts one.
  if (y < caption) backend->BeginCaptionDrag(id, x, y);
}

void RecordingSink::OnExposed() {
  events.push_back({Event::kExposed});
  // Repaints on every expose, so the buffer reappears after a map or uncover; an empty buffer
  // sends nothing.
  if (!pixels.empty()) Present();
}

bool PumpUntil(ui::detail::Backend& backend, const std::function<bool()>& done,
               std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Dispatching before the check lets events already queued satisfy `done` at once, and the
    // check comes before the deadline test, so one last look follows the bound.
    backend.DispatchPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Flushing sends the requests the condition waits on; the 50 ms poll timeout re-checks `done`
    // when no event arrives, as Probe answers come on another connection.
    backend.Flush();
    pollfd p{backend.EventFd(), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

Probe::Probe() : display_(XOpenDisplay(nullptr)) {}

Probe::~Probe() {
  if (display_) XCloseDisplay(display_);
}

std::optional<uint32_t> Probe::Pixel(Window window, int x, int y) {
  XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  // The mask keeps only 0xRRGGBB, dropping any bits above it.
  const uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
  XDestroyImage(image);
  return pixel;
}

std::optional<std::string> Probe::Utf8Property(Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  // Reads at most 1024 32-bit units; a property of another type or format gives nothing.
  if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False,
                         XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 8) {
    out = std::string(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

std::vector<long> Probe::LongProperty(Window window, const char* name, const char* type_name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1 << 16, False,
                         XInternAtom(display_, type_name, False), &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32) {
    const long* items = reinterpret_cast<const long*>(data);
    // Xlib hands format 32 items back as one long each, so a 16x16 icon reads as 2 + 256 longs.
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

bool Probe::Viewable(Window window) {
  XWindowAttributes attributes{};
  // 2 is Xlib's IsViewable, whose macro the header undefines.
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == 2;
}

Window Probe::Focus() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus;
}

Window Probe::ActiveWindow() {
  const auto active = LongProperty(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", "WINDOW");
  return active.empty() ? 0 : static_cast<Window>(active[0]);
}

void Probe::SendDeleteRequest(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask, the event goes to the client that created the window; the flush is needed
  // because nothing else on this connection would send it.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

bool Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return quorvas_test::RunTool(argv).exit_code == 0;
}

}  // namespace ui_x11_test
