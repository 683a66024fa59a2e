/*
 * Reads the X display's size, depth, DPI and monitor layout once for each DISPLAY value, and
 * answers later queries from a cache guarded by a mutex. QueryDisplay takes the lock and calls
 * ReadDisplay. ReadDisplay opens a connection of its own, routes that connection's X errors to a
 * flag, and reads the screen's facts and the Xft.dpi resource. ReadMonitors then walks the RandR
 * outputs and puts the primary monitor first. PrimaryOf reduces the result to the first monitor's
 * facts, or to the whole screen's facts when no monitor was read.
 */
#include "platform/screen.h"

#include <fcntl.h>

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

namespace platform::screen {
namespace {

constexpr int kMaxOutputs = 64;      // outputs looked at, at most
// The resource string is cut to 1 MiB before XftDpi splits it into lines.
constexpr size_t kMaxResources = 1 << 20;

constexpr int kReadAttempts = 3;     // connections tried for the first read, at most

// The facts of the first read for one display name: every later query answers from here, so
// asking costs no X connection (analytics events ask on several threads at once).
struct Cache {
  bool read = false;
  std::string display_name;
  std::optional<DisplayInfo> info;
};

// Guards the cache and the one read in progress.
std::mutex g_query_lock;
Cache g_cache;

// X errors of our own connection are recorded instead of reaching the default handler (which
// ends the process); errors of other connections go on to the handler that was there before.
::Display* g_our_display = nullptr;
bool g_error_seen = false;
XErrorHandler g_previous_handler = nullptr;

// Returning 0 lets Xlib carry on. ReadMonitors checks g_error_seen after each request and stops at
// the first error.
int OnXError(::Display* display, XErrorEvent* event) {
  if (display == g_our_display) {
    g_error_seen = true;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

struct CloseDisplay {
  void operator()(::Display* display) const { XCloseDisplay(display); }
};
struct FreeResources {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct FreeOutput {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct FreeCrtc {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};

const XRRModeInfo* FindMode(const XRRScreenResources* resources, RRMode id) {
  for (int i = 0; i < resources->nmode; ++i) {
    if (resources->modes[i].id == id) return &resources->modes[i];
  }
  return nullptr;
}

void ReadMonitors(::Display* display, Window root, DisplayInfo* out) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return;
  int major = 0, minor = 0;
  // ReadMonitors needs RandR 1.3 or later for XRRGetScreenResourcesCurrent and
  // XRRGetOutputPrimary. On older servers the monitor list stays empty, and PrimaryOf falls back
  // to the screen.
  if (!XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 3)) return;
  std::unique_ptr<XRRScreenResources, FreeResources> resources(
      XRRGetScreenResourcesCurrent(display, root));
  if (!resources || g_error_seen) return;
  const RROutput primary = XRRGetOutputPrimary(display, root);
  const int outputs = std::min(resources->noutput, kMaxOutputs);
  for (int i = 0; i < outputs; ++i) {
    std::unique_ptr<XRROutputInfo, FreeOutput> info(
        XRRGetOutputInfo(display, resources.get(), resources->outputs[i]));
    // Returning here keeps the monitors already appended to out.
    if (g_error_seen) return;
    if (!info || info->connection != RR_Connected || info->crtc == None) continue;
    std::unique_ptr<XRRCrtcInfo, FreeCrtc> crtc(XRRGetCrtcInfo(display, resources.get(), info->crtc));
    if (g_error_seen) return;
    if (!crtc || crtc->mode == None) continue;
    Monitor monitor;
    monitor.output.assign(info->name, static_cast<size_t>(std::max(info->nameLen, 0)));
    monitor.primary = resources->outputs[i] == primary;
    monitor.x = crtc->x;
    monitor.y = crtc->y;
    monitor.width = static_cast<int>(crtc->width);
    monitor.height = static_cast<int>(crtc->height);
    if (const XRRModeInfo* mode = FindMode(resources.get(), crtc->mode)) {
      // The refresh rate is the dot clock divided by the total pixels per frame. For example,
      // dotClock 148500000 over 2200 × 1125 = 2475000 dots rounds to 60 Hz. A zero total leaves
      // refresh_hz as it was.
      const double dots = static_cast<double>(mode->hTotal) * mode->vTotal;
      if (dots > 0) monitor.refresh_hz = static_cast<int>(std::lround(mode->dotClock / dots));
    }
    // The millimetre sizes are clamped before the int cast so that a huge unsigned long cannot
    // overflow.
    monitor.width_mm = static_cast<int>(std::min<unsigned long>(info->mm_width, 1000000));
    monitor.height_mm = static_cast<int>(std::min<unsigned long>(info->mm_height, 1000000));
    // RandR lists an output's preferred modes first, so modes[0] is taken as the native size only
    // when at least one preferred mode exists.
    if (info->npreferred > 0 && info->nmode > 0) {
      if (const XRRModeInfo* native = FindMode(resources.get(), info->modes[0])) {
        monitor.native_width = static_cast<int>(native->width);
        monitor.native_height = static_cast<int>(native->height);
      }
    }
    // The primary monitor goes to the front so that PrimaryOf's front() is it. When no output is
    // primary, the first connected output read stays first.
    if (monitor.primary) {
      out->monitors.insert(out->monitors.begin(), std::move(monitor));
    } else {
      out->monitors.push_back(std::move(monitor));
    }
  }
}

}  // namespace

// Only the first line beginning with "Xft.dpi:" decides the result. strtod skips the blanks after
// the colon, so " 96.4" gives 96. A value it cannot parse, or one outside 1..10000, gives 0
// without looking at later lines. No such line also gives 0.
int XftDpi(const std::string& resources) {
  std::istringstream lines(resources.substr(0, kMaxResources));
  std::string line;
  while (std::getline(lines, line)) {
    const std::string key = "Xft.dpi:";
    if (line.rfind(key, 0) != 0) continue;
    const std::string value = line.substr(key.size());
    char* end = nullptr;
    const double dpi = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || !(dpi >= 1 && dpi <= 10000)) return 0;
    return static_cast<int>(std::lround(dpi));
  }
  return 0;
}

namespace {

// One read of the display on a connection of its own, opened and closed here. Called with
// g_query_lock held.
std::optional<DisplayInfo> ReadDisplay(const char* name) {
  std::unique_ptr<::Display, CloseDisplay> display(XOpenDisplay(name));
  if (!display) return std::nullopt;
  const int fd = ConnectionNumber(display.get());
  // FD_CLOEXEC keeps child processes from inheriting the X connection.
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  g_our_display = display.get();
  g_error_seen = false;
  // The handler is process-wide while installed. g_query_lock keeps these globals to one read at a
  // time.
  g_previous_handler = XSetErrorHandler(OnXError);

  DisplayInfo out;
  const int screen = DefaultScreen(display.get());
  out.width = DisplayWidth(display.get(), screen);
  out.height = DisplayHeight(display.get(), screen);
  out.width_mm = DisplayWidthMM(display.get(), screen);
  out.height_mm = DisplayHeightMM(display.get(), screen);
  out.depth = DefaultDepth(display.get(), screen);
  if (const char* resources = XResourceManagerString(display.get())) out.dpi = XftDpi(resources);
  if (out.dpi == 0 && out.width_mm > 0) {
    // This is the fallback when no usable Xft.dpi exists. For example, 1920 px over 508 mm gives
    // 1920 × 25.4 / 508 = 96.
    out.dpi = static_cast<int>(std::lround(out.width * 25.4 / out.width_mm));
  }
  ReadMonitors(display.get(), RootWindow(display.get(), screen), &out);
  // XSync makes errors from requests still pending reach OnXError before the previous handler is
  // restored.
  XSync(display.get(), False);

  XSetErrorHandler(g_previous_handler);
  g_previous_handler = nullptr;
  g_our_display = nullptr;
  return out;
}

}  // namespace

std::optional<DisplayInfo> QueryDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  std::lock_guard<std::mutex> guard(g_query_lock);
  // A failed read is cached as nullopt too, so QueryDisplay tries again only after DISPLAY
  // changes.
  if (g_cache.read && g_cache.display_name == name) return g_cache.info;
  std::optional<DisplayInfo> info;
  // Only a failed XOpenDisplay yields nullopt, so the extra attempts retry just the connection.
  for (int attempt = 0; attempt < kReadAttempts && !info; ++attempt) info = ReadDisplay(name);
  g_cache.read = true;
  g_cache.display_name = name;
  g_cache.info = info;
  return info;
}

// dpi always comes from the whole screen, even when the monitor facts come from a monitor.
Facts PrimaryOf(const DisplayInfo& display) {
  Facts facts;
  facts.dpi = display.dpi;
  if (!display.monitors.empty()) {
    const Monitor& monitor = display.monitors.front();
    facts.width = monitor.width;
    facts.height = monitor.height;
    facts.width_mm = monitor.width_mm;
    facts.height_mm = monitor.height_mm;
    // An output that does not know its size on a one-monitor screen has the screen's size.
    if ((facts.width_mm == 0 || facts.height_mm == 0) && display.monitors.size() == 1) {
      facts.width_mm = display.width_mm;
      facts.height_mm = display.height_mm;
    }
    return facts;
  }
  facts.width = display.width;
  facts.height = display.height;
  facts.width_mm = display.width_mm;
  facts.height_mm = display.height_mm;
  return facts;
}

// This returns nullopt when DISPLAY is unset or empty, or when every connection attempt failed.
std::optional<Facts> PrimaryScreen() {
  const auto display = QueryDisplay();
  if (!display) return std::nullopt;
  return PrimaryOf(*display);
}

}  // namespace platform::screen
