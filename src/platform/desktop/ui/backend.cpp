// The choice of backend and the desktop helpers that go straight to it.
#include "platform/desktop/ui/backend.h"

#include <atomic>

#include "platform/desktop/ui/core.h"
#include "platform/desktop/ui/log.h"
#include "platform/desktop/ui/window.h"

namespace ui {
namespace detail {
namespace {
// Atomic so that a thread reading it sees either nullptr or a fully set backend; the release store
// in SetBackend pairs with the acquire load in CurrentBackend.
std::atomic<Backend*> g_backend{nullptr};
}  // namespace

Backend* CurrentBackend() { return g_backend.load(std::memory_order_acquire); }
void SetBackend(Backend* backend) { g_backend.store(backend, std::memory_order_release); }

}  // namespace detail

// When no display opens, the previously chosen backend, if any, stays in place.
bool UseX11Backend() {
  detail::Backend* backend = detail::MakeX11Backend();
  if (!backend) return false;
  detail::SetBackend(backend);
  return true;
}

void UseHeadlessBackend() { detail::SetBackend(detail::MakeHeadlessBackend()); }

bool HaveBackend() { return detail::CurrentBackend() != nullptr; }

std::optional<WindowId> FindTopLevelByClass(std::string_view cls) {
  detail::Backend* backend = detail::CurrentBackend();
  if (!backend) return std::nullopt;
  return backend->FindByClass(cls);
}

void ShowNormalAndActivate(WindowId id) {
  if (detail::Backend* backend = detail::CurrentBackend()) backend->ShowNormalAndActivate(id);
}

// Does nothing without a backend or before the window is created. The window is shown normally
// first, so activation is asked of a window that has been shown.
void ForceForeground(SkinWindow& window) {
  detail::Backend* backend = detail::CurrentBackend();
  if (!backend || !window.IsCreated()) return;
  window.ShowWindow(Show::Normal);
  backend->Activate(window.Id());
}

}  // namespace ui
