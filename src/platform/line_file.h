// A text file written one whole line at a time, for the installer's log: every line goes out with
// its "\n" in one write, and a line that cannot be written whole (a full disk, a file-size limit,
// a failing device) is taken back, so that the file never ends inside a line and a later line
// never runs on from a torn one.
//
// Used by the logger's writer thread; one thread at a time per object (the caller serialises).
// Guarantees:
// - the file is opened close-on-exec (child processes never inherit it) and never through a link
//   in its last element;
// - Append returns 0 only when the whole line and its "\n" were written; otherwise the errno of
//   the failing write (ENOSPC when a write took nothing), and the part that was written is cut
//   off again when the file still ends with it (nobody else appended since);
// - when that cut was not possible, the next line that is written starts with "\n", so that the
//   torn part stands alone and every later line is whole.
#pragma once

#include <filesystem>
#include <ios>
#include <string_view>

namespace platform {

class LineFile {
 public:
  LineFile() = default;
  ~LineFile() { Close(); }
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Opens `path` for writing as an output file stream with `mode` would: std::ios::app appends
  // (the file is made when missing), otherwise the file is made empty. 0, or the errno of open.
  int Open(const std::filesystem::path& path, std::ios::openmode mode);
  bool is_open() const { return fd_ >= 0; }
  void Close();

  // Writes `line` and a "\n" in one write (`line` is one line, or a few the program put together
  // that stand or fall together). 0 on success, else the errno.
  int Append(std::string_view line);

 private:
  int fd_ = -1;
  bool append_ = false;
  bool torn_ = false;  // the file ends with part of a line that could not be taken back
};

}  // namespace platform
