// The headless backend: native windows are records in memory. Used by unit tests and snapshots;
// input comes from the test driver through each window's sink.
#include <map>
#include <mutex>
#include <string>

#include "platform/desktop/ui/backend.h"

namespace ui::detail {
namespace {

// Each window is a Native record in windows_, keyed by an id that counts up from 1. Every access
// goes through mutex_, so any thread may call in.
class HeadlessBackend : public Backend {
 public:
  std::string_view Name() const override { return "headless"; }

  // The first window gets id 1, and later ones get higher ids. The record starts hidden at (0,0)
  // with the requested size, and it keeps the sink pointer without owning it.
  std::optional<WindowId> CreateNative(const NativeParams& params, NativeSink* sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const WindowId id = next_id_++;
    Native& n = windows_[id];
    n.class_name = params.class_name;
    n.title = params.title;
    n.pos = Rect{0, 0, params.width, params.height};
    n.sink = sink;
    return id;
  }
  // Erasing an unknown id does nothing. Later calls that name an erased id find no record and are
  // ignored.
  void DestroyNative(WindowId id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.erase(id);
  }
  void SetTitle(WindowId id, std::string_view utf8) override {
    With(id, [&](Native& n) { n.title = utf8; });
  }
  void SetIcon(WindowId, PixelView) override {}
  // A window is mapped as soon as it is asked for (there is no window manager to hold it); a
  // minimised one counts as mapped, so it is still painted and traced.
  void ShowNative(WindowId id, Show how) override {
    // The sink is copied out under the lock and called only after With returns. OnMapped therefore
    // runs without mutex_ held and may call back into the backend.
    NativeSink* sink = nullptr;
    With(id, [&](Native& n) {
      n.show = how;
      sink = n.sink;
    });
    if (sink) sink->OnMapped(how != Show::Hide);
  }
  // Only Show::Normal counts as viewable here; an unknown id gives false.
  bool IsViewable(WindowId id) override {
    bool viewable = false;
    With(id, [&](Native& n) { viewable = n.show == Show::Normal; });
    return viewable;
  }
  void Resize(WindowId id, int width, int height) override {
    With(id, [&](Native& n) {
      n.pos.w = width;
      n.pos.h = height;
    });
  }
  void Move(WindowId id, int x, int y) override {
    With(id, [&](Native& n) {
      n.pos.x = x;
      n.pos.y = y;
    });
  }
  // An unknown id returns a default-constructed Rect.
  Rect ScreenPos(WindowId id) override {
    Rect r;
    With(id, [&](Native& n) { r = n.pos; });
    return r;
  }
  Rect WorkArea() override { return Rect{0, 0, 1280, 800}; }
  void Present(WindowId, PixelView) override {}
  void BeginCaptionDrag(WindowId, int, int) override {}
  void SetInputBlocked(WindowId id, bool blocked) override {
    With(id, [&](Native& n) { n.blocked = blocked; });
  }
  // Activating an unknown id is ignored, and active_ keeps its previous value.
  void Activate(WindowId id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (windows_.count(id)) active_ = id;
  }
  int EventFd() const override { return -1; }
  void DispatchPending() override {}
  bool EventsWaiting() override { return false; }
  void Flush() override {}
  // The map orders ids ascending, so walking it in reverse returns the most recently created
  // window of that class.
  std::optional<WindowId> FindByClass(std::string_view cls) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
      if (it->second.class_name == cls) return it->first;
    }
    return std::nullopt;
  }
  // Sets the state directly, without calling the sink's OnMapped.
  void ShowNormalAndActivate(WindowId id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    it->second.show = Show::Normal;
    active_ = id;
  }

 private:
  struct Native {
    std::string class_name;
    std::string title;
    Rect pos;
    Show show = Show::Hide;
    bool blocked = false;
    NativeSink* sink = nullptr;
  };
  // Looks up and calls f under the lock. For a missing id f never runs, so the callers' out-values
  // keep their defaults.
  template <class F>
  void With(WindowId id, F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(id);
    if (it != windows_.end()) f(it->second);
  }

  std::mutex mutex_;
  std::map<WindowId, Native> windows_;
  WindowId next_id_ = 1;
  WindowId active_ = 0;
};

}  // namespace

// Built on first call and never deleted, so every caller shares one instance and one id sequence.
Backend* MakeHeadlessBackend() {
  static HeadlessBackend* backend = new HeadlessBackend();  // lives until exit
  return backend;
}

}  // namespace ui::detail
