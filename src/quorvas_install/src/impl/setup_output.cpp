#include "impl/setup_output.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>
#include <system_error>

#include "platform/base/fd_io.h"
#include "platform/base/text.h"

namespace {

// How much of the end of the output is looked at for its last line.
constexpr size_t kTailBytes = 4096;
constexpr size_t kLineBytes = 512;

}  // namespace

SetupOutput::SetupOutput(const std::filesystem::path& run_folder, const std::filesystem::path& component,
                         platform::StartOptions& start) {
  start.output_fd = -1;
  start.error_fd = -1;
  start.null_output = true;
  const platform::SafePlace folder = platform::OpenSafeDir(run_folder);
  if (!folder.ok()) {
    cause_ = folder.cause;
    return;
  }
  const std::string name = component.filename().string() + ".setup-output";
  // A file an earlier setup of this run left under the name is replaced.
  if (const int error = platform::RemoveEntryAt(folder.fd.get(), name); error != 0) {
    cause_ = (run_folder / name).string() + ": " + std::generic_category().message(error);
    return;
  }
  platform::SafeFileOptions options;
  options.access = O_RDWR;
  options.create = true;
  options.mode = 0600;
  options.owner_only = true;
  platform::SafePlace file = platform::OpenSafeFileAt(folder.fd.get(), name, run_folder, options);
  if (!file.ok()) {
    cause_ = file.cause;
    return;
  }
  // The safe form sets O_NONBLOCK, which a regular file ignores; the setup gets the file plainly.
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  fd_ = std::move(file.fd);
  start.output_fd = fd_.get();
  start.null_output = false;
}

std::string SetupOutput::LastLine() const {
  if (!fd_.valid()) return {};
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || st.st_size <= 0) return {};
  const off_t size = st.st_size;
  const off_t from = size > static_cast<off_t>(kTailBytes) ? size - static_cast<off_t>(kTailBytes) : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  const platform::IoResult read = platform::ReadExactlyAt(fd_.get(), tail.data(), tail.size(), from);
  tail.resize(read.bytes);
  std::string_view text = tail;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  const size_t start = text.find_last_of('\n');
  if (start != std::string_view::npos) text.remove_prefix(start + 1);
  return platform::LogSafeText(text, kLineBytes);
}
