// The screen of the X display named by DISPLAY: its size, its logical dpi and the monitors the
// RandR extension shows. The display is read once per process and display name: the first query
// opens a connection of its own (xcb, close-on-exec; up to three tries when the display cannot be
// reached), reads, and closes it; every later query answers the same facts from memory, without an
// X connection. So any thread may ask at any rate (analytics events ask on several threads while
// the window thread uses Xlib), and nothing stays open between calls. A change of the screen after
// the first read is not seen.
//
// The first read is bounded: connecting, the server's setup and every request run on a thread of
// their own, and the query waits for them at most 3 s in all (the lock that other queries wait on
// is held no longer). A display that does not answer in time (a socket someone else holds and
// never answers on, a frozen server) gives no facts; its connection's socket is shut down, which
// ends the read, and a thread still waiting to connect ends when the other side closes. An X error
// or a broken connection ends the read the same way: X never ends the process. Every count and
// length the server sends (the setup's screens, depths and visuals, a property's value, RandR's
// outputs, modes and names) is checked against the bytes it sent before it is used; a reply that
// disagrees with its own length gives no facts, as a display that never answers.
//
//   if (auto facts = platform::screen::PrimaryScreen()) Use(facts->width, facts->height);
//
// Without a reachable X display both queries answer nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::screen {

// One connected RandR output that shows a mode.
struct Monitor {
  std::string output;  // the output's name ("HDMI-1")
  bool primary = false;
  int x = 0, y = 0;
  int width = 0, height = 0;  // the current mode, in pixels
  int refresh_hz = 0;         // rounded; 0 when the mode does not tell
  int width_mm = 0, height_mm = 0;
  int native_width = 0, native_height = 0;  // the output's preferred mode; 0 when it has none
};

struct DisplayInfo {
  int width = 0, height = 0;  // the whole screen, in pixels
  int width_mm = 0, height_mm = 0;
  int depth = 0;  // bits per pixel of the root window
  int dpi = 0;    // the logical dpi: "Xft.dpi" of the resource database, else width / width_mm
  std::vector<Monitor> monitors;  // the primary output first, then in the server's order
};

// The primary screen: the primary monitor (else the first one, else the whole screen) with its
// physical size, and the display's logical dpi. A size the server does not know is 0.
struct Facts {
  int width = 0, height = 0;
  int width_mm = 0, height_mm = 0;
  int dpi = 0;
};

std::optional<DisplayInfo> QueryDisplay();
std::optional<Facts> PrimaryScreen();

// The primary screen of a display already queried (the rule of PrimaryScreen).
Facts PrimaryOf(const DisplayInfo& display);
// The "Xft.dpi" value of a resource-database text; 0 when absent or out of range.
int XftDpi(const std::string& resources);

}  // namespace platform::screen
