#include "platform/desktop/screen.h"

#include <sys/socket.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

namespace platform::screen {
namespace {

constexpr int kMaxOutputs = 64;      // outputs looked at, at most
constexpr size_t kMaxResources = 1 << 20;

constexpr int kReadAttempts = 3;     // connections tried for the first read, at most
// The first read as a whole (connecting, the server's setup, every request), all tries included.
constexpr std::chrono::milliseconds kReadLimit{3000};

// The facts of the first read for one display name: every later query answers from here, so
// asking costs no X connection (analytics events ask on several threads at once).
struct Cache {
  bool read = false;
  std::string display_name;
  std::optional<DisplayInfo> info;
};

// Guards the cache and the one read in progress (held for at most kReadLimit).
std::mutex g_query_lock;
Cache g_cache;

// A reply of xcb, freed with free().
template <typename T>
struct FreeReply {
  void operator()(T* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// The bytes a reply of xcb holds: its 32-byte head and `length` 4-byte words after it. Every count
// and length inside a reply is the server's word; it is used only when what it names lies within
// these bytes.
size_t ReplyBytes(const void* reply) {
  return 32 + 4 * static_cast<size_t>(static_cast<const xcb_generic_reply_t*>(reply)->length);
}

// Whether the lists that follow the fixed part (`fixed` bytes) of `reply` fit in the reply.
bool ListsFit(const void* reply, size_t fixed, size_t list_bytes) {
  const size_t have = ReplyBytes(reply);
  return fixed <= have && list_bytes <= have - fixed;
}

// The reply of `cookie`; an error reply is dropped (nullptr, as for a broken connection). A reply
// that holds fewer bytes than its fixed part is dropped too and sets `lied`: every field read from
// a reply is then within what the server sent.
template <typename T, typename Cookie, typename ReplyFn>
Reply<T> Ask(xcb_connection_t* c, Cookie cookie, ReplyFn reply_fn, bool& lied) {
  xcb_generic_error_t* error = nullptr;
  Reply<T> reply(reply_fn(c, cookie, &error));
  std::free(error);
  if (reply && ReplyBytes(reply.get()) < sizeof(T)) {
    reply.reset();
    lied = true;
  }
  return reply;
}

const xcb_randr_mode_info_t* FindMode(const xcb_randr_get_screen_resources_current_reply_t* resources,
                                      xcb_randr_mode_t id) {
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources);
  const int count = xcb_randr_get_screen_resources_current_modes_length(resources);
  for (int i = 0; i < count; ++i) {
    if (modes[i].id == id) return &modes[i];
  }
  return nullptr;
}

// The RandR monitors into `out`; false when a reply disagreed with its own length (the display then
// gives no facts at all).
bool ReadMonitors(xcb_connection_t* c, xcb_window_t root, DisplayInfo* out) {
  bool lied = false;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (!randr || !randr->present) return true;
  auto version = Ask<xcb_randr_query_version_reply_t>(c, xcb_randr_query_version(c, 1, 3),
                                                      xcb_randr_query_version_reply, lied);
  if (!version || version->major_version < 1 ||
      (version->major_version == 1 && version->minor_version < 3)) {
    return !lied;
  }
  auto resources = Ask<xcb_randr_get_screen_resources_current_reply_t>(
      c, xcb_randr_get_screen_resources_current(c, root), xcb_randr_get_screen_resources_current_reply, lied);
  if (!resources) return !lied;
  if (!ListsFit(resources.get(), sizeof(xcb_randr_get_screen_resources_current_reply_t),
                4 * (size_t{resources->num_crtcs} + resources->num_outputs) +
                    sizeof(xcb_randr_mode_info_t) * resources->num_modes + resources->names_len)) {
    return false;
  }
  auto primary_reply = Ask<xcb_randr_get_output_primary_reply_t>(
      c, xcb_randr_get_output_primary(c, root), xcb_randr_get_output_primary_reply, lied);
  const xcb_randr_output_t primary = primary_reply ? primary_reply->output : 0;
  const xcb_randr_output_t* output_ids = xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int outputs =
      std::min(xcb_randr_get_screen_resources_current_outputs_length(resources.get()), kMaxOutputs);
  const xcb_timestamp_t when = resources->config_timestamp;
  for (int i = 0; i < outputs; ++i) {
    auto info = Ask<xcb_randr_get_output_info_reply_t>(
        c, xcb_randr_get_output_info(c, output_ids[i], when), xcb_randr_get_output_info_reply, lied);
    if (xcb_connection_has_error(c) || lied) return false;
    if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->crtc == XCB_NONE) continue;
    if (!ListsFit(info.get(), sizeof(xcb_randr_get_output_info_reply_t),
                  4 * (size_t{info->num_crtcs} + info->num_modes + info->num_clones) + info->name_len) ||
        info->num_preferred > info->num_modes) {
      return false;
    }
    auto crtc = Ask<xcb_randr_get_crtc_info_reply_t>(c, xcb_randr_get_crtc_info(c, info->crtc, when),
                                                     xcb_randr_get_crtc_info_reply, lied);
    if (xcb_connection_has_error(c) || lied) return false;
    if (!crtc || crtc->mode == XCB_NONE) continue;
    Monitor monitor;
    const uint8_t* name = xcb_randr_get_output_info_name(info.get());
    const int name_length = xcb_randr_get_output_info_name_length(info.get());
    monitor.output.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(std::max(name_length, 0)));
    monitor.primary = output_ids[i] == primary;
    monitor.x = crtc->x;
    monitor.y = crtc->y;
    monitor.width = crtc->width;
    monitor.height = crtc->height;
    if (const xcb_randr_mode_info_t* mode = FindMode(resources.get(), crtc->mode)) {
      const double dots = static_cast<double>(mode->htotal) * mode->vtotal;
      if (dots > 0) monitor.refresh_hz = static_cast<int>(std::lround(mode->dot_clock / dots));
    }
    monitor.width_mm = static_cast<int>(std::min<uint32_t>(info->mm_width, 1000000));
    monitor.height_mm = static_cast<int>(std::min<uint32_t>(info->mm_height, 1000000));
    if (info->num_preferred > 0 && xcb_randr_get_output_info_modes_length(info.get()) > 0) {
      const xcb_randr_mode_t preferred = xcb_randr_get_output_info_modes(info.get())[0];
      if (const xcb_randr_mode_info_t* native = FindMode(resources.get(), preferred)) {
        monitor.native_width = native->width;
        monitor.native_height = native->height;
      }
    }
    if (monitor.primary) {
      out->monitors.insert(out->monitors.begin(), std::move(monitor));
    } else {
      out->monitors.push_back(std::move(monitor));
    }
  }
  return !lied;
}

}  // namespace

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

// The screens of the server's setup, walked within the setup's own length: the first screen and the
// one numbered `screen_number`, or false when a count or length in the setup overruns it (or the
// screen is not there).
bool SetupScreens(const xcb_setup_t* setup, int screen_number, const xcb_screen_t** first,
                  const xcb_screen_t** chosen) {
  const auto* base = reinterpret_cast<const uint8_t*>(setup);
  const size_t size = 8 + 4 * static_cast<size_t>(setup->length);
  size_t at = sizeof(xcb_setup_t);
  auto take = [&](size_t bytes) {
    if (bytes > size || at > size - bytes) return false;
    at += bytes;
    return true;
  };
  if (at > size || !take((size_t{setup->vendor_len} + 3) & ~size_t{3}) ||
      !take(sizeof(xcb_format_t) * setup->pixmap_formats_len)) {
    return false;
  }
  *first = *chosen = nullptr;
  for (int i = 0; i < setup->roots_len; ++i) {
    const auto* screen = reinterpret_cast<const xcb_screen_t*>(base + at);
    if (!take(sizeof(xcb_screen_t))) return false;
    for (int d = 0; d < screen->allowed_depths_len; ++d) {
      const auto* depth = reinterpret_cast<const xcb_depth_t*>(base + at);
      if (!take(sizeof(xcb_depth_t)) || !take(sizeof(xcb_visualtype_t) * depth->visuals_len)) return false;
    }
    if (i == 0) *first = screen;
    if (i == screen_number) *chosen = screen;
  }
  return *first && *chosen;
}

// The facts of a display on the connection `c`; nothing when the connection broke on the way or a
// count or length the server sent overruns what it sent.
std::optional<DisplayInfo> ReadOn(xcb_connection_t* c, int screen_number) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_screen_t* first = nullptr;
  const xcb_screen_t* screen = nullptr;
  if (!setup || !SetupScreens(setup, screen_number, &first, &screen)) return std::nullopt;

  DisplayInfo out;
  out.width = screen->width_in_pixels;
  out.height = screen->height_in_pixels;
  out.width_mm = screen->width_in_millimeters;
  out.height_mm = screen->height_in_millimeters;
  out.depth = screen->root_depth;
  // The resource database is the RESOURCE_MANAGER text of the first screen's root.
  bool lied = false;
  auto resources = Ask<xcb_get_property_reply_t>(
      c, xcb_get_property(c, 0, first->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, kMaxResources / 4),
      xcb_get_property_reply, lied);
  if (lied) return std::nullopt;
  if (resources && resources->format != 0) {
    // The value's length in items of `format` bits; it must lie within the reply.
    const unsigned unit = resources->format / 8;
    if ((unit != 1 && unit != 2 && unit != 4) ||
        !ListsFit(resources.get(), sizeof(xcb_get_property_reply_t), size_t{unit} * resources->value_len)) {
      return std::nullopt;
    }
  }
  if (resources && resources->format == 8) {
    const int length = std::max(xcb_get_property_value_length(resources.get()), 0);
    out.dpi = XftDpi(std::string(static_cast<const char*>(xcb_get_property_value(resources.get())),
                                 static_cast<size_t>(length)));
  }
  if (out.dpi == 0 && out.width_mm > 0) {
    out.dpi = static_cast<int>(std::lround(out.width * 25.4 / out.width_mm));
  }
  if (!ReadMonitors(c, screen->root, &out) || xcb_connection_has_error(c)) return std::nullopt;
  return out;
}

// One read, shared by the caller and the thread that reads: the caller waits for it no longer than
// its limit, then shuts the connection's socket down, which ends whatever the thread waits for on
// it (a server that never answers or stopped answering). The socket number is published only while
// the connection is open, so the caller never shuts down a number that was closed and given out
// again.
struct Attempt {
  std::mutex mutex;
  std::condition_variable changed;
  int fd = -1;
  bool given_up = false;
  bool done = false;
  bool connected = false;
  std::optional<DisplayInfo> info;
};

void RunAttempt(const std::shared_ptr<Attempt>& attempt, const std::string& name) {
  int screen_number = 0;
  // Connecting and the server's setup are made here without a limit of their own: a server that
  // accepts and never answers holds only this thread (the caller has gone on by then).
  xcb_connection_t* c = xcb_connect(name.c_str(), &screen_number);
  const bool connected = !xcb_connection_has_error(c);
  std::optional<DisplayInfo> info;
  if (connected) {
    bool go_on = false;
    {
      std::lock_guard<std::mutex> lock(attempt->mutex);
      go_on = !attempt->given_up;
      if (go_on) attempt->fd = xcb_get_file_descriptor(c);
    }
    if (go_on) info = ReadOn(c, screen_number);
    std::lock_guard<std::mutex> lock(attempt->mutex);
    attempt->fd = -1;
  }
  xcb_disconnect(c);
  std::lock_guard<std::mutex> lock(attempt->mutex);
  attempt->done = true;
  attempt->connected = connected;
  attempt->info = std::move(info);
  attempt->changed.notify_all();
}

// One try within `limit`: the facts, or nothing. `retry` is set when the display could not be
// reached at all (a try that timed out or broke is not repeated).
std::optional<DisplayInfo> ReadWithin(const std::string& name, std::chrono::steady_clock::duration limit,
                                      bool* retry) {
  *retry = false;
  auto attempt = std::make_shared<Attempt>();
  try {
    std::thread(RunAttempt, attempt, name).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(attempt->mutex);
  if (!attempt->changed.wait_for(lock, limit, [&] { return attempt->done; })) {
    attempt->given_up = true;
    if (attempt->fd >= 0) ::shutdown(attempt->fd, SHUT_RDWR);
    return std::nullopt;
  }
  *retry = !attempt->connected;
  return attempt->info;
}

}  // namespace

std::optional<DisplayInfo> QueryDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  std::lock_guard<std::mutex> guard(g_query_lock);
  if (g_cache.read && g_cache.display_name == name) return g_cache.info;
  const std::string display_name = name;
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  std::optional<DisplayInfo> info;
  bool retry = true;
  for (int attempt = 0; attempt < kReadAttempts && !info && retry; ++attempt) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    info = ReadWithin(display_name, left, &retry);
  }
  g_cache.read = true;
  g_cache.display_name = display_name;
  g_cache.info = info;
  return info;
}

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

std::optional<Facts> PrimaryScreen() {
  const auto display = QueryDisplay();
  if (!display) return std::nullopt;
  return PrimaryOf(*display);
}

}  // namespace platform::screen
