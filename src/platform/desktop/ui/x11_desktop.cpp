/*
 * Asks the X server, through one Display, about the desktop: atom handles, bounded format-32
 * property reads, whether a live window manager announces itself, which features it lists, the
 * current work area, windows found by WM_CLASS, and activation. ReadLongs is the one property
 * reader every other query goes through. The self-pointing test in WmCheckWindow gates the
 * _NET_SUPPORTED, work-area and activation paths, so a property left behind by a window manager
 * that is gone is not believed. Nothing is cached: each call makes fresh server round trips, and
 * the Atoms from InternAtoms are the only value a caller carries between calls.
 */
#include "platform/desktop/ui/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

namespace ui::detail::x11 {

namespace {

// Nothing the backend reads is longer than this (the biggest is _NET_SUPPORTED).
constexpr long kMaxItems = 4096;

// A window's own _NET_SUPPORTING_WM_CHECK must point at itself, or the root's value is stale (a
// window manager that died and left the property behind).
std::optional<Window> WmCheckWindow(Display* display, const Atoms& atoms) {
  const Window root = DefaultRootWindow(display);
  const auto on_root = ReadLongs(display, root, atoms.net_supporting_wm_check, XA_WINDOW, 1);
  // A missing property, a wrong type or a zero window id all mean no window manager is announced.
  if (on_root.size() != 1 || on_root[0] == 0) return std::nullopt;
  const Window check = static_cast<Window>(on_root[0]);
  const auto on_check = ReadLongs(display, check, atoms.net_supporting_wm_check, XA_WINDOW, 1);
  // The check window must carry the same property naming itself; if that window is gone or names
  // another window, the root's value is treated as left over.
  if (on_check.size() != 1 || static_cast<Window>(on_check[0]) != check) return std::nullopt;
  return check;
}

bool ClassIs(Display* display, Window window, std::string_view cls) {
  XClassHint hint{};
  // XGetClassHint fails when the window has no WM_CLASS or is gone; then nothing was allocated and
  // the window does not match.
  if (!XGetClassHint(display, window, &hint)) return false;
  const bool match = hint.res_class && std::string_view(hint.res_class) == cls;
  // Both strings are allocated by Xlib and are freed here whether or not the class matched, after
  // the comparison has been taken.
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// The children of `window`, bottom first, or nothing when it is gone.
std::vector<Window> Children(Display* display, Window window) {
  Window root_return = 0, parent_return = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  // XQueryTree lists children from bottom to top in stacking order; a failed query leaves `out`
  // empty.
  if (!XQueryTree(display, window, &root_return, &parent_return, &children, &count)) return out;
  if (children) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

}  // namespace

Atoms InternAtoms(Display* display) {
  static const char* const kNames[] = {
      "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_STATE", "WM_CHANGE_STATE", "WM_NAME",
      "UTF8_STRING", "_MOTIF_WM_HINTS", "_NET_WM_NAME", "_NET_WM_ICON", "_NET_WM_PID",
      "_NET_WM_STATE", "_NET_WM_STATE_MODAL", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE",
      "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_ACTIVE_WINDOW",
      "_NET_WM_MOVERESIZE", "_NET_WORKAREA", "_NET_CURRENT_DESKTOP", "_NET_SUPPORTED",
      "_NET_SUPPORTING_WM_CHECK"};
  // kCount follows kNames, so the array and the field list below must keep the same length and
  // order: the i-th name's atom goes to the i-th field.
  constexpr int kCount = sizeof(kNames) / sizeof(kNames[0]);
  Atom a[kCount] = {};
  // One round trip interns every name; with only_if_exists False, names the server does not know
  // yet are created rather than returned as None.
  XInternAtoms(display, const_cast<char**>(kNames), kCount, False, a);
  Atoms atoms{};
  int i = 0;
  // Each field takes the atom at its position in kNames, so reordering one list without the other
  // swaps atoms without any error.
  for (Atom* field : {&atoms.wm_protocols, &atoms.wm_delete_window, &atoms.wm_state,
                      &atoms.wm_change_state, &atoms.wm_name_utf8, &atoms.utf8_string,
                      &atoms.motif_wm_hints, &atoms.net_wm_name, &atoms.net_wm_icon,
                      &atoms.net_wm_pid, &atoms.net_wm_state, &atoms.net_wm_state_modal,
                      &atoms.net_wm_state_hidden, &atoms.net_wm_window_type,
                      &atoms.net_wm_window_type_normal, &atoms.net_wm_window_type_dialog,
                      &atoms.net_active_window, &atoms.net_wm_moveresize, &atoms.net_workarea,
                      &atoms.net_current_desktop, &atoms.net_supported,
                      &atoms.net_supporting_wm_check}) {
    *field = a[i++];
  }
  return atoms;
}

std::vector<long> ReadLongs(Display* display, Window window, Atom property, Atom type,
                            long max_items) {
  std::vector<long> out;
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length argument of XGetWindowProperty counts 32-bit units, so for format-32 data it equals
  // the item count; negative requests become 0 and large ones are held to kMaxItems.
  const long length = std::clamp(max_items, 0L, kMaxItems);
  if (XGetWindowProperty(display, window, property, 0, length, False, type, &actual_type,
                         &actual_format, &count, &after, &data) != Success) {
    return out;
  }
  // A type or format mismatch still returns Success, so both are checked before the bytes are read
  // as longs.
  if (data && actual_type == type && actual_format == 32) {
    const long* items = reinterpret_cast<const long*>(data);
    // The count is capped at length again, so the copy never exceeds the requested size. Example:
    // max_items 1 on a property holding 3 windows returns one element.
    out.assign(items, items + std::min<unsigned long>(count, static_cast<unsigned long>(length)));
  }
  // Whenever Xlib set data, it is freed here, including after a type mismatch.
  if (data) XFree(data);
  return out;
}

bool WmRunning(Display* display, const Atoms& atoms) {
  return WmCheckWindow(display, atoms).has_value();
}

bool WmSupports(Display* display, const Atoms& atoms, Atom feature) {
  // Without a live check window, _NET_SUPPORTED on the root is not consulted, since it may be left
  // over.
  if (!WmRunning(display, atoms)) return false;
  const auto supported =
      ReadLongs(display, DefaultRootWindow(display), atoms.net_supported, XA_ATOM, kMaxItems);
  return std::find(supported.begin(), supported.end(), static_cast<long>(feature)) !=
         supported.end();
}

Rect WorkArea(Display* display, const Atoms& atoms) {
  const Window root = DefaultRootWindow(display);
  const int screen = DefaultScreen(display);
  // The fallback is the whole default screen, with its origin at 0,0.
  const Rect whole{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  if (!WmRunning(display, atoms)) return whole;
  long desktop = 0;
  const auto current = ReadLongs(display, root, atoms.net_current_desktop, XA_CARDINAL, 1);
  // The desktop index is accepted only in 0..63, matching the 4 * 64 longs read below; any other
  // value leaves desktop 0.
  if (current.size() == 1 && current[0] >= 0 && current[0] < 64) desktop = current[0];
  const auto areas = ReadLongs(display, root, atoms.net_workarea, XA_CARDINAL, 4 * 64);
  // _NET_WORKAREA holds x, y, width and height for each desktop. Example: desktop 2 needs at least
  // 12 longs and uses elements 8 to 11.
  if (areas.size() < static_cast<size_t>(4 * (desktop + 1))) return whole;
  const long* a = &areas[static_cast<size_t>(4 * desktop)];
  // A work area outside the screen, or empty, is ignored rather than trusted.
  if (a[0] < 0 || a[1] < 0 || a[2] <= 0 || a[3] <= 0 || a[0] + a[2] > whole.w ||
      a[1] + a[3] > whole.h) {
    return whole;
  }
  return Rect{static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]),
              static_cast<int>(a[3])};
}

std::optional<Window> FindByClass(Display* display, std::string_view cls) {
  // Only the root's children and their direct children are searched, nothing deeper.
  const std::vector<Window> top = Children(display, DefaultRootWindow(display));
  // Topmost first: the window the user sees wins when several share the class.
  for (auto it = top.rbegin(); it != top.rend(); ++it) {
    if (ClassIs(display, *it, cls)) return *it;
    // The children of each top-level window are searched before moving to the next lower top-level
    // window, so a client inside a frame is found when the frame itself has no matching class.
    const std::vector<Window> inner = Children(display, *it);
    for (auto jt = inner.rbegin(); jt != inner.rend(); ++jt) {
      if (ClassIs(display, *jt, cls)) return *jt;
    }
  }
  return std::nullopt;
}

bool Viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) &&
         attributes.map_state == IsViewable;
}

std::optional<long> WmState(Display* display, const Atoms& atoms, Window window) {
  // The WM_STATE property's type is the WM_STATE atom itself; only the first long, the state, is
  // returned.
  const auto state = ReadLongs(display, window, atoms.wm_state, atoms.wm_state, 2);
  if (state.empty()) return std::nullopt;
  return state[0];
}

void RequestActivation(Display* display, const Atoms& atoms, Window window) {
  // Raising is requested first in every case, before either activation path.
  XRaiseWindow(display, window);
  if (WmSupports(display, atoms, atoms.net_active_window)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atoms.net_active_window;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // source: an application
    event.xclient.data.l[1] = CurrentTime;
    // No currently active window is named in the request.
    event.xclient.data.l[2] = 0;
    // Per EWMH, the request goes to the root with the substructure masks, so a window manager that
    // selects SubstructureRedirect there receives it.
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else if (Viewable(display, window)) {
    // XSetInputFocus on a window that is not viewable raises BadMatch, so focus is set only when
    // the window and its ancestors are mapped.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
  }
  // Flushes so the requests reach the server now rather than with the next event read.
  XFlush(display);
}

}  // namespace ui::detail::x11
