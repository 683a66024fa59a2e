/*
 * Runs the skinned windows of each thread: one thread-local ThreadLoop serves every window created
 * on that thread, and a shared WindowCore holds each window's state apart from the SkinWindow
 * object, so handles on any thread can reach it through its locked queue. Create reads the skin
 * file, builds the control tree and makes the native window; only then does it mark the core
 * accepting and add it to the thread loop and the process-wide live list. Each loop turn
 * dispatches backend events, drains every window's queue, fires due timers and paints dirty
 * windows, then polls the eventfd waker and the backend's fd until the next timer deadline.
 * Destroy ends owned windows first, stops accepting, drops pending items and removes the core from
 * both lists. Fields under mutex_ (id, class name, thread, waker, accepting flag, queue) may be
 * read from any thread; the rest are used on the window thread, or by Detach once the window is
 * destroyed.
 */
#include "platform/desktop/ui/window.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/fd_io.h"
#include "platform/desktop/resources.h"
#include "platform/desktop/ui/core.h"
#include "platform/desktop/ui/layout.h"
#include "platform/desktop/ui/log.h"
#include "platform/desktop/ui/painter.h"
#include "platform/desktop/ui/skin.h"
#include "platform/desktop/ui/skin_builder.h"
#include "platform/desktop/ui/trace.h"

namespace ui {
namespace detail {
namespace {

// A timer set with interval 0 fires on the next loop turn, then repeats no faster than this.
constexpr std::chrono::milliseconds kMinRepeat{10};
// ResizeClient clamps each side to 1..this, so a request of 20000 becomes 16384 and one of 0
// becomes 1.
constexpr int kMaxClientSide = 16384;

// The mutex and the list are allocated once and never deleted, so they are never destroyed, not
// even during static destruction at exit.
std::mutex& LiveMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
// The list holds shared pointers, so a registered core stays alive until UnregisterLive, even
// after its SkinWindow object is gone.
std::vector<std::shared_ptr<WindowCore>>& Live() {
  static auto* live = new std::vector<std::shared_ptr<WindowCore>>();
  return *live;
}

}  // namespace

// ---------------------------------------------------------------- Waker

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // A failed eventfd leaves fd_ negative; Wake and Drain then do nothing, so posts are still
  // queued but cannot cut a poll short.
  if (fd_ < 0) Log("loop: eventfd failed (errno {})", errno);
}

Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}

// Each wake adds 1 to the counter, and any nonzero count makes the fd readable, so several wakes
// before one drain end a single poll.
void Waker::Wake() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter still leaves the fd readable, which is all a wake needs.
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

// One read returns the whole counter and resets it to zero; on an already-zero counter the
// non-blocking read fails with EAGAIN, which is ignored.
void Waker::Drain() {
  if (fd_ < 0) return;
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = read(fd_, &value, sizeof value);
}

// ---------------------------------------------------------------- registry

std::vector<std::shared_ptr<WindowCore>> LiveWindows() {
  // The list is copied under the lock, so callers iterate a snapshot that registrations on other
  // threads cannot change.
  std::lock_guard<std::mutex> lock(LiveMutex());
  return Live();
}

void RegisterLive(const std::shared_ptr<WindowCore>& core) {
  std::lock_guard<std::mutex> lock(LiveMutex());
  // New cores go to the front, so the list runs from newest to oldest.
  Live().insert(Live().begin(), core);
}

void UnregisterLive(const WindowCore* core) {
  std::lock_guard<std::mutex> lock(LiveMutex());
  auto& live = Live();
  // Matching is by address, so removing a core that was never registered does nothing.
  live.erase(std::remove_if(live.begin(), live.end(),
                            [&](const std::shared_ptr<WindowCore>& c) { return c.get() == core; }),
             live.end());
}

WindowCore* CoreOf(const SkinWindow& window) { return window.core_.get(); }

// ---------------------------------------------------------------- WindowCore

WindowCore::WindowCore(SkinWindow* window) : window_(window) {}

WindowCore::~WindowCore() = default;

// Returns false before Create and after Destroy. Items from one thread keep their order because
// each push happens under the lock.
bool WindowCore::Enqueue(QueueItem item) {
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) return false;  // `item` (and its payload) is destroyed on return, unlocked
    queue_.push_back(std::move(item));
    // The waker is copied out under the lock and woken after unlocking, so Wake never runs with
    // mutex_ held.
    waker = waker_;
  }
  if (waker) waker->Wake();
  return true;
}

bool WindowCore::Alive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepting_;
}

WindowId WindowCore::Id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return id_;
}

std::string WindowCore::ClassName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return class_name_;
}

std::thread::id WindowCore::Thread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_;
}

// Before Create the owner is the empty id, so any thread passes; release builds check nothing.
void WindowCore::CheckThread() const {
#ifndef NDEBUG
  const std::thread::id owner = Thread();
  assert(owner == std::thread::id() || owner == std::this_thread::get_id());
#endif
}

bool WindowCore::Create(const CreateParams& params) {
  CheckThread();
  const std::string cls(window_->ClassName());
  const std::string file(window_->SkinFile());
  // A failed attempt below leaves created_ false and commits nothing, so Create may be called
  // again.
  if (created_ || Alive()) {
    Log("window {}: Create called twice", cls);
    return false;
  }
  Backend* backend = CurrentBackend();
  if (!backend) {
    Log("window {}: no window backend chosen", cls);
    return false;
  }
  if (!Skin::Loaded()) {
    Log("window {}: no skin archive is loaded", cls);
    return false;
  }
  auto xml = Skin::Read(file);
  if (!xml) {
    Log("window {}: skin file {} is missing from the skin archive", cls, file);
    return false;
  }
  std::string error;
  WindowLook look;
  std::unique_ptr<Control> root = SkinBuilder::Build(
      *window_, std::string_view(reinterpret_cast<const char*>(xml->data()), xml->size()), look,
      error);
  if (!root) {
    Log("window {}: skin file {} refused: {}", cls, file, error);
    return false;
  }
  NativeParams native;
  native.class_name = cls;
  native.title = params.title;
  native.width = look.width;
  native.height = look.height;
  native.owner = params.owner;
  native.caption_height = look.caption;
  // The backend is given this core, and its input and map events come back through the On...
  // methods below.
  std::optional<WindowId> id = backend->CreateNative(native, this);
  if (!id) {
    Log("window {}: the {} backend made no native window", cls, backend->Name());
    return false;
  }
  root_ = std::move(root);
  look_ = std::move(look);
  width_ = look_.width;
  height_ = look_.height;
  title_ = params.title;
  owner_ = params.owner;
  names_.clear();
  // The tree is walked in pre-order, with children pushed in reverse so the first child is visited
  // first. With root -> [A, B], where A has a child named "x" and B is also named "x",
  // FindControl("x") answers A's child.
  std::vector<Control*> todo{root_.get()};
  while (!todo.empty()) {
    Control* c = todo.back();
    todo.pop_back();
    if (!c->Name().empty()) names_.emplace(c->Name(), c);  // the first of a name wins
    for (auto it = c->Children().rbegin(); it != c->Children().rend(); ++it) {
      todo.push_back(it->get());
    }
  }
  // Current is thread_local, so the window joins the loop of the thread that calls Create.
  ThreadLoop& loop = ThreadLoop::Current();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id_ = *id;
    class_name_ = cls;
    thread_ = std::this_thread::get_id();
    waker_ = loop.waker();
    // This is the point from which handles on other threads can post.
    accepting_ = true;
  }
  created_ = true;
  need_layout_ = true;
  loop.Add(shared_from_this());
  RegisterLive(shared_from_this());
  // The first layout runs before InitWindow so that controls already have positions. visible_ is
  // still false, so no layout trace is written yet.
  EnsureLayout();
  window_->InitWindow();
  // Alive is asked again because the window may have been ended during InitWindow; an ended window
  // is not shown.
  if (params.visible && Alive()) window_->ShowWindow(Show::Normal);
  return true;
}

void WindowCore::Destroy(unsigned result, bool final_message) {
  if (!created_) return;
  // self keeps the core alive after Remove and UnregisterLive drop the loop's and the registry's
  // references, and through OnFinalMessage.
  std::shared_ptr<WindowCore> self = shared_from_this();
  const WindowId id = Id();
  created_ = false;  // from here on a second Destroy (from a handler below) does nothing
  result_ = result;
  ThreadLoop& loop = ThreadLoop::Current();
  for (const std::shared_ptr<WindowCore>& other : loop.Windows()) {
    // Owned boxes end first with result 0. Each one's Destroy repeats this, so a box's own boxes
    // end before it does.
    if (other.get() != this && other->owner_ == id && other->created_) other->Destroy(0, true);
  }
  timers_.clear();
  captured_ = nullptr;
  hot_ = nullptr;
  visible_ = false;
  mapped_ = false;
  // The queue is swapped out under the lock and cleared only after unlocking and after leaving
  // both lists, so payload destructors never run with mutex_ held.
  std::deque<QueueItem> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
    dropped.swap(queue_);
    id_ = 0;
  }
  if (Backend* backend = CurrentBackend()) backend->DestroyNative(id);
  loop.Remove(this);
  UnregisterLive(this);
  dropped.clear();  // undelivered payloads go here, once
  // Detach passes false because the SkinWindow object is being deleted.
  if (final_message && window_) window_->OnFinalMessage();
}

void WindowCore::Detach() {
  // A window still shown is torn down on its own thread; once destroyed, only owned data is left,
  // which the thread that deletes the window object may release.
  if (created_) CheckThread();
  Destroy(0, false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
  }
  timers_.clear();
  names_.clear();
  captured_ = nullptr;
  hot_ = nullptr;
  root_.reset();
  // With window_ null, ProcessQueue, HandleClose and TellDisplayLost call nothing on the deleted
  // object when a handle still keeps the core alive.
  window_ = nullptr;
}

void WindowCore::ProcessQueue() {
  std::shared_ptr<WindowCore> self = shared_from_this();
  // The count is fixed at the start. Items posted by handlers wait for the next turn: with 3 items
  // queued and a handler that posts 1, only 3 are taken, so a window that posts to itself cannot
  // hold the loop here.
  size_t budget;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    budget = queue_.size();
  }
  // One item at a time, so that a nested loop started by a handler takes the next ones in order.
  while (budget-- > 0) {
    QueueItem item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A nested loop run by an earlier handler may already have taken items or ended the window.
      if (!accepting_ || queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!window_) return;
    switch (item.type) {
      case QueueItem::Type::Message: {
        Message m{item.id, std::move(item.payload)};
        bool handled = false;
        // The handled flag is not read; the payload is destroyed with m at the end of the case.
        window_->HandleCustomMessage(m, handled);
        break;
      }
      case QueueItem::Type::Task:
        if (item.task) item.task();
        break;
      case QueueItem::Type::Close:
        HandleClose(item.result);
        break;
    }
  }
}

void WindowCore::HandleClose(unsigned result) {
  if (!created_ || !window_) return;
  bool handled = false;
  window_->OnClose(handled);
  // A veto (handled) or a window ended inside OnClose (created_ false) both skip Destroy.
  if (handled || !created_) return;
  Destroy(result, true);
}

void WindowCore::SetTimer(Control& control, unsigned id, std::chrono::milliseconds interval) {
  CheckThread();
  if (!created_) return;
  // Negative intervals become 0, so the timer is due at once and fires on the next FireDueTimers.
  interval = std::max(interval, std::chrono::milliseconds(0));
  const auto due = platform::SteadyNow() + interval;
  // Setting an existing (control, id) again replaces its interval and restarts it from now.
  for (Timer& t : timers_) {
    if (t.control == &control && t.id == id) {
      t.interval = interval;
      t.due = due;
      return;
    }
  }
  timers_.push_back(Timer{&control, id, interval, due});
}

void WindowCore::KillTimer(Control& control, unsigned id) {
  CheckThread();
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                               [&](const Timer& t) { return t.control == &control && t.id == id; }),
                timers_.end());
}

void WindowCore::FireDueTimers(std::chrono::steady_clock::time_point now) {
  if (!created_ || timers_.empty()) return;
  std::shared_ptr<WindowCore> self = shared_from_this();
  // Take the due set first: handlers may set or kill timers while we fire.
  std::vector<std::pair<Control*, unsigned>> due;
  // Only timers due at the start are fired; a timer set by a handler during this pass waits for
  // the next turn.
  for (const Timer& t : timers_) {
    if (t.due <= now) due.emplace_back(t.control, t.id);
  }
  for (const auto& key : due) {
    // A handler that ends the window stops the remaining timers.
    if (!created_ || !window_) return;
    auto it = std::find_if(timers_.begin(), timers_.end(), [&key](const Timer& t) {
      return t.control == key.first && t.id == key.second;
    });
    // A timer killed by an earlier handler, or set again to a later time, is skipped.
    if (it == timers_.end() || it->due > now) continue;
    // The next due time counts from now, not from the old due time, so a late turn fires once with
    // no catch-up burst. An interval of 0 fired at T is due again at T+10 ms.
    it->due = now + std::max(it->interval, kMinRepeat);
    Notification n{NotifyType::Timer, key.first, key.second};
    window_->Notify(n);
  }
}

// The earliest due time among the window's timers; it may already be past, and Run turns that into
// a zero timeout.
std::optional<std::chrono::steady_clock::time_point> WindowCore::NextDeadline() const {
  if (!created_ || timers_.empty()) return std::nullopt;
  auto next = timers_.front().due;
  for (const Timer& t : timers_) next = std::min(next, t.due);
  return next;
}

void WindowCore::Invalidate(bool relayout) {
  need_paint_ = true;
  if (relayout) need_layout_ = true;
}

void WindowCore::EnsureLayout() {
  if (!need_layout_ || !root_) return;
  need_layout_ = false;
  need_paint_ = true;
  // The root is laid out over the whole client area; a fresh layout also marks the window for
  // paint and for a trace.
  Layout::Run(*root_, Rect{0, 0, width_, height_});
  need_trace_ = true;
  TraceIfDue();
}

// The record is what a user sees: a window the window manager still holds back is nowhere on the
// screen yet (and sits at 0,0 unmapped), so it is written once the window is mapped, and again
// when it moves.
void WindowCore::TraceIfDue() {
  // need_trace_ stays set while any condition fails, so the trace is written by the first call
  // after the window is both shown and mapped.
  if (!need_trace_ || !visible_ || !mapped_ || !created_) return;
  need_trace_ = false;
  TraceLayout();
}

void WindowCore::TraceLayout() {
  Backend* backend = CurrentBackend();
  // Without a backend, the screen position is written as 0,0.
  const Rect screen = backend ? backend->ScreenPos(Id()) : Rect{};
  nlohmann::json controls = nlohmann::json::array();
  std::vector<const Control*> todo{root_.get()};
  while (!todo.empty()) {
    const Control* c = todo.back();
    todo.pop_back();
    // Only named controls are written, in pre-order, with their window-relative rectangles.
    if (!c->Name().empty()) {
      const Rect r = c->Pos();
      controls.push_back({{"name", c->Name()}, {"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h},
                          {"visible", c->IsVisibleInTree()}, {"enabled", c->IsEnabled()}});
    }
    for (auto it = c->Children().rbegin(); it != c->Children().rend(); ++it) {
      todo.push_back(it->get());
    }
  }
  Trace({{"event", "layout"}, {"class", ClassName()}, {"window", Id()}, {"x", screen.x},
         {"y", screen.y}, {"controls", std::move(controls)}});
}

SurfacePtr WindowCore::Render() {
  // A zero-sized client area gives no surface, and PaintIfDirty then presents nothing.
  if (!root_ || width_ <= 0 || height_ <= 0) return nullptr;
  EnsureLayout();
  SurfacePtr surface = AdoptSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_));
  // cairo reports a failed creation through the surface status, not through a null pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_t* cr = cairo_create(surface.get());
  Painter::Paint(cr, *root_, look_, width_, height_);
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

// Layout comes first so the trace and the picture see the same positions; need_paint_ is cleared
// before rendering even when rendering fails.
void WindowCore::PaintIfDirty() {
  if (!created_ || !visible_ || !mapped_) return;
  EnsureLayout();
  TraceIfDue();
  if (!need_paint_) return;
  need_paint_ = false;
  SurfacePtr surface = Render();
  Backend* backend = CurrentBackend();
  if (!surface || !backend) return;
  // The view carries cairo's stride, which may be larger than four bytes per pixel times the
  // width.
  PixelView view{cairo_image_surface_get_data(surface.get()), width_, height_,
                 cairo_image_surface_get_stride(surface.get())};
  backend->Present(Id(), view);
}

// ---- input

Button* WindowCore::HitButton(int x, int y) const {
  if (!root_) return nullptr;
  // The last control in paint order (pre-order) under the point is the one on top.
  Button* hit = nullptr;
  std::vector<Control*> todo{root_.get()};
  while (!todo.empty()) {
    Control* c = todo.back();
    todo.pop_back();
    // A control that is hidden or not under the point is skipped together with its whole subtree.
    if (!c->IsVisible() || !c->Pos().Contains(x, y)) continue;
    // A button nested inside another button under the point is visited later and wins.
    if (KindIsA(c->kind(), Kind::Button)) hit = static_cast<Button*>(c);
    for (auto it = c->Children().rbegin(); it != c->Children().rend(); ++it) {
      todo.push_back(it->get());
    }
  }
  return hit;
}

void WindowCore::SetHot(Button* button) {
  // Flags change and a repaint is asked for only when the hot button actually changes.
  if (hot_ == button) return;
  if (hot_) {
    hot_->hot_ = false;
    Invalidate(false);
  }
  hot_ = button;
  if (hot_) {
    hot_->hot_ = true;
    Invalidate(false);
  }
}

void WindowCore::OnPointerMove(int x, int y) {
  // A blocked window ignores pointer motion; a disabled button under the pointer is never made
  // hot.
  if (!created_ || blockers_ > 0) return;
  Button* b = HitButton(x, y);
  SetHot(b && b->IsEnabled() ? b : nullptr);
}

void WindowCore::OnPointerLeave() { SetHot(nullptr); }

void WindowCore::OnPointerDown(int x, int y) {
  if (!created_ || blockers_ > 0) return;
  Button* b = HitButton(x, y);
  if (!b) {
    // A press on no button within the caption height starts a drag: with a caption of 30, a press
    // at y 12 away from any button moves the window.
    if (y < look_.caption) {
      if (Backend* backend = CurrentBackend()) backend->BeginCaptionDrag(Id(), x, y);
    }
    return;
  }
  if (!b->IsEnabled()) return;
  captured_ = b;
  b->pushed_ = true;
  Invalidate(false);
}

void WindowCore::OnPointerUp(int x, int y) {
  // Capture is released even when the window is blocked or ended, so a button never stays pushed.
  Button* b = captured_;
  captured_ = nullptr;
  if (!b || !created_) return;
  b->pushed_ = false;
  Invalidate(false);
  if (blockers_ > 0) return;
  // The click counts only if the release lands on the same button, and that button is the topmost
  // one there.
  if (HitButton(x, y) != b) return;
  if (!b->IsVisibleInTree() || !b->IsEnabled()) return;
  NotifyClick(*b);
}

void WindowCore::NotifyClick(Control& control) {
  // self keeps the core alive through Notify, which may end the window.
  std::shared_ptr<WindowCore> self = shared_from_this();
  last_click_ = &control;
  Trace({{"event", "click"}, {"class", ClassName()}, {"control", control.Name()}});
  // The driver's observer hears of the click once its handling is over, or as soon as the
  // handler starts a nested loop (a modal box the caller may then drive).
  if (click_observer_) {
    // The observer is moved out, so each one hears at most one click; the control is captured by
    // reference.
    ThreadLoop::Current().SetPendingAnswer(
        [observer = std::exchange(click_observer_, nullptr), &control] { observer(&control); });
  }
  Notification n{NotifyType::Click, &control};
  window_->Notify(n);
  // The option toggles after its click was told, if it still exists.
  if (control.kind() == Kind::Option && window_ && root_) {
    Option& option = static_cast<Option&>(control);
    option.Select(!option.IsSelected());
  }
  // Runs the observer now, unless a nested loop started by the handler has already run it.
  ThreadLoop::Current().RunPendingAnswer();
}

void WindowCore::OnCloseRequest() {
  // A blocked owner takes no input, and the window manager's close is input.
  if (!created_ || blockers_ > 0) return;
  QueueItem item;
  item.type = QueueItem::Type::Close;
  // The close request is queued like a handle's Close, so it reaches OnClose in a later
  // ProcessQueue, after the items posted before it.
  Enqueue(std::move(item));
}

void WindowCore::OnExposed() { need_paint_ = true; }

void WindowCore::OnMapped(bool mapped) {
  // Repeated reports of the same state are ignored; only a fresh map asks for a paint and a trace.
  if (mapped_ == mapped) return;
  mapped_ = mapped;
  if (!mapped) return;
  need_paint_ = true;
  need_trace_ = true;
}

void WindowCore::OnMoved() {
  if (mapped_) need_trace_ = true;
}

// ---------------------------------------------------------------- ThreadLoop

ThreadLoop& ThreadLoop::Current() {
  // One loop per thread, built on that thread's first use.
  thread_local ThreadLoop loop;
  return loop;
}

ThreadLoop::ThreadLoop() : waker_(std::make_shared<Waker>()) {}

ThreadLoop::~ThreadLoop() = default;

void ThreadLoop::Add(const std::shared_ptr<WindowCore>& core) { windows_.push_back(core); }

void ThreadLoop::Remove(const WindowCore* core) {
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [&](const std::shared_ptr<WindowCore>& c) { return c.get() == core; }),
                 windows_.end());
}

std::shared_ptr<WindowCore> ThreadLoop::FindById(WindowId id) const {
  // Uncreated and destroyed cores report id 0, so 0 never matches and FindById answers null for
  // it.
  if (id == 0) return nullptr;
  for (const auto& c : windows_) {
    if (c->Id() == id) return c;
  }
  return nullptr;
}

void ThreadLoop::FireDueTimers() {
  // One clock reading serves every window in this pass.
  const auto now = platform::SteadyNow();
  for (const std::shared_ptr<WindowCore>& core : Windows()) core->FireDueTimers(now);
}

void WindowCore::TellDisplayLost() {
  // told_display_lost_ makes the call happen at most once per window.
  if (!created_ || !window_ || told_display_lost_) return;
  told_display_lost_ = true;
  std::shared_ptr<WindowCore> self = shared_from_this();
  window_->OnDisplayLost();
}

void ThreadLoop::EndWindowsOfLostDisplay() {
  // Two passes, so that every window hears of the loss before any window is ended. Boxes already
  // ended through their owner's Destroy return at once in the second pass.
  for (const std::shared_ptr<WindowCore>& core : Windows()) core->TellDisplayLost();
  for (const std::shared_ptr<WindowCore>& core : Windows()) core->Destroy(0, true);
}

void ThreadLoop::Turn() {
  Backend* backend = CurrentBackend();
  if (backend) backend->DispatchPending();
  if (backend && backend->Lost()) {
    EndWindowsOfLostDisplay();
    return;
  }
  // The steps run in order for the whole thread: queues, then timers, then painting, so work done
  // by handlers is painted in the same turn.
  for (const std::shared_ptr<WindowCore>& core : Windows()) core->ProcessQueue();
  FireDueTimers();
  for (const std::shared_ptr<WindowCore>& core : Windows()) core->PaintIfDirty();
  if (backend) backend->Flush();
}

void ThreadLoop::SetPendingAnswer(std::function<void()> answer) {
  pending_answer_ = std::move(answer);
}

void ThreadLoop::RunPendingAnswer() {
  // The answer is cleared before it runs, so it runs once, and a new answer set while it runs is
  // kept.
  if (pending_answer_) std::exchange(pending_answer_, nullptr)();
}

void ThreadLoop::Run(const std::function<bool()>& done) {
  // A nested loop started from a click handler first tells the click observer.
  RunPendingAnswer();
  while (!done()) {
    // The wake is taken before the turn, never after the wait: a post that comes after this
    // point wakes the next wait. A nested loop that ends on its condition right after a wait
    // leaves the wake of any post it did not take for the loop it returns to.
    waker_->Drain();
    Turn();
    if (done()) break;
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const std::shared_ptr<WindowCore>& core : windows_) {
      auto d = core->NextDeadline();
      if (d && (!next || *d < *next)) next = d;
    }
    int timeout = -1;
    if (next) {
      // Rounding up keeps the wait from ending just before the deadline: 2.3 ms left waits 3 ms. A
      // past deadline is clamped to 0, a far one to INT_MAX, and with no timer the timeout stays
      // -1, which waits until an event or a wake.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - platform::SteadyNow());
      timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, INT_MAX));
    }
    Backend* backend = CurrentBackend();
    if (backend && backend->Lost()) {
      // The next turn ends what is left; with nothing left, no loop can end any more.
      if (windows_.empty()) return;
      continue;
    }
    // Events the last turn's own calls read off the connection would never wake the poll.
    if (backend && backend->EventsWaiting()) timeout = 0;
    // That look reads the connection and may meet its end: the lost connection is no longer
    // polled, so the loss is acted on now rather than by a wake that may never come.
    if (backend && backend->Lost()) {
      if (windows_.empty()) return;
      continue;
    }
    pollfd fds[2];
    nfds_t count = 0;
    // The waker is always polled; the backend's fd is added only when it has one.
    fds[count++] = pollfd{waker_->fd(), POLLIN, 0};
    const int backend_fd = backend ? backend->EventFd() : -1;
    if (backend_fd >= 0) fds[count++] = pollfd{backend_fd, POLLIN, 0};
    // A signal that cuts the wait short is a turn with nothing ready.
    const int n = platform::PollStep(fds, count, timeout);
    if (n < 0) {
      // A failed poll ends this loop.
      Log("loop: poll failed (errno {})", errno);
      return;
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------- WindowHandle

bool WindowHandle::Post(unsigned id, std::any payload) const {
  // When Enqueue refuses the item, the payload is destroyed inside Enqueue, so a post to an ended
  // window still releases what it was given.
  if (!core_) return false;
  detail::QueueItem item;
  item.type = detail::QueueItem::Type::Message;
  item.id = id;
  item.payload = std::move(payload);
  return core_->Enqueue(std::move(item));
}

bool WindowHandle::PostTask(std::function<void()> task) const {
  if (!core_) return false;
  detail::QueueItem item;
  item.type = detail::QueueItem::Type::Task;
  item.task = std::move(task);
  return core_->Enqueue(std::move(item));
}

bool WindowHandle::Close(unsigned result) const {
  if (!core_) return false;
  detail::QueueItem item;
  item.type = detail::QueueItem::Type::Close;
  item.result = result;
  return core_->Enqueue(std::move(item));
}

bool WindowHandle::Alive() const { return core_ && core_->Alive(); }

WindowId WindowHandle::Id() const { return core_ ? core_->Id() : 0; }

// ---------------------------------------------------------------- SkinWindow

SkinWindow::SkinWindow() : core_(std::make_shared<detail::WindowCore>(this)) {}

// The core may outlive the window behind handles, whose calls then answer false.
SkinWindow::~SkinWindow() { core_->Detach(); }

bool SkinWindow::Create(const CreateParams& params) { return core_->Create(params); }

bool SkinWindow::IsCreated() const { return core_->created_; }

// The title is kept even before Create, but Create then replaces it with params.title.
void SkinWindow::SetTitle(std::string utf8) {
  core_->CheckThread();
  core_->title_ = std::move(utf8);
  if (!core_->created_) return;
  if (detail::Backend* backend = detail::CurrentBackend()) backend->SetTitle(Id(), core_->title_);
}

void SkinWindow::SetIcon(uint32_t resource_id) {
  core_->CheckThread();
  detail::Backend* backend = detail::CurrentBackend();
  if (!core_->created_ || !backend) return;
  auto bytes = platform::FindResource(platform::SelfModule(), resource_id,
                                      platform::kResourceTypeIcon);
  if (!bytes) {
    detail::Log("window {}: icon resource {} not found", ClassName(), resource_id);
    return;
  }
  // The backend gets the decoded image's own width, height and stride.
  detail::SurfacePtr icon = detail::DecodeImage(*bytes, "icon resource");
  if (!icon) return;
  backend->SetIcon(Id(), detail::PixelView{cairo_image_surface_get_data(icon.get()),
                                           cairo_image_surface_get_width(icon.get()),
                                           cairo_image_surface_get_height(icon.get()),
                                           cairo_image_surface_get_stride(icon.get())});
}

void SkinWindow::CenterWindow() {
  core_->CheckThread();
  detail::Backend* backend = detail::CurrentBackend();
  if (!core_->created_ || !backend) return;
  const Rect area = backend->WorkArea();
  // The window is centred in the work area: an area of 0,0,1920,1040 and a 400x300 window give
  // 760,370. A window larger than the area gets a negative offset.
  backend->Move(Id(), area.x + (area.w - core_->width_) / 2,
                area.y + (area.h - core_->height_) / 2);
}

void SkinWindow::ShowWindow(Show how) {
  core_->CheckThread();
  detail::Backend* backend = detail::CurrentBackend();
  if (!core_->created_ || !backend) return;
  const bool was = core_->visible_;
  // Minimized counts as visible, so a minimized window keeps its layout and paint state.
  core_->visible_ = how != Show::Hide;
  // A fresh layout, traced once the window is mapped (the backend says when).
  if (core_->visible_ && !was) core_->Invalidate(true);
  backend->ShowNative(Id(), how);
}

bool SkinWindow::IsVisible() const { return core_->created_ && core_->visible_; }

void SkinWindow::ResizeClient(int width, int height) {
  core_->CheckThread();
  width = std::clamp(width, 1, detail::kMaxClientSide);
  height = std::clamp(height, 1, detail::kMaxClientSide);
  // An unchanged size makes no backend call and no relayout.
  if (width == core_->width_ && height == core_->height_) return;
  core_->width_ = width;
  core_->height_ = height;
  core_->Invalidate(true);
  if (!core_->created_) return;
  if (detail::Backend* backend = detail::CurrentBackend()) backend->Resize(Id(), width, height);
}

Rect SkinWindow::ClientRect() const { return Rect{0, 0, core_->width_, core_->height_}; }

Control* SkinWindow::Root() const { return core_->root_.get(); }

Control* SkinWindow::FindControl(std::string_view name) const {
  auto it = core_->names_.find(name);
  return it == core_->names_.end() ? nullptr : it->second;
}

void SkinWindow::SetTimer(Control& control, unsigned id, std::chrono::milliseconds interval) {
  core_->SetTimer(control, id, interval);
}

void SkinWindow::KillTimer(Control& control, unsigned id) { core_->KillTimer(control, id); }

unsigned SkinWindow::ShowModal() {
  core_->CheckThread();
  std::shared_ptr<detail::WindowCore> self = core_;
  // Answers 0 at once for a window that was never created or has already ended.
  if (!self->created_) return 0;
  detail::ThreadLoop& loop = detail::ThreadLoop::Current();
  detail::Backend* backend = detail::CurrentBackend();
  std::shared_ptr<detail::WindowCore> owner = loop.FindById(self->owner_);
  if (!owner && self->owner_ != 0) {
    detail::Log("window {}: owner {} is not a window of this thread; it stays enabled",
                ClassName(), self->owner_);
  }
  if (owner) {
    // blockers_ counts open boxes on the owner: with two boxes open, the first blocks native input
    // (0 -> 1), the second does nothing (1 -> 2), and only the last box to end unblocks it (1 ->
    // 0).
    if (owner->blockers_++ == 0 && backend) backend->SetInputBlocked(owner->Id(), true);
    // The owner loses its hot button, so no highlight stays while it is blocked.
    owner->OnPointerLeave();
  }
  if (!self->visible_) ShowWindow(Show::Normal);
  loop.Run([&] { return !self->created_; });
  // `this` may be gone here (a window may delete itself in OnFinalMessage): only `self` is used.
  if (owner && owner->created_ && --owner->blockers_ == 0 && backend) {
    backend->SetInputBlocked(owner->Id(), false);
  }
  // result_ was set by Destroy: the Close result, or 0 when an owner's Destroy or a lost display
  // ended the box.
  return self->result_;
}

bool SkinWindow::RunBlockedUntil(const std::function<bool()>& done) {
  core_->CheckThread();
  std::shared_ptr<detail::WindowCore> self = core_;
  if (!self->created_) return false;
  detail::Backend* backend = detail::CurrentBackend();
  // The same counter as ShowModal, so this block and the block of an open box do not undo each
  // other.
  if (self->blockers_++ == 0 && backend) backend->SetInputBlocked(self->Id(), true);
  self->OnPointerLeave();
  detail::ThreadLoop::Current().Run([&] { return !self->created_ || done(); });
  // `this` may be gone here: only `self` is used.
  if (!self->created_) return false;
  if (--self->blockers_ == 0 && backend) backend->SetInputBlocked(self->Id(), false);
  return true;
}

WindowId SkinWindow::Id() const { return core_->Id(); }

WindowHandle SkinWindow::Handle() const {
  WindowHandle h;
  // Each handle shares the core, so it keeps the queue and the flags alive after the window object
  // is deleted.
  h.core_ = core_;
  return h;
}

bool SkinWindow::Close(unsigned result) { return Handle().Close(result); }

bool SkinWindow::Post(unsigned id, std::any payload) { return Handle().Post(id, std::move(payload)); }

bool SkinWindow::PostTask(std::function<void()> task) { return Handle().PostTask(std::move(task)); }

void RunUntilDestroyed(SkinWindow& window) {
  // The core is held by a shared pointer so the loop's condition stays readable even if the window
  // object is deleted while it runs; the thread is checked only for a created window.
  std::shared_ptr<detail::WindowCore> core = detail::CoreOf(window)->shared_from_this();
  if (!core->created_) return;
  core->CheckThread();
  detail::ThreadLoop::Current().Run([&] { return !core->created_; });
}

}  // namespace ui
