#include "ui/app_id_path.h"

namespace ui_paths {

bool IsPathSafeAppId(std::string_view app_id) {
  if (app_id.empty() || app_id.size() > 128) return false;
  // Single dots pass the character test below, so this check is what refuses "." and ".hidden" as
  // a whole id, and "a..b" in the middle.
  if (app_id.front() == '.' || app_id.find("..") != std::string_view::npos) return false;
  for (char c : app_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace ui_paths
