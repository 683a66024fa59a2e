// The window kit's diagnostics: one line per refused input or failed native step. The kit sits
// below the installer's logger, so the program installs a hook at start-up that forwards each line
// to its log; without a hook the lines go to standard error. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ui {

using LogHook = std::function<void(std::string_view line)>;
// Replaces the hook (an empty hook restores standard error). Returns the previous one.
LogHook SetLogHook(LogHook hook);

namespace detail {
void LogLine(std::string_view line);
template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}
}  // namespace detail

}  // namespace ui
