#include "platform/desktop/ui/trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/files/append_file.h"
#include "platform/base/fd_io.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"
#include "platform/desktop/ui/log.h"

namespace ui::detail {
namespace {

std::string TracePath() {
  if (const char* env = std::getenv("QUORVAS_UI_TRACE")) return env;
  return platform::TextSetting("/ui/trace_file").value_or("");
}

struct TraceState {
  std::mutex mutex;
  uint64_t bound = kMaxTraceBytes;
  std::string cut_path;      // the file this process cut; nothing more is written to it
  std::string refused_path;  // the last file refused, said once in the log
};
TraceState& State() {
  static TraceState* state = new TraceState();
  return *state;
}

}  // namespace

void SetTraceBound(uint64_t bytes) {
  TraceState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.bound = bytes == 0 ? kMaxTraceBytes : bytes;
  state.cut_path.clear();
  state.refused_path.clear();
}

void Trace(const nlohmann::json& line) {
  const std::string path = TracePath();
  if (path.empty()) return;
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  TraceState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (path == state.cut_path) return;
  // The name may lie where other users can write: never through a link, never a FIFO (the open
  // never blocks), only a plain file of ours, made private.
  platform::SafePlace file = platform::OpenAppendFile(path, 0600);
  if (!file.ok()) {
    if (state.refused_path != path) {
      state.refused_path = path;
      Log("trace: the trace file is not written: {}", platform::LogSafeText(file.cause, 1024));
    }
    return;
  }
  const int fd = file.fd.release();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    Log("trace: cannot read the size of {}", platform::LogSafeText(path, 1024));
    return;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size + text.size() > state.bound) {
    // Cut here, once: the line that says so (unless an earlier run already cut the file).
    state.cut_path = path;
    if (size >= state.bound) {
      ::close(fd);
      return;
    }
    text = nlohmann::json{{"event", "cut"}, {"bound", state.bound}}.dump() + "\n";
    Log("trace: {} reached its bound of {} bytes; nothing more is traced to it", platform::LogSafeText(path, 1024),
        state.bound);
  }
  const bool ok = platform::WriteAll(fd, text.data(), text.size()).bytes == text.size();
  if (::close(fd) != 0 || !ok) Log("trace: cannot write {}", platform::LogSafeText(path, 1024));
}

}  // namespace ui::detail
