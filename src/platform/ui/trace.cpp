/*
 * Appends each JSON value as one line to the trace path, which is looked up again on every call
 * and opened and closed each time under one process-wide mutex.
 */
#include "platform/ui/trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/settings.h"
#include "platform/ui/log.h"

namespace ui::detail {
namespace {

std::string TracePath() {
  if (const char* env = std::getenv("QUORVAS_UI_TRACE")) return env;
  return platform::TextSetting("/ui/trace_file").value_or("");
}

}  // namespace

void Trace(const nlohmann::json& line) {
  const std::string path = TracePath();
  if (path.empty()) return;
  // The replace handler substitutes invalid UTF-8 instead of throwing from dump.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  static std::mutex* mutex = new std::mutex();
  std::lock_guard<std::mutex> lock(*mutex);
  // The "e" mode flag of glibc opens the file close-on-exec.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) {
    Log("trace: cannot open {}", path);
    return;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) Log("trace: cannot write {}", path);
}

}  // namespace ui::detail
