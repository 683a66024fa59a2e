// The shared core of one skinned window and the loop of a window thread (internal to the kit).
//
// A WindowCore is shared between its SkinWindow, every WindowHandle and the thread's loop. Its
// queue is the only part touched from other threads (under `mutex_`); everything else belongs to
// the window thread. A ThreadLoop exists per window thread: it polls the backend's fd, an eventfd
// that posts write to, and the next timer deadline, and serves every window of its thread.
#pragma once

#include <any>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/ui/backend.h"
#include "platform/desktop/ui/control.h"
#include "platform/desktop/ui/image.h"
#include "platform/desktop/ui/window.h"

namespace ui {

struct FontSpec {
  std::string face;
  int size = 12;  // pixels
  bool bold = false;
};

// What the skin's root element says about the window as a whole.
struct WindowLook {
  int width = 0, height = 0;
  int caption = 0;
  int round_corner = 0;
  int shadow = 0;
  Argb shadow_color = 0xFF333333;
  std::map<int, FontSpec> fonts;
};

namespace detail {

// The eventfd a window thread sleeps on; any thread may wake it.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Wake();
  void Drain();

 private:
  int fd_ = -1;
};

struct QueueItem {
  enum class Type { Message, Task, Close } type = Type::Message;
  unsigned id = 0;
  std::any payload;
  std::function<void()> task;
  unsigned result = 0;
};

class WindowCore : public NativeSink, public std::enable_shared_from_this<WindowCore> {
 public:
  explicit WindowCore(SkinWindow* window);
  ~WindowCore() override;

  // ---- any thread ----
  // False when the window does not take posts (not created yet, or gone); `item` is then
  // destroyed before returning, so its payload goes exactly once.
  bool Enqueue(QueueItem item);
  bool Alive() const;
  WindowId Id() const;
  std::string ClassName() const;
  std::thread::id Thread() const;

  // ---- window thread ----
  bool Create(const CreateParams& params);
  // Ends the window: owned boxes first (with 0), then timers, the native window and the queue.
  // `final_message`: call the window's OnFinalMessage afterwards (not from its destructor).
  void Destroy(unsigned result, bool final_message);
  void Detach();  // the SkinWindow is going away: destroy and forget it
  void TellDisplayLost();  // the window's OnDisplayLost, once
  void ProcessQueue();
  void FireDueTimers(std::chrono::steady_clock::time_point now);
  std::optional<std::chrono::steady_clock::time_point> NextDeadline() const;
  void PaintIfDirty();
  void CheckThread() const;

  void Invalidate(bool relayout);
  void EnsureLayout();
  // Paints the whole window into a new surface (nullptr when not created).
  SurfacePtr Render();

  SkinWindow* window_ = nullptr;
  WindowId owner_ = 0;
  unsigned result_ = 0;
  int blockers_ = 0;  // open modal boxes owned by this window
  bool visible_ = false;  // shown as the window asked; painted and traced once also mapped_
  bool mapped_ = false;   // on the screen, as the backend last reported
  bool created_ = false;
  std::unique_ptr<Control> root_;
  std::map<std::string, Control*, std::less<>> names_;
  WindowLook look_;
  int width_ = 0, height_ = 0;
  std::string title_;

  struct Timer {
    Control* control;
    unsigned id;
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point due;
  };
  std::vector<Timer> timers_;
  void SetTimer(Control& control, unsigned id, std::chrono::milliseconds interval);
  void KillTimer(Control& control, unsigned id);

  // Notification with the window kept alive meanwhile.
  void NotifyClick(Control& control);

  // NativeSink
  void OnPointerMove(int x, int y) override;
  void OnPointerDown(int x, int y) override;
  void OnPointerUp(int x, int y) override;
  void OnPointerLeave() override;
  void OnCloseRequest() override;
  void OnExposed() override;
  void OnMapped(bool mapped) override;
  void OnMoved() override;

  // The test driver's look at clicks: the last control told of a click, and a one-shot observer
  // called just before a click is notified (so a driver need not wait for a modal handler).
  Control* last_click_ = nullptr;
  std::function<void(Control*)> click_observer_;

 private:
  bool told_display_lost_ = false;
  Button* HitButton(int x, int y) const;
  void SetHot(Button* button);
  void HandleClose(unsigned result);
  void TraceLayout();
  void TraceIfDue();  // the layout record of a shown, mapped window, once per layout or move

  mutable std::mutex mutex_;
  bool accepting_ = false;
  WindowId id_ = 0;
  std::string class_name_;
  std::thread::id thread_;
  std::deque<QueueItem> queue_;
  std::shared_ptr<Waker> waker_;

  bool need_layout_ = true;
  bool need_paint_ = true;
  bool need_trace_ = false;
  Button* captured_ = nullptr;
  Button* hot_ = nullptr;
};

class ThreadLoop {
 public:
  static ThreadLoop& Current();
  ThreadLoop();
  ~ThreadLoop();

  const std::shared_ptr<Waker>& waker() const { return waker_; }
  void Add(const std::shared_ptr<WindowCore>& core);
  void Remove(const WindowCore* core);
  std::shared_ptr<WindowCore> FindById(WindowId id) const;
  std::vector<std::shared_ptr<WindowCore>> Windows() const { return windows_; }

  // Turns until `done` answers true.
  void Run(const std::function<bool()>& done);
  void FireDueTimers();
  // A one-shot answer for a waiting caller, given when the current handler returns or when a
  // nested loop starts, whichever comes first.
  void SetPendingAnswer(std::function<void()> answer);
  void RunPendingAnswer();

 private:
  void Turn();
  // Every window of the thread hears of the lost display, then ends (result 0).
  void EndWindowsOfLostDisplay();
  std::function<void()> pending_answer_;

  std::shared_ptr<Waker> waker_;
  std::vector<std::shared_ptr<WindowCore>> windows_;
};

// Every live window of the process, newest first (any thread).
std::vector<std::shared_ptr<WindowCore>> LiveWindows();
void RegisterLive(const std::shared_ptr<WindowCore>& core);
void UnregisterLive(const WindowCore* core);

WindowCore* CoreOf(const SkinWindow& window);

}  // namespace detail
}  // namespace ui
