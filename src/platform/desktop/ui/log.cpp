/*
 * Keeps one process-wide log hook behind a mutex. SetLogHook swaps it. LogLine copies it under the
 * lock and calls the copy unlocked, so a hook may itself call SetLogHook. With no hook, LogLine
 * prints the line to standard error prefixed "ui: ".
 */
#include "platform/desktop/ui/log.h"

#include <cstdio>
#include <mutex>

namespace ui {
namespace {

std::mutex& HookMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
LogHook& Hook() {
  static LogHook* hook = new LogHook();
  return *hook;
}

}  // namespace

LogHook SetLogHook(LogHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  LogHook previous = std::move(Hook());
  Hook() = std::move(hook);
  return previous;
}

namespace detail {

void LogLine(std::string_view line) {
  LogHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = Hook();
  }
  if (hook) {
    hook(line);
    return;
  }
  std::fprintf(stderr, "ui: %.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace detail
}  // namespace ui
