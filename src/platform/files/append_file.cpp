/*
 * Opens a file for appending: it resolves the path to an absolute, normalized form, opens the
 * parent folder through OpenSafeDir, opens the file inside that folder descriptor with
 * OpenSafeFileAt, then sets O_APPEND on the descriptor.
 */
#include "platform/files/append_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform {

SafePlace OpenAppendFile(const std::filesystem::path& path, mode_t mode) {
  std::error_code ec;
  // lexically_normal removes . and .. without touching the file system; a path ending in a slash
  // has no filename and is refused.
  const std::filesystem::path full = std::filesystem::absolute(path, ec).lexically_normal();
  SafePlace out;
  if (ec || !full.has_filename() || !full.has_parent_path()) {
    out.cause = path.string() + ": not a file path";
    out.error = EINVAL;
    return out;
  }
  SafePlace folder = OpenSafeDir(full.parent_path());
  if (!folder.ok()) return folder;
  SafeFileOptions options;
  options.access = O_WRONLY;
  options.create = true;
  options.mode = mode;
  out = OpenSafeFileAt(folder.fd.get(), full.filename().string(), full.parent_path(), options);
  if (!out.ok()) return out;
  // Appending: one write per line keeps the lines of several processes whole.
  const int flags = ::fcntl(out.fd.get(), F_GETFL);
  // O_NONBLOCK is cleared so writes block normally, and the descriptor's other flags are kept.
  if (flags < 0 || ::fcntl(out.fd.get(), F_SETFL, (flags | O_APPEND) & ~O_NONBLOCK) != 0) {
    const int error = errno;
    SafePlace failed;
    failed.cause = full.string() + ": " + std::strerror(error);
    failed.error = error;
    return failed;
  }
  return out;
}

}  // namespace platform
