#include "platform/desktop/folder_picker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/fd_io.h"
#include "platform/files/folder_name.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"

namespace platform {
namespace {

constexpr size_t kMaxOutput = 64 * 1024;
constexpr size_t kMaxArgument = 4096;  // the title and the start folder
constexpr size_t kMaxDiagnostics = 2048;  // what the picker writes to its standard error
// How long a picker may stay open before it is ended as a cancel (the injectable clock), and how
// often the wait looks at the clock and at whether its window still wants the answer.
constexpr std::chrono::minutes kPickLimit{10};
constexpr int kSliceMs = 50;
// Reads of the pipes once the picker has exited: enough for both bounds and two full pipes.
constexpr int kDrainReads = static_cast<int>((kMaxOutput + kMaxDiagnostics + 2 * 64 * 1024) / 4096) + 2;

std::string PickerProgram() {
  if (const char* env = std::getenv("QUORVAS_FOLDER_PICKER"); env != nullptr && *env != '\0') return env;
  const std::string setting = TextSetting("/shell/folder_picker").value_or("");
  return setting.empty() ? "zenity" : setting;
}

// The picker's answer: its standard output, less zenity's line end (see the header).
void TakeAnswer(std::string output, FolderPickResult& result) {
  if (!output.empty() && output.back() == '\n') output.pop_back();  // zenity's line end
  if (output.empty()) return;  // a cancel
  if (output.find('\n') != std::string::npos) {
    result.refused = "the folder's name holds a line break";
  } else if (output.front() != '/') {
    result.refused = "the picker's answer is not an absolute path";
  } else if (!IsValidUtf8(output)) {
    result.refused = "the folder's name is not valid UTF-8";
  } else if (output.find('\\') != std::string::npos) {
    // Its Windows form would read the backslash as a separator: another folder.
    result.refused = "the folder's name holds '\\', which Windows does not allow in a name";
  } else if (const std::wstring win = WinPath(output); !FolderPathProblem(win).empty()) {
    result.refused = FolderPathProblem(win);
  } else {
    // What was checked is what is used: the host folder of the checked Windows text.
    result.folder = HostPath(win);
  }
}

// Reads the picker's standard output (`out`, up to kMaxOutput) and its standard error (`err`, up
// to kMaxDiagnostics) until both end or the picker has exited; what passes a bound is read and
// dropped, so the picker never blocks on a full pipe. Once the picker has exited, what its pipes
// hold then is taken without waiting for their end: a process it left running may keep them open
// for good, and is no part of the answer. Nothing when the picker ended; else why the wait was
// given up: the deadline passed (injectable clock) or `go_on` said no.
std::optional<std::string> ReadBoth(Process& picker, int out, int err, std::string* output, std::string* diagnostics,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool()>& go_on) {
  struct Stream {
    int fd;
    std::string* text;
    size_t max;
  } streams[2] = {{out, output, kMaxOutput}, {err, diagnostics, kMaxDiagnostics}};
  char buffer[4096];
  // Reads after the picker's exit, bounded: a process it left may go on writing.
  int drain_reads = kDrainReads;
  for (;;) {
    pollfd ready[2];
    nfds_t count = 0;
    Stream* which[2];
    for (Stream& s : streams) {
      if (s.fd < 0) continue;
      ready[count] = pollfd{s.fd, POLLIN, 0};
      which[count++] = &s;
    }
    if (count == 0) return std::nullopt;
    // Looked at before the pipes: what the picker wrote before it exited is in them now, and is
    // read below without waiting (poll answers at once), up to the first read that would wait.
    const bool exited = picker.Wait(0);
    if (!exited) {
      if (go_on && !go_on()) return "its window ended";
      if (SteadyNow() >= deadline) {
        return "it gave no answer within " + std::to_string(kPickLimit.count()) + " minutes";
      }
    }
    const int n = RetryOnEintr([&] { return ::poll(ready, count, exited ? 0 : kSliceMs); });
    if (n < 0) return std::nullopt;
    if (n == 0) {
      if (exited) return std::nullopt;
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (ready[i].revents == 0) continue;
      Stream& s = *which[i];
      if (exited && drain_reads-- <= 0) return std::nullopt;
      const ssize_t n = RetryOnEintr([&] { return ::read(s.fd, buffer, sizeof(buffer)); });
      if (n <= 0) {
        s.fd = -1;
        continue;
      }
      if (s.text->size() < s.max) {
        s.text->append(buffer, std::min(static_cast<size_t>(n), s.max - s.text->size()));
      }
    }
  }
}

// The folder the picker opens at: `folder` when it is an existing folder, else its nearest
// existing parent (an install folder is often not made yet).
std::optional<std::filesystem::path> StartFolder(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  if (!folder.is_absolute() || text.size() > kMaxArgument || text.find('\0') != std::string::npos ||
      !IsValidUtf8(text)) {
    return std::nullopt;
  }
  std::filesystem::path at = folder.lexically_normal();
  // Each step drops one component of a bounded path, so the walk ends.
  for (;;) {
    std::error_code ec;
    if (std::filesystem::is_directory(at, ec)) return at;
    std::filesystem::path parent = at.has_filename() ? at.parent_path() : at.parent_path().parent_path();
    if (parent.empty() || parent == at) return std::nullopt;
    at = std::move(parent);
  }
}

}  // namespace

FolderPickResult PickFolder(uint32_t owner_window, const std::string& title,
                            const std::filesystem::path& start_folder, const std::function<bool()>& go_on) {
  FolderPickResult result;
  result.program = PickerProgram();
  StartOptions options;
  // A host path is named to the process layer by its Windows form.
  options.program = result.program.front() == '/' ? WinPath(result.program) : FromUtf8(result.program);
  const bool title_fits = title.size() <= kMaxArgument && IsValidUtf8(title);
  options.arguments = {L"--file-selection", L"--directory", L"--title=" + (title_fits ? FromUtf8(title) : L"")};
  if (const std::optional<std::filesystem::path> start = StartFolder(start_folder)) {
    // The trailing "/" opens the folder itself rather than selecting it in its parent.
    std::string folder = start->string();
    if (folder.back() != '/') folder += '/';
    options.arguments.push_back(L"--filename=" + FromUtf8(folder));
  }
  if (owner_window != 0) options.arguments.push_back(L"--attach=" + std::to_wstring(owner_window));

  int fds[2];
  int err_fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.start_failure = "no pipe for its output, error " + std::to_string(Win32FromErrno(errno));
    return result;
  }
  if (::pipe2(err_fds, O_CLOEXEC) != 0) {
    result.start_failure = "no pipe for its output, error " + std::to_string(Win32FromErrno(errno));
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  options.output_fd = fds[1];
  options.error_fd = err_fds[1];
  uint32_t error = 0;
  std::unique_ptr<Process> child = Process::Start(options, &error);
  ::close(fds[1]);
  ::close(err_fds[1]);
  if (!child) {
    ::close(fds[0]);
    ::close(err_fds[0]);
    result.start_failure = (error == kErrorFileNotFound ? "not found or not executable, error "
                                                        : "cannot start, error ") +
                           std::to_string(error);
    return result;
  }
  std::string output;
  std::string diagnostics;
  const std::optional<std::string> given_up =
      ReadBoth(*child, fds[0], err_fds[0], &output, &diagnostics, SteadyNow() + kPickLimit, go_on);
  ::close(fds[0]);
  ::close(err_fds[0]);
  if (!diagnostics.empty()) result.diagnostics = LogSafeText(diagnostics, kMaxDiagnostics);
  if (given_up) {
    // The picker ends here, and has ended when this returns: it never outlives its window.
    (void)child->Terminate();
    (void)child->Wait(kInfinite);
    result.ended = *given_up;
    return result;
  }
  // The picker exited, or both pipes closed and it has ended or is about to; its exit code is
  // waited for within the same bound.
  if (!child->Wait(static_cast<uint32_t>(std::chrono::milliseconds(kPickLimit).count()))) {
    (void)child->Terminate();
    (void)child->Wait(kInfinite);
    result.ended = "it did not end after closing its output";
    return result;
  }
  if (child->ExitCode() == 0) TakeAnswer(std::move(output), result);
  return result;
}

}  // namespace platform
