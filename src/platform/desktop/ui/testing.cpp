/*
 * Implements the Driver's test calls by running small tasks on the thread of the target window and
 * waiting for their answers. FindCore picks a live window by class name; RunOn either calls the
 * task directly when already on that thread or queues it and waits on a shared Sync; Read wraps
 * that to fetch one value from a named control after layout. Sync keeps only the first answer, and
 * DropGuard supplies false when a queued task is destroyed without running, so a waiting caller
 * learns of a dead window at once instead of after the time limit.
 */
#include "platform/desktop/ui/testing.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/clock.h"
#include "platform/desktop/ui/core.h"
#include "platform/desktop/ui/painter.h"
#include "platform/desktop/ui/window.h"

namespace ui::testing {
namespace {

using detail::WindowCore;
using Core = std::shared_ptr<WindowCore>;

// Default wait per call; after it the caller gets false or the fallback, while a queued task may
// still run later.
constexpr std::chrono::seconds kCallLimit{30};

// One answer handed from the window thread to the waiting caller.
struct Sync {
  std::mutex mutex;
  std::condition_variable cv;
  bool answered = false;
  bool value = false;
  // First answer wins: later calls, such as DropGuard's false after a task already answered,
  // change nothing.
  void Answer(bool v) {
    std::lock_guard<std::mutex> lock(mutex);
    if (answered) return;
    answered = true;
    value = v;
    cv.notify_all();
  }
};

// Answers false if the task is dropped unrun (window gone, torn down).
struct DropGuard {
  explicit DropGuard(std::shared_ptr<Sync> s) : sync(std::move(s)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() { sync->Answer(false); }
  std::shared_ptr<Sync> sync;
};

// First match in LiveWindows order; nullptr when none, which RunOn turns into false.
Core FindCore(std::string_view cls) {
  for (const Core& c : detail::LiveWindows()) {
    if (c->ClassName() == cls) return c;
  }
  return nullptr;
}

// Runs `fn(core, answer)` on the window thread of `core`; waits until it answers (or returns).
template <class F>
bool RunOn(const Core& core, F fn, std::chrono::milliseconds limit = kCallLimit) {
  if (!core) return false;
  auto sync = std::make_shared<Sync>();
  // Already on the window thread: queuing and waiting would block the very loop that must run the
  // task, so it is called inline.
  if (core->Thread() == std::this_thread::get_id()) {
    sync->Answer(fn(*core, sync));
    return sync->value;
  }
  // The guard travels inside the task; when the last copy of the task is destroyed, run or not, it
  // answers false, which matters only if nothing answered before.
  auto guard = std::make_shared<DropGuard>(sync);
  WindowCore* raw = core.get();
  detail::QueueItem item;
  item.type = detail::QueueItem::Type::Task;
  item.task = [raw, sync, guard, fn]() mutable { sync->Answer(fn(*raw, sync)); };
  // Drops the local reference so only the task keeps the guard alive.
  guard.reset();
  // If the queue refuses the item, the item and its guard are destroyed here.
  if (!core->Enqueue(std::move(item))) return false;
  std::unique_lock<std::mutex> lock(sync->mutex);
  sync->cv.wait_for(lock, limit, [&] { return sync->answered; });
  // A timeout returns false even if the task answers true later.
  return sync->answered && sync->value;
}

// Reads something from a control on its window thread.
template <class T, class F>
T Read(std::string_view cls, std::string_view name, F get, T fallback = T()) {
  // Shared with the task, which may outlive a caller that gave up waiting.
  auto out = std::make_shared<T>(fallback);
  // Copied because the caller's string_view may not outlive the call, while the task may.
  const std::string control(name);
  RunOn(FindCore(cls), [out, control, get](WindowCore& core, const std::shared_ptr<Sync>&) {
    Control* c = core.window_ ? core.window_->FindControl(control) : nullptr;
    if (!c) return false;
    // Layout first, so values that depend on positions are current.
    core.EnsureLayout();
    *out = get(*c);
    return true;
  });
  return *out;
}

}  // namespace

bool Driver::Click(std::string_view cls, std::string_view control) {
  const std::string name(control);
  return RunOn(FindCore(cls), [name](WindowCore& core, const std::shared_ptr<Sync>& sync) {
    Control* c = core.window_ ? core.window_->FindControl(name) : nullptr;
    if (!c || !c->IsVisibleInTree()) return false;  // nowhere on screen to click
    core.EnsureLayout();
    const Rect r = c->Pos();
    // The click lands at the centre: Pos {10,20,100,40} gives (60,40).
    const int x = r.x + r.w / 2, y = r.y + r.h / 2;
    // Answer as the click is told: its handler may run a modal box that the caller then drives.
    core.click_observer_ = [sync, c](Control* sent) { sync->Answer(sent == c); };
    // Holds the core alive while handlers run, even if one of them closes the window.
    std::shared_ptr<WindowCore> self = core.shared_from_this();
    // Move, down, up in that order, so the control sees hover, press and release as from a real
    // pointer.
    self->OnPointerMove(x, y);
    self->OnPointerDown(x, y);
    self->OnPointerUp(x, y);
    self->click_observer_ = nullptr;
    // Matters only when no click was told; an answer from the observer already stands.
    return false;
  });
}

bool Driver::Exists(std::string_view cls) { return FindCore(cls) != nullptr; }

std::string Driver::Text(std::string_view cls, std::string_view control) {
  return Read<std::string>(cls, control, [](Control& c) { return c.Text(); });
}

bool Driver::Visible(std::string_view cls, std::string_view control) {
  return Read<bool>(cls, control, [](Control& c) { return c.IsVisibleInTree(); });
}

bool Driver::Enabled(std::string_view cls, std::string_view control) {
  return Read<bool>(cls, control, [](Control& c) { return c.IsEnabled(); });
}

bool Driver::Selected(std::string_view cls, std::string_view control) {
  return Read<bool>(cls, control, [](Control& c) {
    return c.kind() == Kind::Option && static_cast<Option&>(c).IsSelected();
  });
}

int Driver::Value(std::string_view cls, std::string_view control) {
  return Read<int>(cls, control, [](Control& c) {
    return c.kind() == Kind::Progress ? static_cast<Progress&>(c).Value() : 0;
  });
}

Argb Driver::TextColor(std::string_view cls, std::string_view control) {
  return Read<Argb>(cls, control, [](Control& c) { return c.TextColor(); });
}

std::string Driver::BkImage(std::string_view cls, std::string_view control) {
  return Read<std::string>(cls, control, [](Control& c) { return c.BkImage(); });
}

Rect Driver::Pos(std::string_view cls, std::string_view control) {
  return Read<Rect>(cls, control, [](Control& c) { return c.Pos(); });
}

Rect Driver::ClientSize(std::string_view cls) {
  auto out = std::make_shared<Rect>();
  RunOn(FindCore(cls), [out](WindowCore& core, const std::shared_ptr<Sync>&) {
    if (!core.window_) return false;
    *out = core.window_->ClientRect();
    return true;
  });
  return *out;
}

std::string Driver::Title(std::string_view cls) {
  auto out = std::make_shared<std::string>();
  RunOn(FindCore(cls), [out](WindowCore& core, const std::shared_ptr<Sync>&) {
    *out = core.title_;
    return true;
  });
  return *out;
}

bool Driver::WindowVisible(std::string_view cls) {
  return RunOn(FindCore(cls), [](WindowCore& core, const std::shared_ptr<Sync>&) {
    return core.window_ && core.window_->IsVisible();
  });
}

bool Driver::Blocked(std::string_view cls) {
  return RunOn(FindCore(cls), [](WindowCore& core, const std::shared_ptr<Sync>&) { return core.blockers_ > 0; });
}

void Driver::Advance(std::chrono::milliseconds by) {
  // Without an installed FakeClock only the timer firing below takes place.
  if (auto* fake = dynamic_cast<platform::FakeClock*>(&platform::GetClock())) fake->Advance(by);
  // Fire what fell due on every window thread, and wait until each has done so.
  std::set<std::thread::id> done;
  for (const Core& core : detail::LiveWindows()) {
    // Windows on one thread share its timer loop, so each thread is asked once.
    if (!done.insert(core->Thread()).second) continue;
    RunOn(core, [](WindowCore&, const std::shared_ptr<Sync>&) {
      detail::ThreadLoop::Current().FireDueTimers();
      return true;
    });
  }
}

bool Driver::WaitFor(std::function<bool()> check, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto live = detail::LiveWindows();
    if (!live.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // The check runs on the first live window's thread with the remaining time as its limit, at
      // least 1 ms; with no window yet the loop just sleeps and retries every 5 ms until the
      // deadline.
      if (RunOn(live.front(), [check](WindowCore&, const std::shared_ptr<Sync>&) { return check(); },
                std::max(left, std::chrono::milliseconds(1)))) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Driver::WaitForWindow(std::string_view cls, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (Core core = FindCore(cls)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // Answered once the window's loop runs.
      if (RunOn(core, [](WindowCore&, const std::shared_ptr<Sync>&) { return true; },
                std::max(left, std::chrono::milliseconds(1)))) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Driver::Snapshot(std::string_view cls, const std::filesystem::path& png) {
  const std::string path = png.string();
  return RunOn(FindCore(cls), [path](WindowCore& core, const std::shared_ptr<Sync>&) {
    // Renders afresh on the window thread; false when there is no surface or Cairo fails to write
    // the file.
    detail::SurfacePtr surface = core.Render();
    return surface && cairo_surface_write_to_png(surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
  });
}

Driver::TextLayout Driver::MeasureText(std::string_view cls, std::string_view control) {
  auto out = std::make_shared<TextLayout>();
  const std::string name(control);
  RunOn(FindCore(cls), [out, name](WindowCore& core, const std::shared_ptr<Sync>&) {
    Control* c = core.window_ ? core.window_->FindControl(name) : nullptr;
    if (!c) return false;
    core.EnsureLayout();
    const TextMeasure m = Painter::Measure(*c, core.look_);
    out->lines = m.lines;
    out->unknown_glyphs = m.unknown_glyphs;
    return true;
  });
  return *out;
}

bool Driver::Run(std::string_view cls, std::function<void(SkinWindow&)> fn) {
  return RunOn(FindCore(cls), [fn](WindowCore& core, const std::shared_ptr<Sync>&) {
    // fn is not run when the window object is gone.
    if (!core.window_) return false;
    fn(*core.window_);
    return true;
  });
}

std::vector<std::string> Driver::Windows() {
  std::vector<std::string> out;
  for (const Core& core : detail::LiveWindows()) out.push_back(core->ClassName());
  return out;
}

}  // namespace ui::testing
