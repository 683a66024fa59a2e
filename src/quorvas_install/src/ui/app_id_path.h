// The one rule for turning an app id (from the command line, the install-config record or an IPC
// message) into part of a file or folder name. Pure functions, any thread.
#pragma once

#include <string_view>

namespace ui_paths {

// True when `app_id` may become part of a path: 1 to 128 characters of [A-Za-z0-9._-], not
// starting with '.', and holding no "..". Anything else names no file.
bool IsPathSafeAppId(std::string_view app_id);

}  // namespace ui_paths
