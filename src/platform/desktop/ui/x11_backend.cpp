// The X11 (Xlib) backend: one Display per backend, opened with its fd close-on-exec. The display
// must first give the screen probe its facts (platform/desktop/screen.h: bounded, and every length the
// server sends checked), then the whole start (the open, the visual, the atoms, the helper window
// and a round trip that proves the server answers) runs on a thread of its own within a time limit
// (5 s, or the "/ui/display_start_limit_ms" setting): a display that does not answer in time counts
// as none; the connection of a start given up on is shut, so its thread ends at once, and what
// that start opened is freed or, for a connection that broke, kept until exit like every lost one.
//
// A display that is lost later (the server ends, the connection is cut or the stream broken) never
// ends the process: Xlib's I/O error hands control back, the backend logs the loss once, answers
// Lost() from then on and makes no further call on that connection; the window loop then ends its
// windows (window.h). An X protocol error is ignored: the request's result says what happened.
//
// Every other call, including the desktop helpers, is made on the window thread; other
// threads only wake the loop through the core's own eventfd, so no Xlib call ever runs on two
// threads at once and the backend does not rely on XInitThreads (libX11 1.8 enables Xlib's
// locking anyway).
//
// Pixels: the window uses a 24-bit TrueColor visual whose ZPixmap pixels are 32 bits with red,
// green and blue at 0xff0000, 0xff00 and 0xff, which is Cairo's ARGB32 layout with the alpha
// byte ignored; Present hands the core's image to XPutImage as it is. The core paints opaque
// windows, so premultiplication changes nothing that shows.
//
// Input: button 1 press and release, motion and leave go to the sink in window coordinates
// unless the window is blocked by a modal box; a blocked window drops them and its close
// requests too. The press that starts a caption drag gets no release: the window manager (or the
// backend itself, without one) owns the pointer until the button goes up.
//
// Map: showing a window asks for the map; the sink hears of it only from MapNotify (and of its
// end from UnmapNotify), since a window manager may hold a new window back, unmapped at 0,0,
// for as long as it likes. A mapped window whose position changes tells its sink once per change.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// X.h's map-state constant would rename the backend's IsViewable.
#undef IsViewable

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop/screen.h"
#include "platform/files/settings.h"
#include "platform/desktop/ui/backend.h"
#include "platform/desktop/ui/log.h"
#include "platform/desktop/ui/x11_desktop.h"

namespace ui::detail {

namespace {

// Windows and icons bigger than this are refused rather than allocated.
constexpr int kMaxWindowSide = 8192;
constexpr int kMaxIconSide = 256;

// _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
constexpr long kMotifHintsDecorations = 1L << 1;

// _NET_WM_MOVERESIZE direction "move".
constexpr long kMoveResizeMove = 8;

// An X error (a window of another process that vanished, focus on an unviewable window) must not
// end the process the way Xlib's default handler does; the request's result says what happened.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// The life of one X connection, shared by its start thread, Xlib's I/O error handler and the
// backend. Freed only after its Display is closed: Xlib may call the handler with it as long as
// the Display exists, and a lost Display is never closed.
struct Link {
  std::atomic<bool> lost{false};
};

// A lost Display is never closed (no call reaches a connection that is gone): its backend hands
// it here, where it stays with its Link until the process ends, as the run's own backend does.
// One per lost connection; the kit makes at most one connection per start.
void KeepLostUntilExit(Display* display, Link* link) {
  struct Kept {
    std::mutex mutex;
    std::vector<std::pair<Display*, Link*>> connections;
  };
  static Kept* kept = new Kept();  // lives until exit
  std::lock_guard<std::mutex> lock(kept->mutex);
  kept->connections.emplace_back(display, link);
}

// Xlib's per-display end of an I/O error: the connection is marked lost and control goes back to
// the Xlib call that met the error (it fails); nothing ends the process.
void KeepRunningOnIoError(Display*, void* data) {
  if (data) static_cast<Link*>(data)->lost.store(true);
}

// Set on a start thread while XOpenDisplay runs: an I/O error there comes before the Display has a
// handler of its own (Xlib would end the process after this hook), so the start is reported failed
// and the thread stays here; it holds nothing anyone else waits for.
thread_local std::function<void()> t_open_broke;

[[noreturn]] void ParkForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

int OnIoError(Display*) {
  if (t_open_broke) {
    std::exchange(t_open_broke, nullptr)();
    ParkForever();
  }
  return 0;  // the display's own exit handler (KeepRunningOnIoError) runs next
}

void InstallErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(IgnoreXError);
    XSetIOErrorHandler(OnIoError);
  });
}

std::function<void(int)>& EventsWaitingReadHook() {
  static std::function<void(int)>* hook = new std::function<void(int)>();  // lives until exit
  return *hook;
}

struct NativeWindow {
  NativeSink* sink = nullptr;
  GC gc = nullptr;
  int width = 0, height = 0;
  // Where the window is on the screen, as last asked for or reported. While a window manager is
  // placing a window its real position is in flux (a new frame sits at 0,0 for a moment), so the
  // answer follows the requests and the window manager's synthetic ConfigureNotify, which carries
  // root coordinates (a real one, under a frame, carries frame coordinates).
  int x = 0, y = 0;
  bool position_known = false;
  bool reparented = false;
  // Mapped as the server last reported (MapNotify/UnmapNotify), not as asked: a window manager
  // holds a new window back until it has placed it.
  bool mapped = false;
  int told_x = 0, told_y = 0;  // the position the sink was last told of (it traces on a move)
  bool blocked = false;
  bool dragging = false;  // a manual caption drag (no window manager) is running
  int drag_root_x = 0, drag_root_y = 0, drag_win_x = 0, drag_win_y = 0;
};

class X11Backend final : public Backend {
 public:
  X11Backend(Display* display, Link* link, std::string name, Visual* visual, int depth,
             Colormap colormap)
      : display_(display), link_(link), name_(std::move(name)), visual_(visual), depth_(depth),
        colormap_(colormap), atoms_(x11::InternAtoms(display)) {
    XSetWindowAttributes attributes{};
    wake_window_ = XCreateWindow(display_, DefaultRootWindow(display_), -1, -1, 1, 1, 0, 0,
                                 InputOnly, CopyFromParent, 0, &attributes);
    wake_atom_ = XInternAtom(display_, "_QUORVAS_UI_WAKE", False);
  }

  ~X11Backend() override {
    if (link_->lost.load()) {
      KeepLostUntilExit(display_, link_);  // nothing to say to a server that is gone
      return;
    }
    for (const auto& [id, window] : windows_) {
      XFreeGC(display_, window.gc);
      XDestroyWindow(display_, id);
    }
    windows_.clear();
    XDestroyWindow(display_, wake_window_);
    if (colormap_ != DefaultColormap(display_, DefaultScreen(display_))) {
      XFreeColormap(display_, colormap_);
    }
    XCloseDisplay(display_);
    delete link_;
  }

  std::string_view Name() const override { return "x11"; }

  bool Lost() override { return Gone(); }

  std::optional<WindowId> CreateNative(const NativeParams& params, NativeSink* sink) override {
    if (Gone()) return std::nullopt;
    if (!sink || params.width <= 0 || params.height <= 0 || params.width > kMaxWindowSide ||
        params.height > kMaxWindowSide) {
      return std::nullopt;
    }
    const Window root = DefaultRootWindow(display_);
    XSetWindowAttributes attributes{};
    attributes.colormap = colormap_;
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | EnterWindowMask | LeaveWindowMask |
                            StructureNotifyMask;
    const Window w = XCreateWindow(display_, root, 0, 0, static_cast<unsigned>(params.width),
                                   static_cast<unsigned>(params.height), 0, depth_,
                                   InputOutput, visual_,
                                   CWColormap | CWBackPixel | CWBorderPixel | CWEventMask,
                                   &attributes);
    if (!w) return std::nullopt;

    // Everything the window manager reads is in place before the first map.
    std::string cls = params.class_name;
    XClassHint class_hint{cls.data(), cls.data()};
    XSetClassHint(display_, w, &class_hint);

    XWMHints wm_hints{};
    wm_hints.flags = InputHint | StateHint;
    wm_hints.input = True;
    wm_hints.initial_state = NormalState;
    XSetWMHints(display_, w, &wm_hints);

    Atom protocols[] = {atoms_.wm_delete_window};
    XSetWMProtocols(display_, w, protocols, 1);

    const long motif[5] = {kMotifHintsDecorations, 0, 0, 0, 0};
    XChangeProperty(display_, w, atoms_.motif_wm_hints, atoms_.motif_wm_hints, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(motif), 5);

    const long pid = static_cast<long>(getpid());
    XChangeProperty(display_, w, atoms_.net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);

    const long type = params.owner ? static_cast<long>(atoms_.net_wm_window_type_dialog)
                                   : static_cast<long>(atoms_.net_wm_window_type_normal);
    XChangeProperty(display_, w, atoms_.net_wm_window_type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    if (params.owner) {
      XSetTransientForHint(display_, w, params.owner);
      const long modal = static_cast<long>(atoms_.net_wm_state_modal);
      XChangeProperty(display_, w, atoms_.net_wm_state, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&modal), 1);
    }

    NativeWindow& state = windows_[w];
    state.sink = sink;
    state.gc = XCreateGC(display_, w, 0, nullptr);
    state.width = params.width;
    state.height = params.height;
    SetSizeHints(w, state, false);
    SetTitle(static_cast<WindowId>(w), params.title);
    XFlush(display_);
    return static_cast<WindowId>(w);
  }

  void DestroyNative(WindowId id) override {
    if (Gone()) {
      windows_.erase(id);
      return;
    }
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    XFreeGC(display_, it->second.gc);
    windows_.erase(it);
    XDestroyWindow(display_, id);
    XFlush(display_);
  }

  void SetTitle(WindowId id, std::string_view utf8) override {
    if (Gone()) return;
    if (!windows_.count(id)) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    const int length = static_cast<int>(std::min<size_t>(utf8.size(), 4096));
    XChangeProperty(display_, id, atoms_.net_wm_name, atoms_.utf8_string, 8, PropModeReplace,
                    bytes, length);
    // WM_NAME too, for tools that read only the old property; UTF8_STRING is what modern
    // readers expect there as well.
    XChangeProperty(display_, id, XA_WM_NAME, atoms_.utf8_string, 8, PropModeReplace, bytes,
                    length);
  }

  void SetIcon(WindowId id, PixelView icon) override {
    if (Gone()) return;
    if (!windows_.count(id)) return;
    if (!icon.data || icon.width <= 0 || icon.height <= 0 || icon.width > kMaxIconSide ||
        icon.height > kMaxIconSide || icon.stride < icon.width * 4) {
      return;
    }
    // Width, height, then the rows as non-premultiplied ARGB, one long per pixel.
    std::vector<long> data;
    data.reserve(2 + static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height));
    data.push_back(icon.width);
    data.push_back(icon.height);
    for (int y = 0; y < icon.height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(icon.data + static_cast<size_t>(y) *
                                                                          static_cast<size_t>(icon.stride));
      for (int x = 0; x < icon.width; ++x) data.push_back(static_cast<long>(Unpremultiply(row[x])));
    }
    XChangeProperty(display_, id, atoms_.net_wm_icon, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
  }

  void ShowNative(WindowId id, Show how) override {
    if (Gone()) return;
    if (!windows_.count(id)) return;
    switch (how) {
      case Show::Hide:
        // Withdraws: unmaps and tells the window manager, so it forgets an iconic window too.
        XWithdrawWindow(display_, id, DefaultScreen(display_));
        break;
      case Show::Normal:
        SetInitialState(id, NormalState);
        // Mapping an iconic window restores it (the window manager handles the request).
        XMapRaised(display_, id);
        break;
      case Show::Minimized:
        if (x11::Viewable(display_, id)) {
          XIconifyWindow(display_, id, DefaultScreen(display_));
        } else {
          SetInitialState(id, IconicState);
          XMapWindow(display_, id);
        }
        break;
    }
    XFlush(display_);
  }

  bool IsViewable(WindowId id) override {
    return !Gone() && windows_.count(id) && x11::Viewable(display_, id);
  }

  void Resize(WindowId id, int width, int height) override {
    if (Gone()) return;
    auto it = windows_.find(id);
    if (it == windows_.end() || width <= 0 || height <= 0 || width > kMaxWindowSide ||
        height > kMaxWindowSide) {
      return;
    }
    it->second.width = width;
    it->second.height = height;
    SetSizeHints(id, it->second, false);
    XResizeWindow(display_, id, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display_);
  }

  void Move(WindowId id, int x, int y) override {
    if (Gone()) return;
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    SetSizeHints(id, it->second, true);
    XMoveWindow(display_, id, x, y);
    it->second.x = x;
    it->second.y = y;
    it->second.position_known = true;
    XFlush(display_);
    TellMoved(it->second);
  }

  Rect ScreenPos(WindowId id) override {
    if (Gone()) return {};
    auto it = windows_.find(id);
    if (it == windows_.end()) return {};
    NativeWindow& window = it->second;
    if (!window.position_known) {
      int x = 0, y = 0;
      Window child = 0;
      if (!XTranslateCoordinates(display_, id, DefaultRootWindow(display_), 0, 0, &x, &y,
                                 &child)) {
        return {};
      }
      window.x = x;
      window.y = y;
      window.position_known = true;
    }
    return Rect{window.x, window.y, window.width, window.height};
  }

  Rect WorkArea() override { return Gone() ? Rect{} : x11::WorkArea(display_, atoms_); }

  void Present(WindowId id, PixelView pixels) override {
    if (Gone()) return;
    auto it = windows_.find(id);
    if (it == windows_.end() || !pixels.data || pixels.width <= 0 || pixels.height <= 0 ||
        pixels.stride < pixels.width * 4) {
      return;
    }
    const int width = std::min(pixels.width, it->second.width);
    const int height = std::min(pixels.height, it->second.height);
    XImage* image = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(pixels.width),
                                 static_cast<unsigned>(pixels.height), 32, pixels.stride);
    if (!image) return;
    // The pixels are native-endian 32-bit words; Xlib swaps them if the server wants another order.
    image->byte_order = kHostByteOrder;
    image->data = const_cast<char*>(reinterpret_cast<const char*>(pixels.data));
    XPutImage(display_, id, it->second.gc, image, 0, 0, 0, 0,
              static_cast<unsigned>(width), static_cast<unsigned>(height));
    image->data = nullptr;  // not ours to free
    XDestroyImage(image);
    XFlush(display_);
    presented_ = true;
  }

  void BeginCaptionDrag(WindowId id, int x, int y) override {
    if (Gone()) return;
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    int root_x = 0, root_y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display_, id, DefaultRootWindow(display_), x, y, &root_x, &root_y,
                               &child)) {
      return;
    }
    if (x11::WmSupports(display_, atoms_, atoms_.net_wm_moveresize)) {
      // The window manager takes the pointer from here on; our implicit grab must end first.
      XUngrabPointer(display_, CurrentTime);
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = id;
      event.xclient.message_type = atoms_.net_wm_moveresize;
      event.xclient.format = 32;
      event.xclient.data.l[0] = root_x;
      event.xclient.data.l[1] = root_y;
      event.xclient.data.l[2] = kMoveResizeMove;
      event.xclient.data.l[3] = Button1;
      event.xclient.data.l[4] = 1;  // source: an application
      XSendEvent(display_, DefaultRootWindow(display_), False,
                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
      XFlush(display_);
    } else {
      // No window manager: follow the pointer ourselves until the button goes up; the implicit
      // grab of the press keeps the motion coming to this window.
      const Rect pos = ScreenPos(id);
      it->second.dragging = true;
      it->second.drag_root_x = root_x;
      it->second.drag_root_y = root_y;
      it->second.drag_win_x = pos.x;
      it->second.drag_win_y = pos.y;
    }
  }

  void SetInputBlocked(WindowId id, bool blocked) override {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    it->second.blocked = blocked;
    if (blocked) it->second.dragging = false;
  }

  void Activate(WindowId id) override {
    if (Gone()) return;
    if (!windows_.count(id)) return;
    x11::RequestActivation(display_, atoms_, id);
  }

  // A lost connection's socket stays readable (its end): it is polled no more.
  int EventFd() const override { return link_->lost.load() ? -1 : ConnectionNumber(display_); }

  void DispatchPending() override {
    if (Gone()) return;
    // XPending reads what the socket holds; events queued while handling others are taken too.
    while (!link_->lost.load() && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      Handle(event);
    }
  }

  // Events can be read off the connection outside DispatchPending: with a reply some call waited
  // for, or while a big image waits to be written (Xlib then reads input so as not to deadlock,
  // and keeps it queued). Polling the connection cannot see them any more, so they are
  // dispatched here, and a message to ourselves makes the connection readable so that the loop
  // turns once more to paint what they changed. (The message is small enough that writing it
  // never waits.)
  void Flush() override {
    if (Gone()) return;
    XFlush(display_);
    const bool presented = std::exchange(presented_, false);
    bool dispatched = false;
    while (!link_->lost.load() && XEventsQueued(display_, QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      Handle(event);
      dispatched = true;
    }
    if (Gone()) return;
    if (presented || dispatched) {
      XEvent wake{};
      wake.xclient.type = ClientMessage;
      wake.xclient.window = wake_window_;
      wake.xclient.message_type = wake_atom_;
      wake.xclient.format = 32;
      XSendEvent(display_, wake_window_, False, NoEventMask, &wake);
    }
    XFlush(display_);
  }

  bool EventsWaiting() override {
    if (Gone()) return false;
    if (const std::function<void(int)>& hook = EventsWaitingReadHook()) hook(ConnectionNumber(display_));
    return XEventsQueued(display_, QueuedAfterReading) > 0;
  }

  std::optional<WindowId> FindByClass(std::string_view cls) override {
    if (Gone()) return std::nullopt;
    const auto found = x11::FindByClass(display_, cls);
    if (!found || *found > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<WindowId>(*found);
  }

  void ShowNormalAndActivate(WindowId id) override {
    if (Gone()) return;
    // A window of any process: mapping an iconic or withdrawn window asks the window manager to
    // show it normally; without one the map itself shows it.
    XWMHints* hints = XGetWMHints(display_, id);
    if (hints) {
      hints->flags |= StateHint;
      hints->initial_state = NormalState;
      XSetWMHints(display_, id, hints);
      XFree(hints);
    }
    XMapRaised(display_, id);
    x11::RequestActivation(display_, atoms_, id);
  }

 private:
  // Whether the connection is lost; the first answer after the loss logs it (window thread).
  bool Gone() {
    if (!link_->lost.load()) return false;
    if (!loss_logged_) {
      loss_logged_ = true;
      Log("x11: the connection to the X display \"{}\" was lost; its windows end", name_);
    }
    return true;
  }

  static constexpr int kHostByteOrder =
      (std::endian::native == std::endian::little) ? LSBFirst : MSBFirst;

  static uint32_t Unpremultiply(uint32_t p) {
    const uint32_t a = p >> 24;
    if (a == 0) return 0;
    if (a == 255) return p;
    auto channel = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
    return (a << 24) | (channel((p >> 16) & 0xff) << 16) | (channel((p >> 8) & 0xff) << 8) |
           channel(p & 0xff);
  }

  // Fixed size (the window manager offers no resizing); the position counts as the user's once
  // the core placed the window, so window managers keep it.
  void SetSizeHints(Window w, const NativeWindow& state, bool positioned) {
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) return;
    long supplied = 0;
    XGetWMNormalHints(display_, w, hints, &supplied);
    hints->flags |= PMinSize | PMaxSize;
    if (positioned) hints->flags |= USPosition | PPosition;
    hints->min_width = hints->max_width = state.width;
    hints->min_height = hints->max_height = state.height;
    XSetWMNormalHints(display_, w, hints);
    XFree(hints);
  }

  void SetInitialState(Window w, int state) {
    XWMHints* hints = XGetWMHints(display_, w);
    XWMHints fresh{};
    XWMHints* use = hints ? hints : &fresh;
    use->flags |= StateHint | InputHint;
    use->input = True;
    use->initial_state = state;
    XSetWMHints(display_, w, use);
    if (hints) XFree(hints);
  }

  // A mapped window whose position changed tells its sink (once per change).
  static void TellMoved(NativeWindow& window) {
    if (!window.mapped || (window.x == window.told_x && window.y == window.told_y)) return;
    window.told_x = window.x;
    window.told_y = window.y;
    window.sink->OnMoved();
  }

  // Looks the window up again for every event: a sink may destroy windows, its own included.
  NativeWindow* Find(Window w) {
    auto it = windows_.find(w);
    return it == windows_.end() ? nullptr : &it->second;
  }

  void Handle(XEvent& event) {
    NativeWindow* window = Find(event.xany.window);
    if (!window) return;
    NativeSink* sink = window->sink;
    switch (event.type) {
      case Expose:
        if (event.xexpose.count == 0) sink->OnExposed();
        break;
      case ConfigureNotify:
        if (event.xconfigure.send_event || !window->reparented) {
          window->x = event.xconfigure.x;
          window->y = event.xconfigure.y;
          window->position_known = true;
          TellMoved(*window);
        }
        break;
      case MapNotify:
        if (window->mapped) break;
        window->mapped = true;
        window->told_x = window->x;
        window->told_y = window->y;
        sink->OnMapped(true);
        break;
      case UnmapNotify:
        if (!window->mapped) break;
        window->mapped = false;
        sink->OnMapped(false);
        break;
      case ReparentNotify:
        window->reparented = event.xreparent.parent != DefaultRootWindow(display_);
        break;
      case MotionNotify: {
        if (window->blocked) break;
        // Only the newest of a run of motions matters; nothing else is passed over.
        XEvent next;
        while (XEventsQueued(display_, QueuedAlready) > 0) {
          XPeekEvent(display_, &next);
          if (next.type != MotionNotify || next.xany.window != event.xany.window) break;
          XNextEvent(display_, &event);
        }
        if (window->dragging) {
          window->x = window->drag_win_x + event.xmotion.x_root - window->drag_root_x;
          window->y = window->drag_win_y + event.xmotion.y_root - window->drag_root_y;
          XMoveWindow(display_, event.xany.window, window->x, window->y);
          TellMoved(*window);
          break;
        }
        sink->OnPointerMove(event.xmotion.x, event.xmotion.y);
        break;
      }
      case EnterNotify:
        if (window->blocked || window->dragging) break;
        sink->OnPointerMove(event.xcrossing.x, event.xcrossing.y);
        break;
      case LeaveNotify:
        if (window->dragging || event.xcrossing.detail == NotifyInferior) break;
        sink->OnPointerLeave();
        break;
      case ButtonPress:
        if (window->blocked || event.xbutton.button != Button1) break;
        sink->OnPointerDown(event.xbutton.x, event.xbutton.y);
        break;
      case ButtonRelease:
        if (event.xbutton.button != Button1) break;
        if (window->dragging) {
          window->dragging = false;
          break;
        }
        if (window->blocked) break;
        sink->OnPointerUp(event.xbutton.x, event.xbutton.y);
        break;
      case ClientMessage:
        if (event.xclient.message_type == atoms_.wm_protocols && event.xclient.format == 32 &&
            static_cast<Atom>(event.xclient.data.l[0]) == atoms_.wm_delete_window &&
            !window->blocked) {
          sink->OnCloseRequest();
        }
        break;
      default:
        break;
    }
  }

  Display* display_;
  Link* link_;
  std::string name_;
  bool loss_logged_ = false;
  Visual* visual_;
  int depth_;
  Colormap colormap_;
  x11::Atoms atoms_;
  Window wake_window_ = 0;
  Atom wake_atom_ = None;
  bool presented_ = false;
  std::map<Window, NativeWindow> windows_;
};

// A 24-bit TrueColor visual whose 32-bit ZPixmap pixels match Cairo's ARGB32 layout.
bool FindVisual(Display* display, Visual** visual, int* depth) {
  const int screen = DefaultScreen(display);
  XVisualInfo info{};
  if (!XMatchVisualInfo(display, screen, 24, TrueColor, &info)) return false;
  if (info.red_mask != 0xff0000 || info.green_mask != 0xff00 || info.blue_mask != 0xff) {
    return false;
  }
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool bpp32 = false;
  for (int i = 0; formats && i < count; ++i) {
    if (formats[i].depth == 24 && formats[i].bits_per_pixel == 32) bpp32 = true;
  }
  if (formats) XFree(formats);
  if (!bpp32) return false;
  *visual = info.visual;
  *depth = 24;
  return true;
}

// Xlib has no time limit of its own: a display socket held by someone who accepts and never
// answers, or a server that answers the open and then goes silent, would hold the caller for ever
// in XOpenDisplay or the first round trip after it (the installer asks for a window even in a
// silent run, for the second installer's notice). The whole start runs on a thread of its own, and
// the caller waits for it this long. Giving up shuts the connection's socket (once it is open):
// the round trip the start waits in fails at once, and the thread undoes the start and ends. Only
// a server that holds XOpenDisplay itself (it answered the screen probe, then went silent within
// the connection setup) holds its thread until the other side closes.
constexpr std::chrono::milliseconds kStartLimit{5000};
constexpr int64_t kMaxStartLimitMs = 60000;

std::chrono::milliseconds StartLimit() {
  const std::optional<int64_t> ms = platform::WholeSetting("/ui/display_start_limit_ms");
  if (!ms || *ms < 1 || *ms > kMaxStartLimitMs) return kStartLimit;
  return std::chrono::milliseconds(*ms);
}

// Why a start gave no backend (for the one log line), or the backend.
struct Started {
  X11Backend* backend = nullptr;
  std::string failure;
};

// The start, on the start thread: the open, the visual, the backend (its atoms and helper window)
// and a round trip that proves the server answers. `connected` is told the connection's socket
// once it is open, and -1 before the socket is closed, so that a caller who gives up on the
// start can end it (see StartWithin).
Started StartOn(const std::string& name, const std::function<void()>& open_broke,
                const std::function<void(int)>& connected) {
  Started out;
  t_open_broke = open_broke;
  Display* display = XOpenDisplay(name.c_str());
  t_open_broke = nullptr;
  if (!display) {
    out.failure = "cannot open the X display \"" + name + "\"";
    return out;
  }
  auto* link = new Link();  // see Link: freed with the closed Display
  XSetIOErrorExitHandler(display, KeepRunningOnIoError, link);
  // Children (Setup, the folder picker, xdg-open) must not inherit the connection.
  const int fd = ConnectionNumber(display);
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  connected(fd);

  Visual* visual = nullptr;
  int depth = 0;
  if (!FindVisual(display, &visual, &depth)) {
    out.failure = "the X display \"" + name + "\" offers no 24-bit TrueColor visual";
    connected(-1);
    XCloseDisplay(display);
    delete link;
    return out;
  }
  const int screen = DefaultScreen(display);
  Colormap colormap = visual == DefaultVisual(display, screen)
                          ? DefaultColormap(display, screen)
                          : XCreateColormap(display, DefaultRootWindow(display), visual, AllocNone);
  auto backend = std::make_unique<X11Backend>(display, link, name, visual, depth, colormap);
  XSync(display, False);
  if (link->lost.load()) {
    out.failure = "the X display \"" + name + "\" broke off while the window kit started";
    return out;  // the backend is left as it is: a lost connection is not closed
  }
  out.backend = backend.release();
  return out;
}

Started StartWithin(const std::string& name, std::chrono::milliseconds limit) {
  struct Start {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool given_up = false;
    int fd = -1;  // the open connection's socket while the start thread may still use it
    Started result;
  };
  auto start = std::make_shared<Start>();
  auto finish = [start](Started result) {
    std::unique_lock<std::mutex> lock(start->mutex);
    start->fd = -1;
    if (start->given_up || start->done) {
      lock.unlock();
      delete result.backend;  // too late: closes its display (a lost one is kept until exit)
      return;
    }
    start->result = std::move(result);
    start->done = true;
    start->changed.notify_all();
  };
  // A start given up on has its socket shut at once (below) if it is open already, else as soon
  // as it opens: whatever the start waits for then ends, and the thread ends.
  auto connected = [start](int fd) {
    std::lock_guard<std::mutex> lock(start->mutex);
    start->fd = fd;
    if (fd >= 0 && start->given_up) ::shutdown(fd, SHUT_RDWR);
  };
  try {
    std::thread([name, finish, connected] {
      Started failed;
      failed.failure = "the X display \"" + name + "\" broke off while it was opened";
      finish(StartOn(name, [finish, failed] { finish(failed); }, connected));
    }).detach();
  } catch (const std::system_error&) {
    return Started{nullptr, "no thread for the X display's start"};
  }
  std::unique_lock<std::mutex> lock(start->mutex);
  if (!start->changed.wait_for(lock, limit, [&] { return start->done; })) {
    start->given_up = true;
    // The socket is the start thread's until it says otherwise (under this lock), so it is not
    // another file that took its number.
    if (start->fd >= 0) ::shutdown(start->fd, SHUT_RDWR);
    return Started{nullptr, "the X display \"" + name + "\" did not answer within " +
                                std::to_string(limit.count()) + " ms"};
  }
  return std::move(start->result);
}

}  // namespace

void SetEventsWaitingReadHookForTesting(std::function<void(int)> hook) {
  EventsWaitingReadHook() = std::move(hook);
}

Backend* MakeX11Backend() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    Log("x11: no X display: DISPLAY is not set");
    return nullptr;
  }
  // A display that gives the screen probe no facts (it does not answer, breaks off, or sends
  // lengths past its replies) is not opened with Xlib at all.
  if (!platform::screen::QueryDisplay()) {
    Log("x11: the X display \"{}\" gave no screen facts (no answer in time, a broken connection or "
        "a reply that disagrees with its length)", name);
    return nullptr;
  }
  InstallErrorHandlers();
  Started started = StartWithin(name, StartLimit());
  if (!started.backend) {
    Log("x11: {}", started.failure);
    return nullptr;
  }
  return started.backend;
}

}  // namespace ui::detail
