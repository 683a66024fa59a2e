// Desktop-wide X11 facts and requests the X11 backend builds on: the atoms it uses, property
// reads with bounded sizes, whether a window manager runs and what it supports, the work area,
// lookups of top-level windows by class (any process) and activation requests.
//
// Called by the X11 backend on its window thread only, with the backend's one Display. Nothing
// here keeps state; a window that vanishes between two requests makes the request fail quietly
// (the backend's X error handler swallows the error) and the answer is "nothing".
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string_view>
#include <vector>

#include "platform/desktop/ui/types.h"

namespace ui::detail::x11 {

struct Atoms {
  Atom wm_protocols, wm_delete_window, wm_state, wm_change_state, wm_name_utf8, utf8_string;
  Atom motif_wm_hints;
  Atom net_wm_name, net_wm_icon, net_wm_pid, net_wm_state, net_wm_state_modal;
  Atom net_wm_state_hidden, net_wm_window_type, net_wm_window_type_normal;
  Atom net_wm_window_type_dialog, net_active_window, net_wm_moveresize, net_workarea;
  Atom net_current_desktop, net_supported, net_supporting_wm_check;
};
Atoms InternAtoms(Display* display);

// Up to `max_items` format-32 items of `property` on `window` when its type is `type` (format-32
// items arrive as long, 8 bytes on x86-64, whatever the 32 suggests). Empty when absent.
std::vector<long> ReadLongs(Display* display, Window window, Atom property, Atom type,
                            long max_items);

// True when a window manager announces itself (_NET_SUPPORTING_WM_CHECK) and lists `feature`
// in _NET_SUPPORTED.
bool WmSupports(Display* display, const Atoms& atoms, Atom feature);
// True when a window manager announces itself.
bool WmRunning(Display* display, const Atoms& atoms);

// The current desktop's _NET_WORKAREA when the window manager gives a sane one, else the screen.
Rect WorkArea(Display* display, const Atoms& atoms);

// The first window among the root's children and grandchildren (a reparenting window manager
// puts client windows one level down), mapped or not, whose WM_CLASS class part is `cls`.
std::optional<Window> FindByClass(Display* display, std::string_view cls);

// Raises `window` and asks for it to become the active window: through the window manager
// (_NET_ACTIVE_WINDOW, source "application") when one supports it, else by giving it the input
// focus directly (only when it is viewable).
void RequestActivation(Display* display, const Atoms& atoms, Window window);

// True when `window` is mapped and all its ancestors are (map state IsViewable).
bool Viewable(Display* display, Window window);
// WM_STATE's state (1 normal, 3 iconic, 0 withdrawn), or nothing when the window manager never
// set it.
std::optional<long> WmState(Display* display, const Atoms& atoms, Window window);

}  // namespace ui::detail::x11
