#include "platform/folder_picker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/win32_error.h"

namespace platform {
namespace {

constexpr size_t kMaxOutput = 64 * 1024;
constexpr size_t kMaxArgument = 4096;  // the title and the start folder

std::string PickerProgram() {
  if (const char* env = std::getenv("QUORVAS_FOLDER_PICKER"); env != nullptr && *env != '\0') return env;
  const std::string setting = TextSetting("/shell/folder_picker").value_or("");
  return setting.empty() ? "zenity" : setting;
}

// The picker's answer: the last line of `output` that is an absolute path, when nothing says it
// is only part of a name that holds a line break (see the header).
void TakeAnswer(std::string output, FolderPickResult& result) {
  if (!output.empty() && output.back() == '\n') output.pop_back();  // zenity's line end
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = output.find('\n', start);
    lines.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  size_t absolute = 0, last = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty() && lines[i].front() == '/') {
      ++absolute;
      last = i;
    }
  }
  if (absolute == 0) return;  // a cancel
  if (absolute > 1 || last + 1 != lines.size()) {
    result.refused = "the folder's name holds a line break";
    return;
  }
  const std::string& answer = lines[last];
  if (answer.find('\r') != std::string::npos || answer.find('\0') != std::string::npos) {
    result.refused = "the folder's name holds a control character";
  } else if (!IsValidUtf8(answer)) {
    result.refused = "the folder's name is not valid UTF-8";
  } else {
    result.folder = answer;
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
                            const std::filesystem::path& start_folder) {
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
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.start_failure = "no pipe for its output, error " + std::to_string(Win32FromErrno(errno));
    return result;
  }
  options.output_fd = fds[1];
  uint32_t error = 0;
  std::unique_ptr<Process> child = Process::Start(options, &error);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    result.start_failure = (error == kErrorFileNotFound ? "not found or not executable, error "
                                                        : "cannot start, error ") +
                           std::to_string(error);
    return result;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    // Read on past the cap to the end, so the picker never blocks on a full pipe.
    const ssize_t n = RetryOnEintr([&] { return ::read(fds[0], buffer, sizeof(buffer)); });
    if (n <= 0) break;
    if (output.size() < kMaxOutput) {
      output.append(buffer, static_cast<size_t>(std::min<ssize_t>(n, kMaxOutput - output.size())));
    }
  }
  ::close(fds[0]);
  (void)child->Wait(kInfinite);
  if (child->ExitCode() == 0) TakeAnswer(std::move(output), result);
  return result;
}

}  // namespace platform
