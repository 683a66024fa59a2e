// Placeholder until the X11 backend lands: no display support in this build.
#include "platform/ui/backend.h"
#include "platform/ui/log.h"

namespace ui::detail {

Backend* MakeX11Backend() {
  Log("x11: this build has no X11 backend");
  return nullptr;
}

}  // namespace ui::detail
