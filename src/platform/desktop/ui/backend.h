// The seam between the kit's core and a native backend (X11, or headless for tests). The core owns
// the control tree, layout, painting and the loop; a backend owns native windows and input. Every
// call is made on the window thread, except Wake. Showing a window only asks for it: the backend
// tells the sink when the window is really mapped (at once, or once a window manager let it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/ui/types.h"

namespace ui::detail {

// What a backend reports to the core about one native window (window thread).
class NativeSink {
 public:
  virtual ~NativeSink() = default;
  virtual void OnPointerMove(int x, int y) = 0;  // window coordinates
  virtual void OnPointerDown(int x, int y) = 0;  // left button
  virtual void OnPointerUp(int x, int y) = 0;
  virtual void OnPointerLeave() = 0;
  virtual void OnCloseRequest() = 0;             // the window manager's close (WM_DELETE_WINDOW)
  virtual void OnExposed() = 0;                  // the native window needs its pixels again
  // The native window is on the screen (the window manager mapped it) or left it (hidden,
  // minimised); only a mapped window is painted and traced.
  virtual void OnMapped(bool mapped) = 0;
  virtual void OnMoved() = 0;                    // its screen position changed while mapped
};

struct NativeParams {
  std::string class_name;
  std::string title;           // UTF-8
  int width = 0, height = 0;
  WindowId owner = 0;          // transient-for and modal when set
  int caption_height = 0;      // pointer-down in this top band drags the window
};

// Premultiplied ARGB32 pixels in native byte order (Cairo's CAIRO_FORMAT_ARGB32).
struct PixelView {
  const uint8_t* data = nullptr;
  int width = 0, height = 0, stride = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view Name() const = 0;
  virtual std::optional<WindowId> CreateNative(const NativeParams& params, NativeSink* sink) = 0;
  virtual void DestroyNative(WindowId id) = 0;
  virtual void SetTitle(WindowId id, std::string_view utf8) = 0;
  virtual void SetIcon(WindowId id, PixelView icon) = 0;
  virtual void ShowNative(WindowId id, Show how) = 0;
  virtual bool IsViewable(WindowId id) = 0;
  virtual void Resize(WindowId id, int width, int height) = 0;
  virtual void Move(WindowId id, int x, int y) = 0;     // screen coordinates
  virtual Rect ScreenPos(WindowId id) = 0;              // where the window is on the screen
  virtual Rect WorkArea() = 0;                          // the screen area windows are centred in
  virtual void Present(WindowId id, PixelView pixels) = 0;
  virtual void BeginCaptionDrag(WindowId id, int x, int y) = 0;  // window coordinates
  virtual void SetInputBlocked(WindowId id, bool blocked) = 0;   // owner of an open modal box
  virtual void Activate(WindowId id) = 0;
  // A pollable fd that becomes readable when native events wait (-1: none), and the step that
  // reads and dispatches every waiting event to the sinks.
  virtual int EventFd() const = 0;
  virtual void DispatchPending() = 0;
  virtual void Flush() = 0;
  // Whether events wait that polling EventFd cannot see any more: read off the connection by a
  // library call (writing a request may read as well) and held in the library's own buffers. The
  // loop asks right before it blocks and does not block while this holds.
  virtual bool EventsWaiting() = 0;
  // True once the native connection is gone (the X server ended, the connection was cut or its
  // stream broke): from then on the backend makes no native call, and the loop ends the windows.
  virtual bool Lost() { return false; }
  // Desktop-wide lookups (any process for X11; this process's windows for headless).
  virtual std::optional<WindowId> FindByClass(std::string_view cls) = 0;
  virtual void ShowNormalAndActivate(WindowId id) = 0;
};

// The process's backend; nullptr until one is chosen.
Backend* CurrentBackend();
void SetBackend(Backend* backend);  // not owned; lives until exit
// Made by x11_backend.cpp: nullptr (with one log line) when no display can be opened.
Backend* MakeX11Backend();
// Made by headless_backend.cpp.
Backend* MakeHeadlessBackend();

// Test seam of the X11 backend: called on the window thread with the connection's fd right before
// EventsWaiting reads the connection (a test cuts the connection there). Empty: nothing is called.
void SetEventsWaitingReadHookForTesting(std::function<void(int)> hook);

}  // namespace ui::detail
