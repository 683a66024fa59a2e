// The skinned window: the base class of every installer window and box. A window belongs to the
// thread that creates it (its window thread); every call not marked "any thread" is made there, and
// debug builds check it. One event loop per window thread serves all of that thread's windows:
// native input, posted messages, posted tasks and timers.
//
// Guarantees:
// - A click is notified for a mouse-up on the control that took the mouse-down, when the control is
//   visible along its ancestor chain, enabled, and its window is not blocked by a modal box. An
//   Option notifies its click first and toggles afterwards.
// - Timers are per (control, id), on the injectable clock (platform::SteadyNow()), and fire
//   whatever the control's visibility or enabled state; interval 0 fires on the next loop turn
//   (and, until killed, repeats no faster than every 10 ms); SetTimer with the same id sets the
//   timer again.
// - Close(result) posts a close request; OnClose may veto it. Destruction happens only at the
//   loop's top level, never inside a handler; boxes owned by a closing window end first with 0.
// - Posted messages keep their order per sending thread. Every payload is destroyed exactly once:
//   after its handler ran, or when it can no longer be delivered (window gone, never created, torn
//   down with messages pending).
// - ShowModal runs a nested loop; the owner takes no input meanwhile, but its posts and timers go on.
//   The owner must be a window of the same thread.
// - The control tree lives as long as the SkinWindow object, so a handler whose window was
//   destroyed underneath it (by a close processed in a nested loop) may still touch its controls.
// - Refusals (missing or broken skin, images that cannot be shown) give one line through the
//   kit's log hook (platform/desktop/ui/log.h).
// - A lost display ends the process's windows through the loop, never the process: each window
//   hears OnDisplayLost once, then every window ends as if closed (result 0), so every loop
//   returns and the caller goes on to its normal end.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/ui/control.h"
#include "platform/desktop/ui/types.h"

namespace ui {

enum class NotifyType { Click, Timer };
struct Notification {
  NotifyType type;
  Control* sender;
  std::uintptr_t param = 0;  // the timer id for Timer
};

struct Message {
  unsigned id;
  std::any payload;  // owned by the message
};

struct CreateParams {
  WindowId owner = 0;  // 0: no owner. A box with an owner is transient for it and modal.
  std::string title;   // UTF-8
  bool visible = false;
};

class SkinWindow;
namespace detail {
class WindowCore;
WindowCore* CoreOf(const SkinWindow& window);
}  // namespace detail

// A handle that may be copied to any thread and outlive the window. Once the window is destroyed
// every call answers false and destroys what it was given.
class WindowHandle {
 public:
  WindowHandle() = default;
  bool Post(unsigned id, std::any payload = {}) const;    // any thread
  bool PostTask(std::function<void()> task) const;        // any thread; runs on the window thread
  bool Close(unsigned result) const;                      // any thread
  bool Alive() const;                                     // any thread
  WindowId Id() const;                                    // 0 before Create / after destroy

 private:
  friend class SkinWindow;
  std::shared_ptr<detail::WindowCore> core_;
};

class SkinWindow {
 public:
  SkinWindow();
  virtual ~SkinWindow();  // destroys the native window if still there; drops pending messages
  SkinWindow(const SkinWindow&) = delete;
  SkinWindow& operator=(const SkinWindow&) = delete;

  virtual std::string_view ClassName() const = 0;  // the native class (WM_CLASS name and class)
  virtual std::string_view SkinFile() const = 0;   // the skin's XML file name
  virtual void InitWindow() {}                      // controls built, before first show
  virtual void Notify(Notification& /*n*/) {}
  virtual void OnClose(bool& /*handled*/) {}            // handled = true vetoes the close
  virtual void HandleCustomMessage(Message& /*m*/, bool& handled) { handled = false; }
  virtual void OnFinalMessage() {}                  // after the native window is gone
  // The display is lost (the X server ended, the connection was cut or broke): called once on
  // every window of the thread, before the kit ends them all with result 0 (boxes return 0). No
  // native call reaches the display any more; posts and timers of ended windows are dropped.
  virtual void OnDisplayLost() {}

  // False (one log line) when the skin file is missing or invalid or no window could be made.
  bool Create(const CreateParams& params);
  bool IsCreated() const;
  void SetTitle(std::string utf8);
  void SetIcon(uint32_t resource_id);               // an image resource embedded in the program
  void CenterWindow();
  void ShowWindow(Show how);
  bool IsVisible() const;
  void ResizeClient(int width, int height);
  Rect ClientRect() const;                          // 0,0,w,h
  Control* Root() const;

  Control* FindControl(std::string_view name) const;
  // nullptr when absent or of another kind (kind inheritance is followed).
  template <class T> T* Find(std::string_view name) const {
    Control* c = FindControl(name);
    return c && KindIsA(c->kind(), KindOf<T>()) ? static_cast<T*>(c) : nullptr;
  }

  void SetTimer(Control& control, unsigned id, std::chrono::milliseconds interval);
  void KillTimer(Control& control, unsigned id);
  // Runs a nested loop until this window is destroyed; answers the result given to Close (0 when
  // the window was ended by its owner's destruction or could not be shown).
  unsigned ShowModal();
  // Runs a nested loop with this window blocked for input, as while a modal box of it is open,
  // until `done` holds or the window is destroyed; answers whether `done` held. Posts and timers
  // go on. Whoever makes `done` true from another thread posts to the window, so that the loop
  // looks again (a child process's dialog owned by the window: the folder picker).
  bool RunBlockedUntil(const std::function<bool()>& done);

  WindowId Id() const;
  WindowHandle Handle() const;

  // Any thread (through the handle).
  bool Close(unsigned result);
  bool Post(unsigned id, std::any payload = {});
  bool PostTask(std::function<void()> task);

 private:
  friend class detail::WindowCore;
  friend detail::WindowCore* detail::CoreOf(const SkinWindow& window);
  std::shared_ptr<detail::WindowCore> core_;
};

// The loop of the window thread, until `window` is destroyed (returns at once if it never was
// created or is already gone).
void RunUntilDestroyed(SkinWindow& window);

// ---- backends: chosen once per process, before the first window ----
// Opens the X display ($DISPLAY); false, with one log line, when there is none.
bool UseX11Backend();
// Windows exist only in memory; the clock in force drives timers; no display is needed.
void UseHeadlessBackend();
bool HaveBackend();

// ---- desktop helpers ----
// A top-level window of any process whose class is `cls`, mapped or not.
std::optional<WindowId> FindTopLevelByClass(std::string_view cls);
// Restores `id` if minimised or hidden, raises it and asks for activation.
void ShowNormalAndActivate(WindowId id);
void ForceForeground(SkinWindow& window);

// ---- trace ----
// When the "QUORVAS_UI_TRACE" environment variable (or the "/ui/trace_file" setting) names a file,
// the kit appends JSON lines to it (opened as trace.h says: never through a link, made 0600):
// {"event":"layout","class","window","x","y","controls":[{"name",
// "x","y","w","h","visible","enabled"}]} after every layout of a shown window once the window is
// mapped (not while a window manager still holds it back), and again when a mapped window moves
// (x, y: the window's screen position; control rectangles in window coordinates), and
// {"event":"click","class","control"} for every notified click. End-to-end tests click on those
// rectangles.

}  // namespace ui
